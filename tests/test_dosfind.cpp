/*
 * Checks the DOS file search twice over: match83 on its own, then INT 21h functions 4Eh and 4Fh
 * against a small folder tree on the host. find() places the path at 2000:0000 and raises the
 * interrupt, and the answer comes back in the carry flag, in AX and in the disk transfer area
 * (DTA). The DTA address is state kept between calls, so a test calls set_dta() before it
 * searches, and dta_name() and list() read the result from that memory.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/dos.h"
#include "runtime/dospath.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

TEST(Match83, Patterns) {
    struct Case { const char *pattern, *name; int want; } cases[] = {
        {"*.*", "README.TXT", 1},       {"*.*", "SAVE", 1},
        {"*.*", "longfilename.txt", 0}, {"*.*", ".hidden", 0},
        {"*", "README.TXT", 1},         {"*", "SAVE", 1},
        {"GAME??", "GAME01", 1},        {"GAME??", "GAME1", 1},
        {"GAME??", "GAME01.SAV", 0},    {"GAME??.SAV", "GAME01.SAV", 1},
        {"game??.sav", "Game01.Sav", 1}, {"SAVE", "SAVE", 1},
        {"SAVE", "SAVE.BAK", 0},        {"*.WLD", "MAP01.WLD", 1},
        {"*.WLD", "MAP01.SWD", 0},      {"M*.W*", "MAP01.WLD", 1},
        {"", "A", 0},                   {"ABCDEFGHIJ", "ABCDEFGH", 1},  // pattern base cut at 8
    };
    for (auto &c : cases) EXPECT_EQ(match83(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

class Find : public testing::Test {
protected:
    std::string root;
    void SetUp() override {
        test_guest_memory();
        root = test_tmpdir("find");
        mkdir((root + "/SAVE").c_str(), 0755);
        write_text(root + "/SAVE/game01.sav", "12345");
        write_text(root + "/SAVE/GAME02.SAV", "1");
        mkdir((root + "/SAVE/OLD").c_str(), 0755);
        write_text(root + "/ROOT.TXT", "");
        // root is a fixture member so that the characters game_dir points to live as long as the
        // test.
        game_dir = root.c_str();
        // The current directory is global, and one test changes it to SAVE.
        dos_cwd[0] = 0;
        dos_init(0, nullptr);
    }
    // DS 2000h with EDX left at 0 addresses linear 20000h, where the path is copied. Function 4Fh
    // takes its search from the DTA, so its callers leave the path empty.
    HleRegs find(uint32_t ah, const char *path = "", uint32_t attr = 0) {
        HleRegs r = {};
        r.real_mode = 1;
        r.eax = ah << 8;
        r.ecx = attr;
        r.ds = 0x2000;
        strcpy((char *)guest_ptr(0x20000), path);
        dos_int21(&r);
        return r;
    }
    // Function 1Ah takes the address as DS:DX, so 40100h is passed as 4010h:0000h.
    void set_dta(uint32_t lin) {
        HleRegs r = {};
        r.real_mode = 1;
        r.eax = 0x1A00;
        r.ds = (uint16_t)(lin >> 4);
        r.edx = lin & 15;
        dos_int21(&r);
    }
    std::string dta_name(uint32_t lin = 0x30000) { return (const char *)guest_ptr(lin + 0x1E); }
    // Function 4Eh starts the search and 4Fh continues it until carry is set. The names are sorted
    // because the host returns directory entries in no fixed order.
    std::vector<std::string> list(const char *path, uint32_t attr = 0) {
        std::vector<std::string> names;
        for (HleRegs r = find(0x4E, path, attr); !r.cf; r = find(0x4F)) names.push_back(dta_name());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Find, ListsFoldersOnlyWhenAsked) {
    set_dta(0x30000);
    EXPECT_EQ(list("SAVE\\*.*"), (std::vector<std::string>{"GAME01.SAV", "GAME02.SAV"}));
    EXPECT_EQ(list("SAVE\\*.*", 0x10), (std::vector<std::string>{"GAME01.SAV", "GAME02.SAV", "OLD"}));
    HleRegs r = find(0x4E, "SAVE\\GAME01.SAV");
    ASSERT_EQ(r.cf, 0u);
    uint8_t *dta = guest_ptr(0x30000);
    EXPECT_EQ(dta[0x15], 0x20);
    uint32_t size;
    memcpy(&size, dta + 0x1A, 4);
    EXPECT_EQ(size, 5u);
    // Comparing all 13 bytes also checks the zeros after the ten characters of the name.
    EXPECT_EQ(std::string((char *)dta + 0x1E, 13), std::string("GAME01.SAV\0\0\0", 13));
    r = find(0x4E, "SAVE\\OLD", 0x10);
    EXPECT_EQ(dta[0x15], 0x10);
}

TEST_F(Find, EndOfListAndErrors) {
    set_dta(0x30000);
    EXPECT_EQ(find(0x4E, "SAVE\\GAME01.SAV").cf, 0u);
    // The second round checks that a finished search keeps answering 12h.
    for (int i = 0; i < 2; i++) {
        HleRegs r = find(0x4F);
        EXPECT_EQ(r.cf, 1u);
        EXPECT_EQ(r.eax & 0xFFFF, 0x12u);
    }
    // A missing folder gives error 3, while an existing folder without a match gives 12h.
    HleRegs r = find(0x4E, "NOPE\\*.*");
    EXPECT_EQ(r.eax & 0xFFFF, 3u);
    r = find(0x4E, "SAVE\\*.XYZ");
    EXPECT_EQ(r.eax & 0xFFFF, 0x12u);
}

TEST_F(Find, RootAndCurrentDirectory) {
    set_dta(0x30000);
    HleRegs r = {};
    r.real_mode = 1;
    r.eax = 0x3B00;
    r.ds = 0x2000;
    strcpy((char *)guest_ptr(0x20000), "SAVE");
    dos_int21(&r);
    ASSERT_EQ(r.cf, 0u);
    EXPECT_EQ(list("GAME*.*"), (std::vector<std::string>{"GAME01.SAV", "GAME02.SAV"}));
    EXPECT_EQ(list("\\*.TXT"), (std::vector<std::string>{"ROOT.TXT"}));
    EXPECT_EQ(list("C:\\*.TXT"), (std::vector<std::string>{"ROOT.TXT"}));
    // A drive letter without a backslash stays relative to the current directory, here SAVE.
    EXPECT_EQ(list("C:GAME01.*"), (std::vector<std::string>{"GAME01.SAV"}));
}

TEST_F(Find, SearchesAreKeyedByTheirDta) {
    set_dta(0x30000);
    ASSERT_EQ(find(0x4E, "SAVE\\*.SAV").cf, 0u);
    std::string first = dta_name(0x30000);
    set_dta(0x31000);
    ASSERT_EQ(find(0x4E, "*.TXT").cf, 0u);
    EXPECT_EQ(dta_name(0x31000), "ROOT.TXT");
    set_dta(0x30000);
    ASSERT_EQ(find(0x4F).cf, 0u);  // the first search goes on
    EXPECT_NE(dta_name(0x30000), first);
    // Eight abandoned searches fill the slots; a ninth takes over slot 0.
    dos_init(0, nullptr);
    for (uint32_t i = 0; i < 9; i++) {
        set_dta(0x40000 + i * 0x100);
        ASSERT_EQ(find(0x4E, "SAVE\\*.SAV").cf, 0u) << i;
    }
    set_dta(0x40000);
    EXPECT_EQ(find(0x4F).cf, 1u);  // its slot now belongs to the ninth
    set_dta(0x40100);
    EXPECT_EQ(find(0x4F).cf, 0u);
    set_dta(0x40800);
    EXPECT_EQ(find(0x4F).cf, 0u);
    // dos_count includes the folder OLD beside the two files.
    EXPECT_EQ(dos_count("SAVE", "*.*"), 3u);
    EXPECT_EQ(dos_count("NOPE", "*.*"), 0u);
}
