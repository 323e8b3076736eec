/*
 * Tests the translator from its small helpers up to whole runs on a fixture executable. folders
 * lays out a game, a config and a gen path, expand fills digests and symbol addresses into the
 * configuration text, and translate runs recomp_run in this process and returns its fatal message,
 * empty on success. The tests then read the generated files back as text or bytes. The last group
 * starts the real program with --translate instead, compiles its output with two compilers and
 * checks what a second run rewrites. Arena results are copied into std::string before arena_reset
 * is called.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "recomp/recomp.h"
#include "recomp/sha256.h"
#include "recomp/util.h"
#include "tests/testutil.h"

// A backslash counts as a separator too. An empty folder gets no special treatment, so the result
// starts at the root: "" and a.c give /a.c. The caller owns the returned string.
TEST(RecompPaths, JoinAddsASeparatorOnlyWhenMissing) {
    struct Case { const char *dir, *name, *want; } cases[] = {
        {"gen", "a.c", "gen/a.c"},
        {"gen/", "a.c", "gen/a.c"},
        {"C:\\gen\\", "a.c", "C:\\gen\\a.c"},
        {"", "a.c", "/a.c"},
    };
    for (auto &c : cases) {
        char *p = path_join(c.dir, c.name);
        EXPECT_STREQ(p, c.want) << c.dir;
        free(p);
    }
}

// Byte order puts upper case before lower case, and a name before its own extensions: H2.EXE,
// H2.EXE.BAK, a, b, h2.exe. The choice of the executable relies on this order.
TEST(RecompPaths, ListDirSortsByteWiseAndStopsOnAMissingFolder) {
    std::string dir = test_tmpdir("list");
    for (const char *n : {"h2.exe", "H2.EXE", "b", "H2.EXE.BAK", "a"}) write_text(dir + "/" + n, "x");
    size_t count;
    char **names = list_dir(dir.c_str(), &count);
    std::string joined;
    for (size_t i = 0; i < count; i++) {
        joined += std::string(names[i]) + " ";
        // Each name is an allocation of its own, and the array holding them is another.
        free(names[i]);
    }
    free(names);
    EXPECT_EQ(joined, "H2.EXE H2.EXE.BAK a b h2.exe ");
    std::string missing = dir + "/none";
    // A lambda without captures converts to a plain function pointer, so the path has to travel
    // through the void pointer.
    EXPECT_EQ(catch_rc_fatal([](void *p) { size_t n; list_dir((const char *)p, &n); }, (void *)missing.c_str()),
              "cannot open " + missing + ": No such file or directory");
}

// Names are compared whole and with their case against a list that ends in a null pointer. An
// accepted name is pasted into generated C as an identifier, so anything that only begins like a
// listed name must be refused. A null list accepts nothing.
TEST(RecompRuntimeNames, OnlyExportedIdentifiers) {
    const char *const names[] = {"video_custom_w", "cpu", nullptr};
    struct Case { const char *name; int ok; } cases[] = {
        {"video_custom_w", 1}, {"cpu", 1}, {"video_custom_h", 0}, {"", 0},
        {"cpu; rt_exit(0)", 0}, {"1cpu", 0}, {"cpu.reg", 0}, {"CPU", 0},
    };
    for (auto &c : cases) EXPECT_EQ(recomp_runtime_name_ok(c.name, names), c.ok) << c.name;
    EXPECT_EQ(recomp_runtime_name_ok("cpu", nullptr), 0);
    EXPECT_EQ(recomp_runtime_name_ok("video_custom_w", recomp_runtime_names), 1);
    EXPECT_EQ(recomp_runtime_name_ok("rt_exit", recomp_runtime_names), 0);
}

// --- the whole translation on the fixture game ---

namespace {

std::string h2_bytes() { return read_text(binary_path("fixtures/recomp_game.exe")); }

std::string digest_of(const std::string &bytes) {
    // 64 hexadecimal digits and the terminating zero.
    char d[65];
    sha256_hex(bytes.data(), bytes.size(), d);
    return d;
}

// Looks up a fixture symbol in the linker map. The name has to end its line, and the eight
// characters just before the space in front of it are read as a hexadecimal address: "00120000
// table" gives 0x120000.
uint32_t sym(const char *name) {
    std::string map = read_text(binary_path("fixtures/recomp_game.map"));
    size_t at = map.find(std::string(" ") + name + "\n");
    EXPECT_NE(at, std::string::npos) << name;
    return (uint32_t)strtoul(map.substr(at - 8, 8).c_str(), nullptr, 16);
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// "$SHA" becomes the fixture's digest, "$SHAUP" the same in upper case, and
// "$name" the address of a fixture symbol.
std::string expand(std::string text) {
    std::string d = digest_of(h2_bytes()), up = d;
    for (auto &c : up) c = (char)toupper(c);
    // $SHAUP has to be replaced before $SHA, which is its prefix; the other way round the digest
    // would be followed by a stray "UP".
    text = astr_replace(text.c_str(), "$SHAUP", up.c_str());
    text = astr_replace(text.c_str(), "$SHA", d.c_str());
    for (const char *s : {"range_fn", "extra_fn", "setjmp_fn", "size_site", "helper", "quit", "table"})
        text = astr_replace(text.c_str(), (std::string("$") + s).c_str(), hex(sym(s)).c_str());
    // text owns a copy by now, so the arena strings made by astr_replace can go.
    arena_reset();
    return text;
}

// Paths of one test run. The folder gen names is not created by folders, so a test can put
// something else there first.
struct Folders {
    std::string game, config, gen;
};

// Builds the input of one run. The text given for H2.EXE is ignored and the fixture's bytes are
// written instead; a lower-case h2.exe gets its text as given, which lets a test plant a bad
// executable.
Folders folders(const std::vector<std::pair<std::string, std::string>> &configs,
                const std::vector<std::pair<std::string, std::string>> &game_files = {{"H2.EXE", ""}}) {
    Folders f;
    std::string root = test_tmpdir("recomp");
    f.game = root + "/game";
    f.config = root + "/config";
    f.gen = root + "/gen";
    mkdir(f.game.c_str(), 0777);
    mkdir(f.config.c_str(), 0777);
    for (auto &[name, text] : game_files) {
        size_t slash = name.rfind('/');
        // Makes one level of subfolder. For the second file in the same subfolder mkdir fails,
        // which does no harm because the folder is already there.
        if (slash != std::string::npos) mkdir((f.game + "/" + name.substr(0, slash)).c_str(), 0777);
        write_text(f.game + "/" + name, name == "H2.EXE" ? h2_bytes() : text);
    }
    for (auto &[name, text] : configs) write_text(f.config + "/" + name, expand(text));
    return f;
}

// The callback can capture nothing, so the folders reach it through a static pointer. It refers to
// the caller's object, which has to live until the call returns.
std::string translate(const Folders &f) {
    static const Folders *cur;
    cur = &f;
    fflush(stdout);
    return catch_rc_fatal([](void *) { recomp_run(cur->game.c_str(), cur->gen.c_str(), cur->config.c_str()); },
                          nullptr);
}

// Smallest configuration that matches the fixture. extra is inserted before the closing brace and
// must therefore begin with a comma. $SHA stays in the text until folders expands it.
std::string cfg(const std::string &extra = "") { return "{\"sha256\": \"$SHA\", \"delta\": 0" + extra + "}"; }

// Whole seconds, or -1 when the file cannot be examined.
long mtime_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_mtime : -1;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(RecompRun, ConfigurationTable) {
    std::string sha = digest_of(h2_bytes());
    // Examples from the rows: start 0x110038, count 3 and stride 4 give entries at 0x110038,
    // 0x11003c and 0x110040, but none at 0x110044. A delta of -1 moves the first code byte to
    // 0x10ffff, just below the 0x110000 limit. A four-byte fix at 0x11003f finds only the object's
    // last two bytes, so the message shows 90c3. 130 digits in a fix stand for 65 bytes, which is
    // too long.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> configs;
        std::string error;                     // "" for success; "$CFG" is the configuration folder
        std::vector<std::string> funcs_has;    // lines of funcs.h
        std::vector<std::string> funcs_lacks;
    } cases[] = {
        {"match", {{"a.json", cfg()}}, "", {"void f_00110000(void);", "void f_0011001f(void);"}, {"f_00110035"}},
        {"invalid JSON after the match", {{"a.json", cfg()}, {"b.json", "{bad"}}, "", {}, {}},
        {"invalid JSON before the match", {{"0.json", "{bad"}, {"a.json", cfg()}}, "$CFG/0.json: expected a key", {}, {}},
        {"other names are not read", {{"a.json.bak", "{bad"}, {"json", "{bad"}, {"a.json", cfg()}}, "", {}, {}},
        {"upper-case digest", {{"a.json", "{\"sha256\": \"$SHAUP\", \"delta\": 0}"}},
         "H2.EXE (sha256 " + sha + ") is not a supported version: this build has no version configuration for it "
         "in $CFG; their format is described in README.md under \"Version configurations\"", {}, {}},
        {"no sha256 string", {{"a.json", "{\"sha256\": 5, \"delta\": 0}"}}, "is not a supported version", {}, {}},
        {"first of two matches", {{"a.json", cfg()}, {"b.json", "{\"sha256\": \"$SHA\", \"delta\": 65536}"}}, "",
         {"void f_00110000(void);"}, {"f_00120000"}},
        {"delta missing", {{"a.json", "{\"sha256\": \"$SHA\"}"}}, "config: missing number", {}, {}},
        {"delta as text", {{"a.json", "{\"sha256\": \"$SHA\", \"delta\": \"0x10000\"}"}}, "",
         {"void f_00120000(void);"}, {"f_00110000"}},
        // The runtime keeps the PSP, the environment and the BIOS tables there.
        {"delta placing the code in DOS memory", {{"a.json", "{\"sha256\": \"$SHA\", \"delta\": -65536}"}},
         "object 1 (0x100000-0x100041 with \"delta\" 0xffff0000) overlaps the DOS memory below 0x110000; the "
         "configuration's \"delta\" must place the image above it",
         {}, {}},
        {"delta placing code one byte across the boundary", {{"a.json", "{\"sha256\": \"$SHA\", \"delta\": -1}"}},
         "object 1 (0x10ffff-0x110040 with \"delta\" 0xffffffff) overlaps", {}, {}},
        {"delta not a number", {{"a.json", "{\"sha256\": \"$SHA\", \"delta\": \"64k\"}"}},
         "config: '64k' is not a number", {}, {}},
        {"extra entries and ranges",
         {{"a.json", cfg(R"(, "extra_entries": ["$extra_fn"], "extra_entry_ranges": [
             {"start": "$range_fn", "count": 3, "stride": 4}, {"start": "$helper", "count": 0, "stride": 1}])")}},
         "",
         {"void f_00110035(void);", "void f_00110038(void);", "void f_0011003c(void);", "void f_00110040(void);"},
         {"f_00110020", "f_00110044"}},
        {"fix with other old bytes", {{"a.json", cfg(R"(, "fixes": [{"addr": "0x110020", "old": "05000000", "new": "06000000"}])")}},
         "fix at 0x110020 expects 05000000, the image has 01000000", {}, {}},
        {"fix changing the length", {{"a.json", cfg(R"(, "fixes": [{"addr": "0x110020", "old": "01", "new": "0102"}])")}},
         "fix at 0x110020 changes the length", {}, {}},
        {"fix too long",
         {{"a.json", cfg(", \"fixes\": [{\"addr\": \"0x110020\", \"old\": \"" + std::string(130, '0') + "\", \"new\": \"" +
                         std::string(130, '0') + "\"}]")}},
         "fix at 0x110020 is too long", {}, {}},
        {"fix outside the image", {{"a.json", cfg(R"(, "fixes": [{"addr": "0x5000000", "old": "00", "new": "01"}])")}},
         "read outside the image at 0x5000000", {}, {}},
        {"fix past an object's end shows what is there",
         {{"a.json", cfg(R"(, "fixes": [{"addr": "0x11003f", "old": "00000000", "new": "01010101"}])")}},
         "fix at 0x11003f expects 00000000, the image has 90c3", {}, {}},
        {"fix with a non-hex digit", {{"a.json", cfg(R"(, "fixes": [{"addr": "0x110020", "old": "0g", "new": "02"}])")}},
         "fix at 0x110020 has a character that is not a hexadecimal digit", {}, {}},
        {"setjmp 0 means none", {{"a.json", cfg(", \"setjmp\": 0")}}, "", {}, {}},
        {"setjmp not a function", {{"a.json", cfg(", \"setjmp\": \"$table\"")}},
         "setjmp 0x120000 is not a function the analysis found", {}, {}},
        {"runtime_imm variable", {{"a.json", cfg(R"(, "runtime_imm": {"$size_site": "video_custom_w"})")}}, "",
         {"extern RT_DATA uint32_t video_custom_w;"}, {}},
        {"runtime_imm inside an instruction", {{"a.json", cfg(R"(, "runtime_imm": {"0x110020": "video_custom_w"})")}},
         "runtime_imm address 0x110020 is not a decoded instruction", {}, {}},
        {"runtime_imm C text", {{"a.json", cfg(R"(, "runtime_imm": {"$size_site": "cpu.reg[0]"})")}},
         "runtime_imm 0x110028: 'cpu.reg[0]' is not an exported runtime variable", {}, {}},
        {"runtime_imm unknown name", {{"a.json", cfg(R"(, "runtime_imm": {"$size_site": "width"})")}},
         "runtime_imm 0x110028: 'width' is not an exported runtime variable", {}, {}},
        {"runtime_imm not a string", {{"a.json", cfg(R"(, "runtime_imm": {"$size_site": 3})")}},
         "runtime_imm 0x110028: '' is not an exported runtime variable", {}, {}},
    };
    for (auto &c : cases) {
        Folders f = folders(c.configs);
        std::string err = translate(f);
        // The temporary folder is known only now, so $CFG cannot be filled in when the table is
        // built.
        std::string want = astr_replace(c.error.c_str(), "$CFG", f.config.c_str());
        arena_reset();
        if (want.empty()) {
            EXPECT_EQ(err, "") << c.what;
        } else {
            // The expected text may be any part of the message. A failing row ends here, because
            // the checks below are for the funcs.h of a successful run.
            EXPECT_TRUE(has(err, want)) << c.what << ": " << err;
            continue;
        }
        std::string funcs = read_text(f.gen + "/funcs.h");
        // The added newline ties the expected text to the end of a line, while the unwanted parts
        // below may not occur anywhere.
        for (auto &line : c.funcs_has) EXPECT_TRUE(has(funcs, line + "\n")) << c.what << ": " << line;
        for (auto &part : c.funcs_lacks) EXPECT_FALSE(has(funcs, part)) << c.what << ": " << part;
    }
}

// Upper case sorts first, so the fixture is taken and the junk in h2.exe does not matter. With
// h2.exe alone the name is accepted in lower case, and the run stops at the digest before the
// contents are parsed. H2.EXE.BAK and H2EXE do not count as the executable.
TEST(RecompRun, TakesTheFirstH2ExeInByteOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        const char *error;
    } cases[] = {
        {{{"H2.EXE", ""}, {"h2.exe", "not an LE file"}, {"H2.EXE.BAK", "x"}}, ""},
        {{{"h2.exe", "not an LE file"}, {"H2.EXE.BAK", "x"}}, "is not a supported version"},
        {{{"H2.EXE.BAK", "x"}, {"H2EXE", "x"}}, "no H2.EXE in "},
    };
    for (auto &c : cases) {
        Folders f = folders({{"a.json", cfg()}}, c.files);
        std::string err = translate(f);
        if (!*c.error) EXPECT_EQ(err, "");
        else EXPECT_TRUE(has(err, c.error)) << err;
    }
}

// A gen folder that cannot be written stops with the system's reason.
TEST(RecompRun, AnUnwritableGenFolderNamesTheReason) {
    Folders f = folders({{"a.json", cfg()}});
    // A regular file at the gen path makes opening funcs.h below it fail with "Not a directory".
    write_text(f.gen, "a file where the gen folder goes");
    EXPECT_EQ(translate(f), "cannot write " + f.gen + "/funcs.h: Not a directory");
}

TEST(RecompRun, FixesRelocationsAndResumePointsReachTheImage) {
    // The end 1179656 is 0x120008, so the relocated range is 8 bytes long. Scale 2 doubles that to
    // the 0x10 bytes expected for the object at 0x400000.
    Folders f = folders({{"a.json", cfg(R"(, "relocate": [{"start": "$table", "end": 1179656, "scale": 2,
        "new_base": "0x400000"}], "fixes": [{"addr": "0x110020", "old": "01000000", "new": "2a000000"}],
        "setjmp": "$setjmp_fn", "noreturn": ["$quit"], "mouse_xy": "0x120008",
        "user_data": {"dir": "h2", "save": "SAVE"}, "patches": "patches/h2"})")}});
    ASSERT_EQ(translate(f), "");
    std::string bin = read_text(f.gen + "/image.bin");
    // image.bin starts with the code object, so offset 0x20 is address 0x110020. The length 4 is
    // given explicitly because the expected bytes contain zeros.
    EXPECT_EQ(bin.substr(0x20, 4), std::string("\x2a\0\0\0", 4));  // helper's mov eax, 1 now loads 42
    std::string image = read_text(f.gen + "/image.c");
    EXPECT_TRUE(has(image, "\n    { 0x400000u, 0x10u, ")) << image;
    EXPECT_TRUE(has(image, "0x2043u },\n};"));
    EXPECT_TRUE(has(image, ".object_count = 3,"));
    // The list ends with a 0 that resume_count does not include.
    EXPECT_TRUE(has(image, "resume_points[] = { 0x110010u, 0 };"));  // after the call of setjmp_fn
    EXPECT_TRUE(has(image, ".resume_count = 1,"));
    EXPECT_TRUE(has(image, ".mouse_xy = 0x120008u,"));
    EXPECT_TRUE(has(image, ".user_dir = \"h2\",\n    .save_dir = \"SAVE\","));
    EXPECT_TRUE(has(image, ".sha256 = \"" + digest_of(h2_bytes()) + "\""));
    // The relocated copy of table's second entry moved 0x400000 + 4 when the
    // code that reads it was retargeted: the code bytes now name the new place.
    uint32_t operand;
    // The address is stored as four little-endian bytes from offset 2 of the first instruction.
    // memcpy reads them without needing alignment. The reference keeps its offset of 4 although
    // the scale is 2; only the size of the range is scaled.
    memcpy(&operand, bin.data() + 2, 4);
    EXPECT_EQ(operand, 0x400004u);
    // The configuration names a patch folder but no patch address, so the second variable is
    // written empty.
    EXPECT_TRUE(has(read_text(f.gen + "/files.mk"), "PATCH_DIR := patches/h2\nPATCH_ADDR := \n"));
}

namespace {

// Builds a minimal driver image: a seven-character signature, the entry offset as a little-endian
// word at 0x34, and two more words at 0x10A. size must be above 0x10D to hold those words. An
// entry at or past size describes a broken driver.
std::string driver(uint16_t entry, size_t size = 0x180, const char *sig = "AIL3MDI") {
    std::string d(size, '\0');
    memcpy(&d[0], sig, 7);
    d[0x34] = (char)(entry & 0xff);
    d[0x35] = (char)(entry >> 8);
    d[0x10A] = 0x40;  // a further entry at 0x140
    d[0x10B] = 0x01;
    d[0x10C] = 0x00;  // one below 0x130: not an entry
    d[0x10D] = 0x01;
    // The code is written only when the image reaches past offset 0x140. The 293-byte driver of
    // the test below gets none, while one of 0x150 bytes does.
    if (size > 0x141) {
        memcpy(&d[0x130], "\xb8\x01\x00\xc3", 4);  // mov ax, 1; ret
        d[0x140] = (char)0xc3;
    }
    return d;
}

}  // namespace

// A driver that cannot be used is left out and does not stop the translation. Of the seven names,
// one has no file, one lacks the signature, SHORT.MDI ends at 0x125 before its entry 0x130, and
// FAR.MDI has its entry at 0x180, exactly its size. ADLIB-G.MDI and ADLIBG.MDI both reduce to
// adlibg, and the first one listed wins.
TEST(RecompRun, MusicDriversAndTheirFaults) {
    Folders f = folders({{"a.json", cfg(R"(, "music_drivers": ["MISSING.MDI", "TEXT.MDI", "SHORT.MDI",
        "ADLIB-G.MDI", "ADLIBG.MDI", "FAR.MDI", "SB16.DIG"])")}},
                        {{"H2.EXE", ""},
                         {"drivers/text.mdi", "just text, long enough? " + std::string(300, 'x')},
                         {"drivers/SHORT.MDI", driver(0x130, 293)},
                         {"drivers/ADLIB-G.MDI", driver(0x130)},
                         {"drivers/ADLIBG.MDI", driver(0x130)},
                         {"drivers/FAR.MDI", driver(0x180)},
                         {"drivers/SB16.DIG", driver(0x140, 0x150, "AIL3DIG")}});
    mkdir(f.gen.c_str(), 0777);
    // None of this run's drivers is called old, so this file would keep its contents unless the
    // translator deals with leftovers itself.
    write_text(f.gen + "/drv_old.c", "left from another configuration");
    ASSERT_EQ(translate(f), "");
    EXPECT_FALSE(has(read_text(f.gen + "/drv_old.c"), "left"));
    std::string drivers = read_text(f.gen + "/drivers.c");
    // The table follows the order of the configuration and ends with a 0, which driver_count does
    // not include.
    EXPECT_TRUE(has(drivers, "\n    &drv_adlibg,\n    &drv_sb16,\n    0,\n};")) << drivers;
    std::string adlib = read_text(f.gen + "/drv_adlibg.c");
    EXPECT_TRUE(has(adlib, "/* ADLIB-G.MDI, generated"));
    EXPECT_TRUE(has(adlib, "case 0x130: d_adlibg_0130(); return;"));
    // 0x130 comes from the header word at 0x34 and 0x140 from the word at 0x10A. The word at 0x10C
    // holds 0x100 and must not become a case.
    EXPECT_TRUE(has(adlib, "case 0x140: d_adlibg_0140(); return;"));
    EXPECT_FALSE(has(adlib, "case 0x100:"));
    // 384 is the default image size 0x180.
    EXPECT_TRUE(has(adlib, "{ \"ADLIB-G.MDI\", d_adlibg_image, 384, 0x130, d_adlibg_dispatch };"));
    EXPECT_TRUE(has(read_text(f.gen + "/image.c"), ".driver_count = 2,"));
    EXPECT_TRUE(has(read_text(f.gen + "/files.mk"), " drv_adlibg.c drv_sb16.c drivers.c functable.c image.c\n"));
}

// --- the translate child, as the program starts it ---

namespace {

// A resource folder of its own: the executable with tcc/config beside it.
std::string resource_folder(const std::string &config_text) {
    std::string res = test_tmpdir("res");
    std::string out;
    EXPECT_EQ(run_command("cp '" + binary_path("kilnbrook-tcc") + "' '" + res + "/' && mkdir -p '" + res + "/tcc/config'",
                          &out), 0) << out;
    if (!config_text.empty()) write_text(res + "/tcc/config/game.json", expand(config_text));
    return res;
}

// Splits at newlines. The last newline starts no further line, a last line without one is kept,
// and blank lines in between count: "a", a blank line and "b" give three entries.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

}  // namespace

// Runs the program twice on the same input: the first run is checked for its messages and for
// output that compiles, the second for which files it touches.
TEST(TranslateChild, WritesAGenFolderTinyccCompiles) {
    // The driver folder is in upper case here and in lower case in the test above; both are found.
    Folders f = folders({}, {{"H2.EXE", ""}, {"DRIVERS/ADLIB.MDI", driver(0x130)}});
    std::string res = resource_folder(cfg(R"(, "relocate": [{"start": "$table", "end": 1179656, "scale": 1,
        "new_base": 4194304, "split": true}], "music_drivers": ["ADLIB.MDI", "NONE.MDI"])"));
    std::string cmd = "'" + res + "/kilnbrook-tcc' --translate '" + f.game + "' '" + f.gen + "'";
    std::string out;
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    std::vector<std::string> lines = lines_of(out);
    // Six lines leave no room for one about NONE.MDI, which the configuration lists but the game
    // folder lacks.
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], f.game + "/H2.EXE: matched game.json");
    // The start and end are echoed as the configuration spells them, one in hexadecimal and one in
    // decimal, while the new base is printed in hexadecimal although it was given as 4194304.
    EXPECT_EQ(lines[1], "relocated 0x120000-1179656 to 0x400000 (2 pieces, 1 references, x1)");
    EXPECT_EQ(lines[2], "analysis: 15 instructions, 5 functions, 0 jump tables (3 warnings)");
    // Each substr length equals that of the expected text, so the figures that follow are left
    // open.
    EXPECT_EQ(lines[3].substr(0, 30), "flag liveness converged after ");
    EXPECT_EQ(lines[4].substr(0, 47), "driver ADLIB.MDI: 3 instructions, 2 functions, ");
    EXPECT_EQ(lines[5].substr(0, 30), "wrote 1 C files, 5 functions, ");
    EXPECT_TRUE(has(lines[5], " unsupported instruction sites, ")) << lines[5];
    EXPECT_EQ(lines[5].back(), 's');

    // Every generated file compiles with TinyCC and gcc against the resource folder's headers.
    std::string files = read_text(f.gen + "/files.mk");
    size_t at = files.find("GEN_FILES := ");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "GEN_FILES := ". The value runs to the end of that line.
    std::string list = files.substr(at + 13, files.find('\n', at) - at - 13);
    EXPECT_EQ(list, "code_000.c drv_adlib.c drivers.c functable.c image.c");
    for (size_t p = 0; p < list.size();) {
        size_t q = list.find(' ', p);
        if (q == std::string::npos) q = list.size();
        std::string name = list.substr(p, q - p);
        std::string inc = " -I'" + binary_path("tcc/runtime") + "' -I'" + f.gen + "' '" + f.gen + "/" + name + "'";
        // -nostdinc keeps the system's headers out, so the generated code has to manage with the
        // folders named here. This compile defines KLB_IMAGE_FILE and the gcc one does not, so
        // both settings are covered.
        EXPECT_EQ(run_command("tcc -nostdinc -nostdlib -I'" + binary_path("tcc/include") + "' -DKLB_IMAGE_FILE=1 -c" +
                                  inc + " -o '" + f.gen + "/" + name + ".o'", &out), 0)
            << name << "\n" << out;
        EXPECT_EQ(run_command("gcc -fsyntax-only" + inc, &out), 0) << name << "\n" << out;
        p = q + 1;
    }

    // A second run rewrites only the files written every time.
    struct utimbuf past = {1000000000, 1000000000};
    for (const char *name : {"code_000.c", "drv_adlib.c", "image.c", "files.mk"})
        ASSERT_EQ(utime((f.gen + "/" + name).c_str(), &past), 0);
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    // Files whose contents would come out the same keep their old time, so a build does not
    // compile them again.
    for (const char *name : {"code_000.c", "drv_adlib.c", "image.c"}) EXPECT_EQ(mtime_of(f.gen + "/" + name), 1000000000);
    EXPECT_NE(mtime_of(f.gen + "/files.mk"), 1000000000);
}

// The upper-case digest does not match, so the program has to exit with status 1 and print the
// error alone, with no progress lines before it. The folder in the message shows that the
// configurations were looked for beside the copied executable.
TEST(TranslateChild, NoMatchingConfigurationIsOneErrorLine) {
    Folders f = folders({});
    std::string res = resource_folder("{\"sha256\": \"$SHAUP\", \"delta\": 0}");
    std::string out;
    EXPECT_EQ(run_command("'" + res + "/kilnbrook-tcc' --translate '" + f.game + "' '" + f.gen + "'", &out), 1);
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0], "error: H2.EXE (sha256 " + digest_of(h2_bytes()) +
                            ") is not a supported version: this build has no version configuration for it in " +
                            res + "/tcc/config; their format is described in README.md under \"Version "
                            "configurations\"");
}
