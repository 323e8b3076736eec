#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libtcc.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <string>
#include <vector>

#include "recomp/gen.h"
#include "recomp/recomp.h"
#include "tests/testutil.h"
#include "tcc/runtime/module.h"

namespace {

// A game of n functions 16 bytes apart from 0x1000; bodies come from `bodies`
// (default: empty), so the packaging can be checked without a code generator.
struct StubGame {
    std::vector<uint32_t> funcs;
    std::map<uint32_t, std::string> bodies;
    std::vector<uint8_t> bytes;
    GenObject objects[2];
    std::vector<const char *> imm;
    GenGame g{};
    JsonValue *config = nullptr;

    StubGame(size_t n, const char *config_text = "{}") {
        for (size_t i = 0; i < n; i++) funcs.push_back(0x1000 + 16 * (uint32_t)i);
        bytes.resize(0x30);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7 + 1);
        objects[0] = {0x1000, 0x20, 0x2045, bytes.data()};
        objects[1] = {0x80000, 0x10, 0x2043, bytes.data() + 0x20};
        char msg[200];
        config = json_parse(config_text, msg, sizeof msg);
        g.sha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        g.exe_fnv = gen_fnv1a64("abc", 3);
        g.entry = 0x1000;
        g.esp = 0x80010;
        g.objects = objects;
        g.object_count = 2;
        g.text = text;
        g.text_ctx = this;
        g.config = config;
        sync();
    }
    ~StubGame() { json_free(config); }
    void sync() {
        g.funcs = funcs.data();
        g.func_count = funcs.size();
        g.imm_names = imm.data();
        g.imm_count = imm.size();
    }
    static const char *text(void *ctx, uint32_t entry) {
        StubGame *s = (StubGame *)ctx;
        auto it = s->bodies.find(entry);
        return af("void f_%08x_orig(void)\n{%s\n}", entry, it == s->bodies.end() ? "" : it->second.c_str());
    }
};

const char *driver_text(void *, uint32_t entry) {
    return af("void d_adlibg_%04x(void)\n{\n    extern unsigned gen_trace;\n    gen_trace += 0x%x;\n}", entry, entry);
}

std::vector<uint8_t> driver_bytes(size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; i++) d[i] = (uint8_t)i;
    memcpy(d.data(), "AIL3MDI", 7);
    d[0x34] = 0x40;
    d[0x35] = 0x01;
    return d;
}

struct StubDriver {
    std::vector<uint8_t> bytes = driver_bytes(300);
    std::vector<uint32_t> funcs = {0x140, 0x150};
    GenDriver d{};
    StubDriver() {
        d.name = "adlibg";
        d.file_name = "adlib-g.mdi";
        d.data = bytes.data();
        d.size = bytes.size();
        d.funcs = funcs.data();
        d.func_count = funcs.size();
        d.text = driver_text;
    }
};

// Writes the whole gen folder as the translation driver does.
void write_all(const std::string &dir, StubGame &s, StubDriver *drv = nullptr) {
    size_t files = gen_write_game(dir.c_str(), &s.g);
    char *path = drv ? gen_write_driver(dir.c_str(), &drv->d) : nullptr;
    const char *paths[] = {path};
    const char *names[] = {"adlibg"};
    gen_write_module(dir.c_str(), &s.g, files, paths, names, drv ? 1 : 0);
    free(path);
}

long mtime_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_mtime : -1;
}

bool exists(const std::string &path) { return mtime_of(path) >= 0; }

std::string mk_value(const std::string &dir, const char *name) {
    write_text(dir + "/show.mk", std::string("show: ; @printf '%s' '$(") + name + ")'\n");
    std::string out;
    EXPECT_EQ(run_command("make -s -f '" + dir + "/files.mk' -f '" + dir + "/show.mk' show", &out), 0) << out;
    return out;
}

}  // namespace

TEST(GenFiles, CodeFilesHold150FunctionsAndStaleOnesGo) {
    std::string dir = test_tmpdir("gen");
    write_text(dir + "/code_003.c", "old");
    write_text(dir + "/code_002.c", "old");
    write_text(dir + "/code_.c", "no number: 0, below the count, kept");
    write_text(dir + "/code_002.h", "not a code file");
    StubGame s(301);
    write_all(dir, s);
    EXPECT_FALSE(exists(dir + "/code_003.c"));
    EXPECT_TRUE(exists(dir + "/code_.c"));
    EXPECT_TRUE(exists(dir + "/code_002.h"));
    std::string last = read_text(dir + "/code_002.c");
    EXPECT_NE(last.find("GAME_FN(f_000022c0)"), std::string::npos);
    for (int c = 0; c < 3; c++) {
        std::string text = read_text(dir + "/code_00" + std::to_string(c) + ".c");
        size_t fns = 0;
        for (size_t p = 0; (p = text.find("\nGAME_ALIAS(", p)) != std::string::npos; p++) fns++;
        EXPECT_EQ(fns, c < 2 ? 150u : 1u) << c;
    }
    EXPECT_EQ(mk_value(dir, "GEN_FILES"), "code_000.c code_001.c code_002.c drivers.c functable.c image.c");
    EXPECT_EQ(mk_value(dir, "GEN_SRCS"), dir + "/code_000.c " + dir + "/code_001.c " + dir + "/code_002.c " + dir +
                                             "/drivers.c " + dir + "/functable.c " + dir + "/image.c");
    EXPECT_EQ(mk_value(dir, "GEN_ASM"), dir + "/imagedata.S");
    EXPECT_EQ(mk_value(dir, "PATCH_DIR"), "");

    // Fewer functions later: the surplus files go; none at all removes every one.
    StubGame one(1);
    write_all(dir, one);
    EXPECT_TRUE(exists(dir + "/code_000.c"));
    EXPECT_FALSE(exists(dir + "/code_001.c"));
    StubGame none(0);
    write_all(dir, none);
    EXPECT_FALSE(exists(dir + "/code_000.c"));
    EXPECT_FALSE(exists(dir + "/code_.c"));
    EXPECT_EQ(mk_value(dir, "GEN_FILES"), "drivers.c functable.c image.c");
}

TEST(GenFiles, RerunTouchesOnlyTheAlwaysWrittenFiles) {
    std::string dir = test_tmpdir("gen");
    StubGame s(160);
    StubDriver drv;
    write_all(dir, s, &drv);
    const char *kept[] = {"funcs.h", "code_000.c", "code_001.c", "functable.c", "imagedata.S",
                          "drv_adlibg.c", "drivers.c", "image.c"};
    const char *always[] = {"image.bin", "files.mk", "analysis.log"};
    struct utimbuf past = {1000000000, 1000000000};
    for (const char *f : kept) ASSERT_EQ(utime((dir + "/" + f).c_str(), &past), 0) << f;
    for (const char *f : always) ASSERT_EQ(utime((dir + "/" + f).c_str(), &past), 0) << f;
    write_all(dir, s, &drv);
    for (const char *f : kept) EXPECT_EQ(mtime_of(dir + "/" + f), 1000000000) << f;
    for (const char *f : always) EXPECT_NE(mtime_of(dir + "/" + f), 1000000000) << f;
    // A changed body rewrites exactly its code file.
    s.bodies[0x1000 + 16 * 155] = "\n    return;";
    write_all(dir, s, &drv);
    EXPECT_EQ(mtime_of(dir + "/code_000.c"), 1000000000);
    EXPECT_NE(mtime_of(dir + "/code_001.c"), 1000000000);
}

TEST(GenFiles, SmallGameByteForByte) {
    std::string dir = test_tmpdir("gen");
    StubGame s(2, R"({"user_data": {"dir": "hol\"mars", "save": "SA\\VE", "save_from": ["C:\\SAVE\t1"],
                      "files": ["A.CFG", 5], "save_defaults": {"X.INI": "a=1\n"}},
                      "mouse_xy": "0x1234", "patches": "patches/h2", "patch_addresses": 7})");
    s.imm = {"b_var", "a_var", "b_var"};
    s.sync();
    s.bodies[0x1010] = "\n    RET(0);";
    uint32_t resume[] = {0x1015};
    s.g.resume = resume;
    s.g.resume_count = 1;
    const char *log[] = {"warning: one", "certain: 2 insns, 2 funcs"};
    s.g.log = log;
    s.g.log_count = 2;
    uint32_t rejected[] = {0x1400, 0x1500};
    const char *reasons[] = {"final", "junk 00001500: hlt"};
    s.g.rejected = rejected;
    s.g.rejected_reasons = reasons;
    s.g.rejected_count = 2;
    write_all(dir, s);
    const char *head = "/* generated by the Kilnbrook II recompiler, do not edit */\n";
    std::string funcs_h = read_text(dir + "/funcs.h");
    EXPECT_EQ(funcs_h.substr(0, strlen(head)), head);
    EXPECT_NE(funcs_h.find("#endif\n\nextern RT_DATA uint32_t a_var;\nextern RT_DATA uint32_t b_var;\n"
                           "void f_00001000(void);\nvoid f_00001010(void);\n"),
              std::string::npos);
    EXPECT_EQ(funcs_h.substr(funcs_h.size() - 23), "void f_00001010(void);\n");
    EXPECT_EQ(read_text(dir + "/code_000.c"),
              std::string(head) +
                  "#include \"funcs.h\"\n\nGAME_FN(f_00001000)\nGAME_FN(f_00001010)\n"
                  "\nvoid f_00001000_orig(void)\n{\n}\nGAME_ALIAS(f_00001000)\n"
                  "\nvoid f_00001010_orig(void)\n{\n    RET(0);\n}\nGAME_ALIAS(f_00001010)\n");
    EXPECT_EQ(read_text(dir + "/functable.c"),
              std::string(head) + "#include \"funcs.h\"\n#include \"image.h\"\n\nconst GuestFunc guest_funcs[] = {"
                                  "\n    { 0x1000u, f_00001000 },\n    { 0x1010u, f_00001010 },\n};\n");
    EXPECT_EQ(read_text(dir + "/drivers.c"),
              std::string(head) + "#include \"rm.h\"\n\nconst RmDriver *const rm_drivers[] = {\n    0,\n};\n");
    EXPECT_EQ(read_text(dir + "/image.c"),
              std::string(head) +
                  "#include \"module.h\"\n\nstatic const ImageObject objects[] = {"
                  "\n    { 0x1000u, 0x20u, 0x0u, 0x2045u },\n    { 0x80000u, 0x10u, 0x20u, 0x2043u },\n};"
                  "\nstatic const char *const save_from[] = {\n    \"C:\\\\SAVE\\0111\",\n    0,\n};"
                  "\nstatic const char *const user_files[] = {\n    \"A.CFG\",\n    \"\",\n    0,\n};"
                  "\nstatic const char *const save_defaults[] = {\n    \"X.INI\", \"a=1\\012\",\n    0,\n};"
                  "\n\nstatic const uint32_t resume_points[] = { 0x1015u, 0 };"
                  "\n\nconst GameModule game_module = {\n"
                  "    .sha256 = \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\n"
                  "    .exe_fnv = 0xe71fa2190541574bull,\n    .entry = 0x1000u,\n    .esp = 0x80010u,\n"
                  "    .objects = objects,\n    .object_count = 2,\n#ifndef KLB_IMAGE_FILE\n    .data = image_data,\n"
                  "#endif\n    .mouse_xy = 0x1234u,\n    .user_dir = \"hol\\\"mars\",\n    .save_dir = \"SA\\\\VE\",\n"
                  "    .save_from = save_from,\n    .user_files = user_files,\n    .save_defaults = save_defaults,\n"
                  "    .funcs = guest_funcs,\n    .func_count = 2,\n    .drivers = rm_drivers,\n"
                  "    .driver_count = 0,\n    .resume = resume_points,\n    .resume_count = 1,\n};\n");
    EXPECT_EQ(read_text(dir + "/files.mk").substr(0, 54), "# generated by the Kilnbrook II recompiler\nGEN_SRCS :=");
    EXPECT_EQ(mk_value(dir, "PATCH_DIR"), "patches/h2");
    EXPECT_EQ(mk_value(dir, "PATCH_ADDR"), "");  // not a string
    EXPECT_EQ(read_text(dir + "/analysis.log"),
              "warning: one\ncertain: 2 insns, 2 funcs\nrejected candidate 0x1400: final\n"
              "rejected candidate 0x1500: junk 00001500: hlt\n");
    std::string bin = read_text(dir + "/image.bin");
    EXPECT_EQ(bin, std::string((const char *)s.bytes.data(), 0x30));
}

TEST(GenFiles, EmptyInputsGiveTerminatorsOnly) {
    std::string dir = test_tmpdir("gen");
    StubGame s(0);
    write_all(dir, s);
    std::string image = read_text(dir + "/image.c");
    EXPECT_NE(image.find("save_from[] = {\n    0,\n};"), std::string::npos);
    EXPECT_NE(image.find("resume_points[] = { 0 };"), std::string::npos);
    EXPECT_NE(image.find(".user_dir = \"\",\n    .save_dir = \"\","), std::string::npos);
    EXPECT_NE(image.find(".mouse_xy = 0x0u,"), std::string::npos);
    EXPECT_EQ(read_text(dir + "/analysis.log"), "\n");
    EXPECT_EQ(read_text(dir + "/functable.c").substr(60), "#include \"funcs.h\"\n#include \"image.h\"\n\nconst GuestFunc guest_funcs[] = {\n};\n");
}

TEST(GenFiles, DriverFileAndStaleDrivers) {
    std::string dir = test_tmpdir("gen");
    write_text(dir + "/drv_old.c", "stale");
    write_text(dir + "/drv_old.h", "not a driver file");
    StubGame s(1);
    StubDriver drv;
    write_all(dir, s, &drv);
    EXPECT_FALSE(exists(dir + "/drv_old.c"));
    EXPECT_TRUE(exists(dir + "/drv_old.h"));
    std::string t = read_text(dir + "/drv_adlibg.c");
    EXPECT_EQ(t.substr(0, 89), "/* adlib-g.mdi, generated by the Kilnbrook II recompiler, do not edit */\n#include \"rm.h\"\n");
    EXPECT_NE(t.find("\nstatic void d_adlibg_0140(void);\nstatic void d_adlibg_0150(void);\n"
                     "void d_adlibg_dispatch(uint32_t off);\n\nstatic void d_adlibg_0140(void)\n{"),
              std::string::npos);
    EXPECT_NE(t.find("    switch (off & 0xFFFF) {\n    case 0x140: d_adlibg_0140(); return;\n"
                     "    case 0x150: d_adlibg_0150(); return;\n    default: rt_bad_jump(0, off); return;\n    }\n}\n"),
              std::string::npos);
    size_t at = t.find("static const uint8_t d_adlibg_image[300] = {");
    ASSERT_NE(at, std::string::npos);
    std::string bytes = t.substr(at);
    int full = 0, partial = 0;
    for (size_t p = bytes.find("\n    0x"); p != std::string::npos; p = bytes.find("\n    0x", p + 1)) {
        std::string line = bytes.substr(p + 5, bytes.find('\n', p + 1) - p - 5);
        EXPECT_EQ(line.back(), ',');
        size_t n = std::count(line.begin(), line.end(), 'x');
        if (n == 24) full++;
        else if (n == 12) partial++;
        else ADD_FAILURE() << line;
    }
    EXPECT_EQ(full, 12);
    EXPECT_EQ(partial, 1);
    EXPECT_NE(t.find("\n    0x18, 0x19,"), std::string::npos);  // the second line starts at byte 24
    EXPECT_NE(t.find("\n};\nconst RmDriver drv_adlibg = { \"ADLIB-G.MDI\", d_adlibg_image, 300, 0x140, "
                     "d_adlibg_dispatch };\n"),
              std::string::npos);
    EXPECT_EQ(read_text(dir + "/drivers.c").substr(60), "#include \"rm.h\"\n\nextern const RmDriver drv_adlibg;\n"
                                                        "const RmDriver *const rm_drivers[] = {\n    &drv_adlibg,\n    0,\n};\n");
    EXPECT_EQ(mk_value(dir, "GEN_FILES"), "code_000.c drv_adlibg.c drivers.c functable.c image.c");
    EXPECT_NE(read_text(dir + "/image.c").find(".driver_count = 1,"), std::string::npos);
}

TEST(GenFiles, DriverFileNameIsALiteral) {
    std::string dir = test_tmpdir("gen");
    StubDriver drv;
    drv.d.file_name = "a\"b\\.mdi";
    free(gen_write_driver(dir.c_str(), &drv.d));
    EXPECT_NE(read_text(dir + "/drv_adlibg.c").find("drv_adlibg = { \"A\\\"B\\\\.MDI\", d_adlibg_image,"),
              std::string::npos);
}

TEST(GenFiles, CStringEscapes) {
    struct Case { const char *in, *out; } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\x1f", "\"\\011\\012\\037\""},
        {"\x7f\xc3\xa9 ", "\"\x7f\xc3\xa9 \""},
        {"", "\"\""},
    };
    for (auto &c : cases) {
        StrBuf b = {};
        c_str(&b, c.in);
        EXPECT_STREQ(b.data, c.out);
        buf_free(&b);
    }
}

TEST(GenFiles, ImagedataAssemblesToImageBin) {
    std::string dir = test_tmpdir("gen");
    StubGame s(3);
    write_all(dir, s);
    std::string out;
    ASSERT_EQ(run_command("cd '" + dir + "' && gcc -c imagedata.S -o imagedata.o && "
                          "objcopy -O binary --only-section=.rodata imagedata.o data.bin", &out), 0) << out;
    EXPECT_EQ(read_text(dir + "/data.bin"), read_text(dir + "/image.bin"));
    EXPECT_EQ(read_text(dir + "/data.bin").size(), 0x30u);
}

// --- the generated files against the project's headers ---

namespace {

// Bodies that record who ran: f_00001010 sets the trace to 1, its callers in
// the same file (f_00001000) and in the second code file (f_00001960) call it
// through its public name. A patch that defines f_00001010 sets 42.
void calling_game(StubGame &s) {
    s.imm = {"gen_trace"};
    s.sync();
    s.bodies[0x1010] = "\n    gen_trace = 1;";
    s.bodies[0x1000] = "\n    f_00001010();";
    s.bodies[0x1960] = "\n    f_00001010();";
}

const char *PATCH = "#include \"funcs.h\"\nvoid f_00001010(void) { gen_trace = 42; }\n";
const char *PROBE =
    "#include \"module.h\"\n"
    "unsigned gen_trace;\n"
    "void f_00001000(void); void f_00001960(void);\n"
    "unsigned same_file(void) { gen_trace = 0; f_00001000(); return gen_trace; }\n"
    "unsigned other_file(void) { gen_trace = 0; f_00001960(); return gen_trace; }\n"
    "unsigned table(void) { gen_trace = 0; game_module.funcs[1].fn(); return gen_trace; }\n"
    "unsigned drivers(void) { gen_trace = 0; game_module.drivers[0]->dispatch(0x150); return gen_trace; }\n"
    "void rt_bad_jump(unsigned site, unsigned target) { (void)site; (void)target; }\n";

std::vector<std::string> gen_files(const std::string &dir) {
    std::string list = mk_value(dir, "GEN_FILES");
    std::vector<std::string> out;
    for (size_t p = 0; p < list.size();) {
        size_t q = list.find(' ', p);
        if (q == std::string::npos) q = list.size();
        out.push_back(list.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

void tcc_message(void *opaque, const char *msg) { *(std::string *)opaque += std::string(msg) + "\n"; }

typedef unsigned (*Probe)(void);

// Builds the gen folder in memory as the module builder does and calls the probes.
std::string tcc_build(const std::string &dir, bool patch, unsigned out[4]) {
    std::string messages;
    TCCState *s = tcc_new();
    tcc_set_error_func(s, &messages, tcc_message);
    tcc_set_lib_path(s, binary_path("tcc").c_str());
    tcc_set_options(s, "-nostdinc -nostdlib -w");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, binary_path("tcc/include").c_str());
    tcc_add_include_path(s, source_path("tcc/runtime").c_str());
    tcc_add_include_path(s, dir.c_str());
    tcc_define_symbol(s, "KLB_IMAGE_FILE", "1");
    for (auto &f : gen_files(dir))
        if (tcc_add_file(s, (dir + "/" + f).c_str()) < 0) messages += "cannot compile " + f + "\n";
    if (patch) {
        write_text(dir + "/patch.c", PATCH);
        if (tcc_add_file(s, (dir + "/patch.c").c_str()) < 0) messages += "cannot compile patch.c\n";
    }
    if (tcc_compile_string(s, PROBE) < 0) messages += "cannot compile the probe\n";
    if (messages.empty() && tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) messages += "cannot link\n";
    if (messages.empty()) {
        const char *names[] = {"same_file", "other_file", "table", "drivers"};
        for (int i = 0; i < 4; i++) out[i] = ((Probe)tcc_get_symbol(s, names[i]))();
    }
    tcc_delete(s);
    return messages;
}

// A gen folder of two code files and one driver, with calling bodies.
std::string calling_folder() {
    std::string dir = test_tmpdir("gen");
    StubGame s(160);
    calling_game(s);
    StubDriver drv;
    write_all(dir, s, &drv);
    return dir;
}

}  // namespace

TEST(GenCompile, TinyccBuildsTheFolderAndAPatchOverridesEverywhere) {
    std::string dir = calling_folder();
    unsigned got[4] = {};
    ASSERT_EQ(tcc_build(dir, false, got), "");
    EXPECT_EQ(std::vector<unsigned>(got, got + 4), (std::vector<unsigned>{1, 1, 1, 0x150}));
    // Callers in the same file, in another file and through the function table.
    ASSERT_EQ(tcc_build(dir, true, got), "");
    EXPECT_EQ(std::vector<unsigned>(got, got + 4), (std::vector<unsigned>{42, 42, 42, 0x150}));
}

TEST(GenCompile, GccAcceptsEveryFileAndAPatchOverridesEverywhere) {
    std::string dir = calling_folder();
    std::string inc = " -I'" + source_path("tcc/runtime") + "' -I'" + dir + "'";
    std::string out;
    for (auto &f : gen_files(dir))
        EXPECT_EQ(run_command("gcc -fsyntax-only -Wall -Werror" + inc + " '" + dir + "/" + f + "'", &out), 0)
            << f << "\n" << out;
    write_text(dir + "/probe.c", std::string(PROBE) +
                                     "#include <stdio.h>\nint main(void) { printf(\"%u %u %u %u\", same_file(), "
                                     "other_file(), table(), drivers()); return 0; }\n");
    write_text(dir + "/patch.c", PATCH);
    std::string srcs;
    for (auto &f : gen_files(dir)) srcs += " '" + dir + "/" + f + "'";
    srcs += " '" + dir + "/imagedata.S' '" + dir + "/probe.c'";
    ASSERT_EQ(run_command("cd '" + dir + "' && gcc -O2" + inc + srcs + " -o plain && ./plain", &out), 0) << out;
    EXPECT_EQ(out, "1 1 1 336");
    ASSERT_EQ(run_command("cd '" + dir + "' && gcc -O2" + inc + srcs + " patch.c -o patched && ./patched", &out), 0)
        << out;
    EXPECT_EQ(out, "42 42 42 336");
}

// The loader copies game_module out of a shared object whose record sits in
// read-only memory; the copy must carry everything.
TEST(GenCompile, GameModuleCopiesOutOfAReadOnlySharedObject) {
    std::string dir = test_tmpdir("gen");
    StubGame s(3, R"({"user_data": {"dir": "h2", "save": "SAVE", "files": ["H2.CFG"]}})");
    calling_game(s);
    StubDriver drv;
    write_all(dir, s, &drv);
    std::string srcs;
    for (auto &f : gen_files(dir)) srcs += " '" + f + "'";
    write_text(dir + "/support.c", "unsigned gen_trace;\nvoid rt_bad_jump(unsigned a, unsigned b) { (void)a; (void)b; }\n");
    std::string out;
    ASSERT_EQ(run_command("cd '" + dir + "' && gcc -shared -fPIC -Wl,-z,relro,-z,now -I'" + source_path("tcc/runtime") +
                              "' -I. " + srcs + " imagedata.S support.c -o game.so", &out), 0)
        << out;
    void *h = dlopen((dir + "/game.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const GameModule *orig = (const GameModule *)dlsym(h, "game_module");
    ASSERT_NE(orig, nullptr);
    // The record lies in a mapping without write permission.
    std::string maps = read_text("/proc/self/maps");
    bool readonly = false;
    for (size_t p = 0; p < maps.size();) {
        size_t e = maps.find('\n', p);
        std::string line = maps.substr(p, e - p);
        unsigned long lo, hi;
        char perms[8];
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && (uintptr_t)orig >= lo && (uintptr_t)orig < hi)
            readonly = perms[1] == '-';
        p = e + 1;
    }
    EXPECT_TRUE(readonly);
    GameModule copy;
    memcpy(&copy, orig, sizeof copy);
    std::string bin = read_text(dir + "/image.bin");
    EXPECT_EQ(memcmp(copy.data, bin.data(), bin.size()), 0);
    copy.data = (const uint8_t *)bin.data();  // what the loader does with its copy
    EXPECT_STREQ(copy.sha256, s.g.sha256);
    EXPECT_EQ(copy.exe_fnv, s.g.exe_fnv);
    EXPECT_EQ(copy.esp, 0x80010u);
    ASSERT_EQ(copy.object_count, 2);
    EXPECT_EQ(copy.objects[1].base, 0x80000u);
    EXPECT_EQ(copy.objects[1].offset, 0x20u);
    EXPECT_STREQ(copy.user_dir, "h2");
    EXPECT_STREQ(copy.user_files[0], "H2.CFG");
    EXPECT_EQ(copy.user_files[1], nullptr);
    EXPECT_EQ(copy.save_from[0], nullptr);
    ASSERT_EQ(copy.func_count, 3u);
    EXPECT_EQ(copy.funcs[2].addr, 0x1020u);
    ASSERT_EQ(copy.driver_count, 1u);
    EXPECT_STREQ(copy.drivers[0]->name, "ADLIB-G.MDI");
    EXPECT_EQ(copy.drivers[0]->entry, 0x140);
    EXPECT_EQ(copy.drivers[1], nullptr);
    EXPECT_EQ(copy.resume_count, 0u);
    EXPECT_EQ(copy.resume[0], 0u);
    copy.funcs[0].fn();
    EXPECT_EQ(*(unsigned *)dlsym(h, "gen_trace"), 1u);
    dlclose(h);
}
