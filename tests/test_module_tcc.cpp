// The translation stamp and the translate child protocol (with a stand-in
// child script and with the real program), and the game module built by
// TinyCC and by gcc from one hand-written gen folder with a patch folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "recomp/recomp.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/mod.h"
#include "runtime/module_tcc.h"
#include "runtime/startup.h"
#include "testutil.h"

// Two steps are needed: STR expands its argument before STR2 quotes it, so STR(GUEST_BASE) yields
// the value for gcc's command line. With # applied directly it would yield the text "GUEST_BASE".
#define STR2(x) #x
#define STR(x) STR2(x)

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The parts in this order in text, each at most once counted.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const std::string &p : parts) {
        // The search resumes behind the previous match, so a part listed twice must occur twice.
        // An empty part matches at once and moves nothing, which run_lines relies on for its
        // default first entry.
        size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << p << "\" in\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// Writes the body as an executable shell script and returns its path. The module starts it like
// the real program, so the body sees the translate arguments as $1 to $3.
std::string script(const std::string &dir, const std::string &body) {
    std::string path = dir + "/child.sh";
    write_text(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

std::string stamp_of(const std::string &game) {
    char s[MODULE_STAMP_SIZE];
    source_stamp(game.c_str(), s);
    return s;
}

// The expected end of the stamp's first line. Only a revision with a '+' gets one: the program's
// modification time in nanoseconds, so 2 s and 5 ns give " built 2000000005", and -1 when stat
// fails.
std::string build_suffix(const std::string &program) {
    if (!strchr(rt_revision, '+')) return "";
    struct stat st;
    long long ns = stat(program.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec : -1;
    return " built " + std::to_string(ns);
}

}  // namespace

TEST(ModuleStamp, NamesTheBuildAndTheH2ExeDigest) {
    std::string root = test_tmpdir("stamp");
    std::string game = root + "/game", gen = root + "/gen";
    mkdir(game.c_str(), 0777);
    mkdir(gen.c_str(), 0777);
    // Without a child program the stamp is expected to carry the time of the running executable,
    // hence /proc/self/exe in the next line.
    module_child_program = nullptr;
    std::string head = std::string("Kilnbrook II ") + rt_revision + build_suffix("/proc/self/exe") + "\n";
    EXPECT_EQ(stamp_of(game), head + "H2.EXE none\n");
    // The odd case is deliberate: the game file has to be found whatever the case of its name,
    // while the stamp always spells it H2.EXE. The digest expected below is that of these three
    // bytes.
    write_text(game + "/h2.Exe", "abc");
    std::string stamp = head + "H2.EXE ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
    EXPECT_EQ(stamp_of(game), stamp);

    // Named texts: pointers into temporaries would dangle before the loop.
    std::string no_exe = head + "H2.EXE none\n", cut = stamp.substr(0, stamp.size() - 1),
                crlf = head.substr(0, head.size() - 1) + "\r\n" + stamp.substr(head.size());
    // The stored stamp has to match byte for byte: a missing last newline (cut) or one CRLF (crlf)
    // makes it stale, and so does the stamp from before the game file existed (no_exe).
    struct Case {
        const std::string *stored;  // nullptr: no source.txt
        bool current;
    } cases[] = {
        {&stamp, true}, {nullptr, false}, {&no_exe, false}, {&cut, false}, {&crlf, false},
    };
    for (auto &c : cases) {
        if (c.stored) write_text(gen + "/source.txt", *c.stored);
        else unlink((gen + "/source.txt").c_str());
        EXPECT_EQ(module_translated(game.c_str(), gen.c_str()), c.current) << (c.stored ? *c.stored : "(none)");
    }

    // A development build whose executable's time cannot be read never counts
    // as up to date, whatever the stored stamp.
    if (strchr(rt_revision, '+')) {
        module_child_program = "/nonexistent/kilnbrook-tcc";
        std::string unreadable = stamp_of(game);
        EXPECT_TRUE(has(unreadable, " built -1\n")) << unreadable;
        write_text(gen + "/source.txt", unreadable);
        EXPECT_FALSE(module_translated(game.c_str(), gen.c_str()));
        // This test runs in the test process itself, not in a fork, so the global has to be put
        // back for the tests that follow.
        module_child_program = nullptr;
    }
}

namespace {

struct ChildCase {
    const char *what;
    const char *body;  // of the stand-in child's shell script
    bool ok;
    const char *reason;  // after "translating the H2.EXE in GAME failed: "
    std::vector<std::string> pieces;
};

// What run_translate needs, kept in one global so that a forked child inherits it. c is not read
// there, so tests without a ChildCase leave it null.
struct ChildRun {
    const ChildCase *c;
    std::string game, gen, program;
};

ChildRun child_run;

// Runs in a fork and prints the outcome as one "result" line, because the parent sees nothing but
// the output. message starts out empty, so a success that leaves it alone prints "result 1: " with
// nothing behind it.
void run_translate(void *) {
    log_level = LOG_INFO;
    module_child_program = child_run.program.c_str();
    char message[1400] = "";
    bool ok = module_translate(child_run.game.c_str(), child_run.gen.c_str(), message, sizeof message);
    fprintf(stderr, "result %d: %s\n", ok, message);
}

}  // namespace

TEST(ModuleTranslate, ChildOutputPiecesExitAndStamp) {
    // The reason is the last piece of output, or "no message" if there was none; the exit code
    // does not show in it, and a killed child is reported the same way. A piece ends at CR, LF or
    // the end of the output, so "one\rtwo\n\nthree\r\n" is expected as one, two, three. The
    // command line case checks its text through reason and therefore lists no pieces.
    const ChildCase cases[] = {
        {"success, CR, LF, CRLF and empty pieces", "printf 'one\\rtwo\\n\\nthree\\r\\n'; exit 0", true, "",
         {"one", "two", "three"}},
        {"the last piece is the reason", "printf 'progress\\r\\nerror: bad exe\\n'; exit 1", false, "error: bad exe",
         {"progress", "error: bad exe"}},
        {"standard error shares the pipe", "echo out; echo err >&2; exit 1", false, "err", {"out", "err"}},
        {"no output", "exit 1", false, "no message", {}},
        {"a last piece without a line end", "printf 'partial'; exit 2", false, "partial", {"partial"}},
        {"killed", "echo working; kill -9 $$", false, "working", {"working"}},
        {"the command line", "echo \"$#|$1|$2|$3\"; exit 3", false, "3|--translate|GAME|GEN", {}},
    };
    for (const ChildCase &c : cases) {
        // Each case gets a fresh folder, so no stamp or marker of an earlier case can satisfy its
        // checks.
        std::string root = test_tmpdir("child");
        child_run = {&c, root + "/game", root + "/gen", script(root, c.body)};
        mkdir(child_run.game.c_str(), 0777);
        mkdir(child_run.gen.c_str(), 0777);
        mkdir((child_run.gen + "/gcc").c_str(), 0777);
        // Left over from an imagined earlier translation. The markers in gcc must be gone
        // afterwards even when the child fails, and source.txt must be gone or rewritten;
        // otherwise old code would pass for current.
        for (const char *stale : {"/source.txt", "/gcc/built.txt", "/gcc/failed.txt"})
            write_text(child_run.gen + stale, "stale");
        std::string out;
        run_forked(run_translate, nullptr, &out);
        std::string reason = astr_replace(astr_replace(c.reason, "GAME", child_run.game.c_str()), "GEN",
                                          child_run.gen.c_str());
        std::string result = c.ok ? "result 1: \n"
                                  : "result 0: translating the H2.EXE in " + child_run.game + " failed: " + reason + "\n";
        EXPECT_TRUE(has(out, result)) << c.what << "\n" << out;
        std::vector<std::string> lines;
        for (auto &p : c.pieces) lines.push_back("[info] translate: " + p + "\n");
        EXPECT_TRUE(in_order(out, lines)) << c.what;
        // The closing line has to be there on success and absent on failure, so one comparison
        // with c.ok covers both.
        EXPECT_EQ(has(out, "[info] translated H2.EXE into " + child_run.gen + " in "), c.ok) << c.what;
        EXPECT_FALSE(exists(child_run.gen + "/gcc/built.txt")) << c.what;
        EXPECT_FALSE(exists(child_run.gen + "/gcc/failed.txt")) << c.what;
        // run_translate set this only in its forked copy. A development build's stamp holds the
        // time of the child program, so the parent has to name the same script before it computes
        // a stamp to compare.
        module_child_program = child_run.program.c_str();
        if (c.ok) {
            EXPECT_EQ(read_text(child_run.gen + "/source.txt"), stamp_of(child_run.game)) << c.what;
        } else {
            EXPECT_FALSE(exists(child_run.gen + "/source.txt")) << c.what;
        }
        // After a failure the stamp is missing, so the next start would translate again.
        EXPECT_EQ(module_translated(child_run.game.c_str(), child_run.gen.c_str()), c.ok) << c.what;
        module_child_program = nullptr;
    }

    std::string root = test_tmpdir("child");
    // A program that cannot be started gives a different message, with the system's reason. The
    // whole output is compared, so no translate line may come before it.
    child_run = {nullptr, root, root + "/gen", "/nonexistent/kilnbrook-tcc"};
    std::string out;
    run_forked(run_translate, nullptr, &out);
    EXPECT_EQ(out, "result 0: cannot start /nonexistent/kilnbrook-tcc to translate H2.EXE: No such file or directory\n");
}

namespace {

// The program with the resource folder beside it and a configuration that
// matches the fixture game.
struct Install {
    std::string res, game, data;
};

// Copies the built program and its tcc folder into a private place, so that the configuration can
// be changed without touching the build. Callers get paths only; the expectations in here report a
// failed setup but do not stop the test.
Install install_fixture() {
    Install in;
    std::string root = test_tmpdir("install");
    in.res = root + "/res";
    in.game = root + "/game";
    in.data = root + "/data";
    std::string h2 = read_text(binary_path("fixtures/recomp_game.exe"));
    // 64 hex digits and the terminating zero.
    char digest[65];
    sha256_hex(h2.data(), h2.size(), digest);
    std::string out;
    EXPECT_EQ(run_command("mkdir -p '" + in.res + "' '" + in.game + "' && cp '" + binary_path("kilnbrook-tcc") + "' '" +
                              in.res + "/' && cp -r '" + binary_path("tcc") + "' '" + in.res + "/'",
                          &out),
              0)
        << out;
    // The digest is computed from the fixture at run time, so the configuration keeps matching
    // when the fixture is built anew.
    write_text(in.res + "/tcc/config/game.json", std::string("{\"sha256\": \"") + digest + "\", \"delta\": 0}");
    write_text(in.game + "/H2.EXE", h2);
    return in;
}

}  // namespace

TEST(ModuleTranslate, TheRealChildsErrorLineIsTheReason) {
    Install in = install_fixture();
    // The translation gets as far as writing the gen folder, which lies below
    // a file: its progress lines come first, its error line last.
    write_text(in.data, "a file");
    // data is now a plain file, so data/gen cannot be created. The child still gets through
    // matching and analysis first, which shows that its progress lines are not mistaken for the
    // reason.
    child_run = {nullptr, in.game, in.data + "/gen", in.res + "/kilnbrook-tcc"};
    std::string out;
    run_forked(run_translate, nullptr, &out);
    EXPECT_TRUE(in_order(out, {"[info] translate: " + in.game + "/H2.EXE: matched game.json\n",
                               "[info] translate: analysis: ",
                               "result 0: translating the H2.EXE in " + in.game + " failed: error: cannot write " +
                                   in.data + "/gen/"}));
}

TEST(ModuleLoad, AStaleGameIsTranslatedThenCompiledAndAfterwardsUpToDate) {
    Install in = install_fixture();
    std::string gen = in.data + "/gen";
    EXPECT_EQ(run_command("mkdir -p '" + gen + "'"), 0);
    // A well-formed stamp with other contents: the translation has to be started by the
    // comparison, not by a missing file.
    write_text(gen + "/source.txt", "Kilnbrook II old\nH2.EXE none\n");
    std::string cmd = "'" + in.res + "/kilnbrook-tcc' -g '" + in.game + "' --headless --user-dir '" + in.data + "' -v";
    std::string out;
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
    EXPECT_TRUE(in_order(out, {"[info] translate: " + in.game + "/H2.EXE: matched game.json\n",
                               "[info] translate: wrote 1 C files, ", "[info] translated H2.EXE into " + gen + " in ",
                               " ms\n[info] compiled the game code with TinyCC in "}));
    // The translated game must not also be reported as current in the same run.
    EXPECT_FALSE(has(out, "up to date"));
    // The same command again. The stamp left by the first run now matches, so no child is started
    // and no "translate: " line appears, but TinyCC still compiles: its result is not kept between
    // runs.
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
    EXPECT_TRUE(in_order(out, {"[info] the translated game in " + gen + " is up to date\n",
                               "[info] compiled the game code with TinyCC in "}));
    EXPECT_FALSE(has(out, "translate: "));
}

// --- building the module ---

TEST(ModuleExports, EveryRowIsBoundByItsCNameAndTheVariablesAreTheTranslatorsList) {
    std::vector<std::string> variables, translator;
    // The translator's list ends with a null pointer.
    for (const char *const *n = recomp_runtime_names; *n; n++) translator.push_back(*n);
    for (size_t i = 0; i < MODULE_EXPORT_COUNT; i++) {
        const ExportEntry &e = exports[i];
        ASSERT_TRUE(e.name && e.name[0]) << "row " << i;
        // Comparing with all the rows before it finds a duplicate name, which would make the
        // binding of a symbol ambiguous.
        for (size_t j = 0; j < i; j++) EXPECT_STRNE(exports[j].name, e.name) << "row " << i;
        if (e.is_variable) variables.push_back(e.name);
        // A shared object gcc built binds the same symbol through the
        // program's dynamic symbols, so each one must be there under its C name.
        if (!e.address) continue;
        // Looks the name up the way the dynamic loader does for a shared object. A C++ function
        // without extern "C" has a mangled name and is not found here.
        void *found = dlsym(RTLD_DEFAULT, e.name);
        EXPECT_TRUE(found) << e.name << " has no C linkage";
        // The runtime's own rows (the C library's may resolve through a stub).
        if (i <= 80) {
            // The check covers rows 0 to 80 by position, so the bound has to follow when a runtime
            // row is added to that part of the table.
            EXPECT_EQ(found, e.address) << e.name;
        }
    }
    // Compares the order as well as the names, so a variable moved in one list has to move in the
    // other.
    EXPECT_EQ(variables, translator);
}

namespace {

// Each game function has a strong body f_orig and a weak name f for it. A patch that defines f
// takes the name over everywhere, while f_orig keeps the game's code. gcc makes the weak name with
// an attribute in GAME_FN; for TinyCC, GAME_ALIAS makes it with assembler directives, so it has to
// follow the body in the same file.
const char FUNCS_H[] =
    "#include \"cpu.h\"\n"
    "#if defined(__TINYC__)\n"
    "#define GAME_FN(f) void f##_orig(void); void f(void);\n"
    "#define GAME_ALIAS(f) __asm__(\".weak \" #f \"\\n.set \" #f \", \" #f \"_orig\");\n"
    "#else\n"
    "#define GAME_FN(f) void f##_orig(void); void f(void) __attribute__((weak, alias(#f \"_orig\")));\n"
    "#define GAME_ALIAS(f)\n"
    "#endif\n"
    "void mod_log(const char *fmt, ...);\n"
    // Read twice in one compilation this would not compile: the code files
    // of a build share one reading of the declarations.
    "enum { funcs_h_read_once };\n"
    "void f_00001000(void);\nvoid f_00001010(void);\nvoid f_00002000(void);\nvoid f_00003000(void);\n";

// 1000h calls 1010h in its own file, 2000h calls it from another file, the
// table holds all three; 3000h checks the support routines of builtin.c.
const char CODE_000[] =
    "#include \"funcs.h\"\n"
    "GAME_FN(f_00001000)\nGAME_FN(f_00001010)\n"
    "void f_00001000_orig(void) { cpu.reg[0] = 0; f_00001010(); cpu.reg[1] = cpu.reg[0]; }\nGAME_ALIAS(f_00001000)\n"
    "void f_00001010_orig(void) { cpu.reg[0] = 1; }\nGAME_ALIAS(f_00001010)\n";

// sum adds 1 to 10 (55) and .5 to 5 in halves (27.5); doubled, that is 165. Each conversion sets
// one of eight bits, so 0xff means all hold. They sit at the edges: doubles near 2^63 lie 2048
// apart, so mid, 1025 above it, rounds up to 2^63 + 2048. The volatile variables keep the compiler
// from working the results out itself. The constructor shows that code files' constructors run
// too.
const char CODE_001[] =
    "#include <stdarg.h>\n"
    "#include \"funcs.h\"\n"
    "GAME_FN(f_00002000)\nGAME_FN(f_00003000)\n"
    "__attribute__((constructor)) static void first(void) { mod_log(\"ctor code_001\"); }\n"
    "void f_00002000_orig(void) { cpu.reg[0] = 0; f_00001010(); cpu.reg[2] = cpu.reg[0]; }\nGAME_ALIAS(f_00002000)\n"
    // Ten ints and ten doubles overflow both register classes.
    "static unsigned sum(int n, ...) {\n"
    "    va_list ap; double t = 0; int i;\n"
    "    va_start(ap, n);\n"
    "    for (i = 0; i < n; i++) { t += va_arg(ap, int); t += va_arg(ap, double); }\n"
    "    va_end(ap);\n"
    "    return (unsigned)(t * 2);\n"
    "}\n"
    "static volatile double big = 18446744073709549568.0, half = 9223372036854775808.0;\n"
    "static volatile float bigf = 18446742974197923840.0f;\n"
    "static volatile long double bigx = 18446744073709551615.0L;\n"
    "static volatile unsigned long long top = 0xFFFFFFFFFFFFFFFFull, mid = 0x8000000000000401ull;\n"
    "void f_00003000_orig(void) {\n"
    "    cpu.reg[3] = sum(10, 1, .5, 2, 1., 3, 1.5, 4, 2., 5, 2.5, 6, 3., 7, 3.5, 8, 4., 9, 4.5, 10, 5.);\n"
    "    cpu.reg[4] = ((unsigned long long)big == 0xFFFFFFFFFFFFF800ull)\n"
    "        | ((unsigned long long)half == 0x8000000000000000ull) << 1\n"
    "        | ((unsigned long long)bigf == 0xFFFFFF0000000000ull) << 2\n"
    "        | ((unsigned long long)bigx == 0xFFFFFFFFFFFFFFFFull) << 3\n"
    "        | ((double)top == 18446744073709551616.0) << 4\n"
    "        | ((double)mid == 9223372036854777856.0) << 5\n"
    "        | ((float)top == 18446744073709551616.0f) << 6\n"
    "        | ((long double)top == 18446744073709551615.0L) << 7;\n"
    "}\nGAME_ALIAS(f_00003000)\n";

// The map holds the f_ names and not the _orig ones, so a call through it reaches a replacement.
// load_and_run picks the rows by index: 0 is 1000h, 1 is 1010h, 2 is 2000h, 3 is 3000h.
const char FUNCTABLE_C[] =
    "#include \"funcs.h\"\n"
    "const GuestFunc guest_funcs[] = {{0x1000u, f_00001000}, {0x1010u, f_00001010}, {0x2000u, f_00002000},\n"
    "    {0x3000u, f_00003000}};\n";

// One object of 0x10 bytes at 0x10000 from offset 0, exactly the 16 bytes of image.bin. With
// KLB_IMAGE_FILE defined the record names no data, and the loader has to supply it.
// ADamagedImageIsRefused replaces the object by its exact text, so the two spellings have to stay
// the same.
const char IMAGE_C[] =
    "#include \"module.h\"\n"
    "static const ImageObject objects[] = {{0x10000u, 0x10u, 0u, 0x2045u}};\n"
    "static const char *const none[] = {0};\n"
    "static const RmDriver *const drivers[] = {0};\n"
    "static const uint32_t resume_points[] = {0};\n"
    "const GameModule game_module = {\n"
    "    .sha256 = \"feed\", .exe_fnv = 0x1234ull, .entry = 0x1000u, .esp = 0x20000u,\n"
    "    .objects = objects, .object_count = 1,\n"
    "#ifndef KLB_IMAGE_FILE\n    .data = image_data,\n#endif\n"
    "    .user_dir = \"u\", .save_dir = \"s\", .save_from = none, .user_files = none, .save_defaults = none,\n"
    "    .funcs = guest_funcs, .func_count = 4, .drivers = drivers, .driver_count = 0,\n"
    "    .resume = resume_points, .resume_count = 0,\n"
    "};\n";

const char GEN_FILES[] = "code_000.c code_001.c functable.c image.c";

// x.c replaces 1010h and registers two patches; y.h is only included; ".c"
// is too short a name to be compiled (it would not compile).
const char PATCH_X[] =
    "#include \"patch.h\"\n"
    "#include \"y.h\"\n"
    "MOD_REPLACE(00001010) { cpu.reg[0] = Y_VALUE; }\n"
    "static void start_a(void) { uint32_t p = mod_alloc(1); mod_log(\"start a %#x %#x\", p, mod_alloc(1)); }\n"
    "static Mod a = {\"a\", start_a, 0}, b = {\"b\", 0, 0};\n"
    "__attribute__((constructor)) static void reg_a(void) { mod_log(\"ctor a\"); mod_register(&a); }\n"
    "__attribute__((constructor)) static void reg_b(void) { mod_log(\"ctor b\"); mod_register(&b); }\n";

struct Tree {
    std::string tcc, gen;
};

// A TinyCC folder of the build's resources with the patch folder "patches",
// and a gen folder whose files.mk is given.
Tree make_tree(const std::string &files_mk, const std::vector<std::pair<std::string, std::string>> &patches,
               const std::vector<std::pair<std::string, std::string>> &gen_files = {}, const char *gen_name = "gen") {
    Tree t;
    // A folder of its own for each tree, so files that a test removes or breaks do not reach the
    // next one.
    std::string root = test_tmpdir("module");
    t.tcc = root + "/tcc";
    t.gen = root + "/" + gen_name;
    std::string out;
    // The gcc folder is made too, so a test can put game.so and built.txt there.
    EXPECT_EQ(run_command("cp -r '" + binary_path("tcc") + "' '" + root + "/' && mkdir -p '" + t.tcc +
                              "/patches' '" + t.gen + "/gcc'",
                          &out),
              0)
        << out;
    for (auto &[name, text] : patches) write_text(t.tcc + "/patches/" + name, text);
    write_text(t.gen + "/funcs.h", FUNCS_H);
    write_text(t.gen + "/code_000.c", CODE_000);
    write_text(t.gen + "/code_001.c", CODE_001);
    write_text(t.gen + "/functable.c", FUNCTABLE_C);
    write_text(t.gen + "/image.c", IMAGE_C);
    // 16 bytes without a newline, just what the object in IMAGE_C asks for; one byte less is
    // refused.
    write_text(t.gen + "/image.bin", "0123456789abcdef");
    write_text(t.gen + "/files.mk", files_mk);
    // Written last, so an entry such as code_001.c overwrites the standard file and a new name is
    // simply added.
    for (auto &[name, text] : gen_files) write_text(t.gen + "/" + name, text);
    return t;
}

// The game's own 1010h stores 1 and the replacement stores 42, so the printed number tells which
// of the two ran.
const std::vector<std::pair<std::string, std::string>> PATCHES = {
    {"x.c", PATCH_X}, {"y.h", "#define Y_VALUE 42\n"}, {".c", "#error not a patch source\n"}};

std::string standard_mk() {
    // GEN_SRCS comes first and names a file that does not exist: a reader that took the wrong line
    // would fail to find elsewhere.c. PATCH_ADDR shows that an empty value is accepted.
    return std::string("GEN_SRCS := elsewhere.c\nGEN_FILES := ") + GEN_FILES + "\nPATCH_DIR := patches\nPATCH_ADDR := \n";
}

// Points at a local of the running test, set before each fork so that the child inherits it.
const Tree *cur_tree;

// Loads the module, starts the patches and calls through the function map.
void load_and_run(void *) {
    // A fatal error at any step ends the child with code 1, so the lines printed so far show how
    // far the start got.
    opt_headless = true;
    log_level = LOG_INFO;
    module_tcc_dir = cur_tree->tcc.c_str();
    game = module_load(cur_tree->gen.c_str());
    // Guest memory has to be ready before mods_start, because the start function of patch a calls
    // mod_alloc.
    guest_mem_init();
    mods_start();
    const GuestFunc *f = game->funcs;
    // Calls 1000h, which calls 1010h in its own file and keeps the result in reg[1]. The next call
    // only writes reg[3] and reg[4], so reg[1] is still intact when it is printed.
    f[0].fn();
    f[3].fn();
    fprintf(stderr, "own file %u\n", cpu.reg[1]);
    f[2].fn();
    fprintf(stderr, "other file %u\n", cpu.reg[2]);
    // Cleared so that a 42 left by the calls before cannot pass for the result of the call through
    // the table.
    cpu.reg[0] = 0;
    f[1].fn();
    fprintf(stderr, "table %u\n", cpu.reg[0]);
    fprintf(stderr, "va_arg %u conversions %#x\n", cpu.reg[3], cpu.reg[4]);
    // The image has no terminating zero, so %.16s stops after its 16 bytes.
    fprintf(stderr, "module %s %#llx %u %.16s %s\n", game->sha256, (unsigned long long)game->exe_fnv, game->func_count,
            (const char *)game->data, game->user_dir);
}

// The constructors run before the line that says how the module was made.
std::vector<std::string> run_lines(const std::string &module_line, const std::string &before = "") {
    // before is for a message that has to come ahead of the constructors; when it is empty,
    // in_order passes over it. The two allocations in start a show the 16-byte step, and all three
    // calls of 1010h give the patch's 42.
    return {before,
            "[mod] ctor code_001\n",
            "[mod] ctor a\n",
            "[mod] ctor b\n",
            module_line,
            "[info] mod a\n[mod] start a 0x40000000 0x40000010\n[info] mod b\n",
            "own file 42\nother file 42\ntable 42\n",
            "va_arg 165 conversions 0xff\n",
            "module feed 0x1234 4 0123456789abcdef u\n"};
}

}  // namespace

TEST(ModuleLoad, TinyccBuildsTheGenAndPatchFoldersAndTheReplacementWinsEverywhere) {
    Tree t = make_tree(standard_mk(), PATCHES);
    cur_tree = &t;
    std::string out;
    EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 0) << out;
    EXPECT_TRUE(in_order(out, run_lines("[info] compiled the game code with TinyCC in ")));
    // A replacement that wins by a weak name must not cause a linker warning about a second
    // definition.
    EXPECT_FALSE(has(out, "[warn]")) << out;
}

// The code files compile together through their paths; a folder named
// relative to the working folder, with a trailing separator, or with a
// character a C string would have to escape builds the same.
TEST(ModuleLoad, CodeFilesBuildTogetherWhateverTheGenFolderIsCalled) {
    struct Case {
        const char *what, *name;
        bool relative, slash;
    } cases[] = {
        {"relative", "gen", true, false},
        {"trailing separator", "gen", false, true},
        {"backslash and blank", "g\\e n", false, false},
    };
    for (const Case &c : cases) {
        Tree t = make_tree(standard_mk(), PATCHES, {}, c.name);
        // The folder above gen, which the child makes its working folder.
        std::string root = t.gen.substr(0, t.gen.rfind('/'));
        // A copy, so the path is changed only for loading while t keeps the real location. The
        // relative case passes just "gen", the separator case the full path with "/" added.
        Tree used = t;
        if (c.relative) used.gen = c.name;
        if (c.slash) used.gen += "/";
        cur_tree = &used;
        std::string out;
        EXPECT_EQ(run_forked(
                      [](void *dir) {
                          // Done in the child, so the test process keeps its own working folder.
                          // Code 3 tells a failed chdir from a fatal error, which exits with 1.
                          if (chdir((const char *)dir) != 0) _exit(3);
                          load_and_run(nullptr);
                      },
                      (void *)root.c_str(), &out),
                  0)
            << c.what << "\n" << out;
        EXPECT_TRUE(in_order(out, run_lines("[info] compiled the game code with TinyCC in "))) << c.what;
    }
}

TEST(ModuleLoad, GccsSharedObjectBuiltFromTheSameSourcesBehavesTheSame) {
    Tree t = make_tree(standard_mk(), PATCHES);
    cur_tree = &t;
    std::string out, srcs;
    // The sources are listed one by one, as the patch is below: y.h is only included, and the file
    // named ".c" would not compile.
    for (const char *f : {"code_000.c", "code_001.c", "functable.c", "image.c"}) srcs += " '" + t.gen + "/" + f + "'";
    // KLB_IMAGE_FILE leaves the image out of the shared object, and GUEST_BASE is passed as the
    // value this test was built with, so both sides agree on where guest memory lies.
    ASSERT_EQ(run_command("gcc -shared -fPIC -O2 -DKLB_IMAGE_FILE=1 -DGUEST_BASE=" STR(GUEST_BASE) " -I'" + t.tcc +
                              "/runtime' -I'" + t.gen + "'" + srcs + " '" + t.tcc + "/patches/x.c' -o '" + t.gen +
                              "/gcc/game.so'",
                          &out),
              0)
        << out;
    // built.txt is compared with source.txt. If both say "stamp" the shared object is loaded;
    // "other" means it came from different code, so it is passed over with a message and TinyCC
    // compiles.
    struct Case {
        const char *built;
        std::string module_line, before;
    } cases[] = {
        {"stamp\n", "[info] loaded the game code gcc built (" + t.gen + "/gcc/game.so) in "},
        {"other\n", "[info] compiled the game code with TinyCC in ",
         "[info] " + t.gen + "/gcc/game.so was built from other game code; TinyCC compiles the game\n"},
    };
    write_text(t.gen + "/source.txt", "stamp\n");
    for (auto &c : cases) {
        // Only the marker changes between the two runs; game.so is the same file in both.
        write_text(t.gen + "/gcc/built.txt", c.built);
        EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 0) << out;
        EXPECT_TRUE(in_order(out, run_lines(c.module_line, c.before))) << c.built;
    }
    // A shared object without the module record stops; a file that is no
    // shared object falls back with the loader's reason.
    write_text(t.gen + "/empty.c", "int nothing_here;\n");
    // Loads without trouble but lacks game_module. That is fatal, with no fallback to TinyCC.
    ASSERT_EQ(run_command("gcc -shared -fPIC '" + t.gen + "/empty.c' -o '" + t.gen + "/gcc/game.so'", &out), 0) << out;
    write_text(t.gen + "/gcc/built.txt", "stamp\n");
    EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 1) << out;
    EXPECT_EQ(out, "[fatal] " + t.gen + "/gcc/game.so has no game_module\n");
    // Both files are set anew, so this run does not depend on what the one before left.
    write_text(t.gen + "/gcc/built.txt", "stamp\n");
    write_text(t.gen + "/gcc/game.so", "not ELF");
    EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 0) << out;
    // Only the beginning of the loader's reason, the path, is compared, as the rest is the dynamic
    // loader's own wording.
    EXPECT_TRUE(in_order(out, run_lines("[info] compiled the game code with TinyCC in ",
                                        "[warn] cannot load " + t.gen +
                                            "/gcc/game.so, TinyCC compiles the game instead: " + t.gen +
                                            "/gcc/game.so: ")));
}

TEST(ModuleLoad, EveryFaultOfTheBuildStopsWithItsReason) {
    // Each case changes one thing in a tree that otherwise builds. system exists in the C library
    // and still does not link, since symbols come from the exports table alone. MOD_REPLACE(1010)
    // defines a name other than f_00001010, so the game's function stays in place and the check at
    // the start stops. Code files compile together, yet the message has to name the one at fault,
    // even when the error is in a header it includes.
    struct Case {
        const char *what;
        std::string files_mk;
        std::vector<std::pair<std::string, std::string>> patches;
        std::vector<std::string> lines;  // GEN and TCC stand for the folders
        // Last, so that cases with the standard generated files can leave it out.
        std::vector<std::pair<std::string, std::string>> gen_files;
    } cases[] = {
        {"a call outside the exports table",
         standard_mk(),
         {{"z.c", "int system(const char *);\nvoid z(void) { system(\"true\"); }\n"}},
         {"[warn] tcc: tcc: error: undefined symbol 'system'\n",
          "[fatal] TinyCC could not link the game code (see the messages above)\n"}},
        {"a replacement whose name has fewer than 8 digits",
         standard_mk(),
         {{"short.c", "#include \"patch.h\"\n\nMOD_REPLACE(1010) { cpu.reg[0] = 7; }\n"}},
         {"[fatal] TCC/patches/short.c:3: the replacement for 0x1010 is not linked in; write the address with 8 "
          "digits: MOD_REPLACE(00001010)\n"}},
        {"a replacement of no game function",
         standard_mk(),
         {{"none.c", "#include \"patch.h\"\nMOD_REPLACE(00001234) { }\n"}},
         {"[fatal] TCC/patches/none.c:2: no game function starts at 0x1234 (see gen/funcs.h)\n"}},
        {"a patch that does not compile",
         standard_mk(),
         {{"bad.c", "void bad(void) { return 1 }\n"}},
         {"[warn] tcc: TCC/patches/bad.c:1: error: ",
          "[fatal] TinyCC could not compile TCC/patches/bad.c (see the messages above)\n"}},
        {"no GEN_FILES line", "PATCH_DIR := patches\n", {}, {"[fatal] GEN/files.mk names no generated sources\n"}},
        {"the separator without its blanks",
         std::string("GEN_FILES:=") + GEN_FILES + "\n",
         {},
         {"[fatal] GEN/files.mk names no generated sources\n"}},
        {"a code file that does not compile, named though it compiles with the others",
         standard_mk(),
         {},
         {"[warn] tcc: In file included from ",
          "GEN/code_001.c:2: error: ",
          "[fatal] TinyCC could not compile GEN/code_001.c (see the messages above)\n"},
         {{"code_001.c", "#include \"funcs.h\"\nint broken(void) { return not_declared; }\n"}}},
        {"a header of a code file that does not compile",
         standard_mk(),
         {},
         {"GEN/bad.h:1: error: ", "[fatal] TinyCC could not compile GEN/code_001.c (see the messages above)\n"},
         {{"code_001.c", "#include \"funcs.h\"\n#include \"bad.h\"\n"}, {"bad.h", "int x = not_declared;\n"}}},
        {"a missing code file among others",
         "GEN_FILES := code_000.c code_005.c code_001.c\n",
         {},
         {"[fatal] TinyCC could not compile GEN/code_005.c (see the messages above)\n"}},
        {"a missing generated file",
         "GEN_FILES := code_000.c missing.c\n",
         {},
         {"[fatal] TinyCC could not compile GEN/missing.c (see the messages above)\n"}},
        {"a missing patch folder",
         std::string("GEN_FILES := ") + GEN_FILES + "\nPATCH_DIR := elsewhere\n",
         {},
         {"[fatal] cannot open TCC/elsewhere: No such file or directory\n"}},
        {"a value too long", "PATCH_DIR := " + std::string(600, 'p') + "\n", {}, {"[fatal] gen/files.mk: PATCH_DIR too long\n"}},
    };
    for (auto &c : cases) {
        Tree t = make_tree(c.files_mk, c.patches, c.gen_files);
        cur_tree = &t;
        std::vector<std::string> lines;
        // The folders are known only after make_tree. The capitals matter: "gen/files.mk" in the
        // message about a value too long is literal text and stays as it is.
        for (auto &l : c.lines)
            lines.push_back(astr_replace(astr_replace(l.c_str(), "GEN", t.gen.c_str()), "TCC", t.tcc.c_str()));
        std::string out;
        // A case without lines would count as one that starts normally; with lines, the fatal exit
        // code 1 is expected.
        EXPECT_EQ(run_forked(load_and_run, nullptr, &out), lines.empty() ? 0 : 1) << c.what << "\n" << out;
        EXPECT_TRUE(in_order(out, lines)) << c.what;
    }

    // The two removals build on each other. With image.bin and files.mk both gone the message
    // names files.mk, so that one is read first.
    Tree t = make_tree(standard_mk(), PATCHES);
    cur_tree = &t;
    unlink((t.gen + "/image.bin").c_str());
    std::string out;
    EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 1);
    EXPECT_TRUE(in_order(out, {"[fatal] cannot read " + t.gen + "/image.bin: No such file or directory\n"}));
    unlink((t.gen + "/files.mk").c_str());
    EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 1);
    EXPECT_TRUE(in_order(out, {"[fatal] cannot read " + t.gen + "/files.mk: No such file or directory\n"}));
}

// image.bin cut short (a full disk during a translation) or objects the guest
// space cannot hold: refused before a byte is copied.
TEST(ModuleLoad, ADamagedImageIsRefused) {
    // The end is offset plus size and must not exceed the file: 0x10 + 0x1 = 0x11 is too much for
    // 0x10 bytes. 0xfffffff8 + 0x10 has to be added in 64 bits, giving 0x100000008; in 32 bits it
    // would wrap to 8 and pass. The same sum as an address runs past 4 GiB.
    struct Case {
        const char *what, *object, *image_bin, *reason;
    } cases[] = {
        {"one byte short", "{0x10000u, 0x10u, 0u, 0x2045u}", "0123456789abcde",
         "object 1 (0x10 bytes at 0x10000) needs image.bin up to byte 0x10, but it holds 0xf"},
        {"an offset past the end", "{0x10000u, 0x1u, 0x10u, 0x2045u}", "0123456789abcdef",
         "object 1 (0x1 bytes at 0x10000) needs image.bin up to byte 0x11, but it holds 0x10"},
        {"an offset that wraps 32 bits", "{0x10000u, 0x10u, 0xfffffff8u, 0x2045u}", "0123456789abcdef",
         "object 1 (0x10 bytes at 0x10000) needs image.bin up to byte 0x100000008, but it holds 0x10"},
        {"past 4 GiB", "{0xfffffff8u, 0x10u, 0u, 0x2045u}", "0123456789abcdef",
         "object 1 (0x10 bytes at 0xfffffff8) ends beyond the 4 GiB guest space"},
    };
    for (const Case &c : cases) {
        Tree t = make_tree(standard_mk(), PATCHES);
        cur_tree = &t;
        // Only the object's numbers change, so the image source still compiles and the refusal
        // comes from the check on the object.
        write_text(t.gen + "/image.c",
                   astr_replace(IMAGE_C, "{0x10000u, 0x10u, 0u, 0x2045u}", c.object));
        // Written again for each case, since the first one needs a file of 15 bytes.
        write_text(t.gen + "/image.bin", c.image_bin);
        std::string out;
        EXPECT_EQ(run_forked(load_and_run, nullptr, &out), 1) << c.what << "\n" << out;
        EXPECT_TRUE(has(out, "[fatal] the gen folder " + t.gen + " is damaged: " + c.reason +
                                 "; remove it and start again to translate the game anew\n"))
            << c.what << "\n" << out;
    }
}

// The translate child is killed from outside after writing part of the gen
// folder: no stamp is left, so the next start translates again and plays.
TEST(ModuleTranslate, AKilledChildLeavesNoStampAndTheNextStartTranslates) {
    Install in = install_fixture();
    std::string gen = in.data + "/gen", pidfile = in.data + "/child.pid";
    EXPECT_EQ(run_command("mkdir -p '" + gen + "'"), 0);
    write_text(gen + "/source.txt", "Kilnbrook II old\nH2.EXE none\n");
    // The pid goes into a temporary file and is then renamed, so the waiting thread cannot read a
    // half-written number. exec makes sleep take over the shell's pid; as a separate process it
    // would outlive the kill and hold the output pipe open for up to a minute.
    child_run = {nullptr, in.game, gen,
                 script(in.data, "printf 'void f_' > \"$3/code_000.c\"; echo translating; echo $$ > '" + pidfile +
                                     ".tmp'; mv '" + pidfile + ".tmp' '" + pidfile + "'; exec sleep 60")};
    // The child's pid, as soon as it is written, is what gets killed.
    std::thread killer([&] {
        // 20000 waits of 500 microseconds give the child at least 10 seconds to appear before the
        // thread gives up.
        for (int i = 0; i < 20000 && !exists(pidfile); i++) usleep(500);
        pid_t child = exists(pidfile) ? (pid_t)atoi(read_text(pidfile).c_str()) : 0;
        // A pid of 0 stands for no file, and kill with 0 would signal the whole process group of
        // the test.
        if (child > 0) kill(child, SIGKILL);
    });
    std::string out;
    run_forked(run_translate, nullptr, &out);
    killer.join();
    EXPECT_TRUE(has(out, "result 0: translating the H2.EXE in " + in.game + " failed: translating\n")) << out;
    EXPECT_FALSE(exists(gen + "/source.txt"));
    // The half-written file is still there, so what marks the folder as unusable is the missing
    // stamp alone.
    EXPECT_EQ(read_text(gen + "/code_000.c"), "void f_");

    // Now the real program on the same folders. It has to translate and compile in spite of the
    // broken code_000.c, and leave a stamp.
    std::string cmd = "'" + in.res + "/kilnbrook-tcc' -g '" + in.game + "' --headless --user-dir '" + in.data + "' -v";
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
    EXPECT_TRUE(in_order(out, {"[info] translate: wrote 1 C files, ", "[info] translated H2.EXE into " + gen + " in ",
                               " ms\n[info] compiled the game code with TinyCC in "}));
    EXPECT_TRUE(exists(gen + "/source.txt"));
}
