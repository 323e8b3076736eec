// Map files, short names, the single-map import and the cartridge import,
// on small built maps and cartridge images.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "frontend/dsmaps.h"
#include "tests/cartridge.h"
#include "tests/testutil.h"

// Offset of block n in a map file. The blocks follow the data header, which ends at 2352, and each
// has a 16-byte header and one byte per cell. In a 3x2 map a block takes 22 bytes, so block 5
// starts at 2352 + 110 = 2462.
static size_t block_at(int n, unsigned w, unsigned h) { return 2352 + (size_t)n * (16 + w * h); }

// Sorted, because readdir gives no fixed order. A folder that does not exist gives an empty list
// just like an empty one, so tests that need the difference use exists().
static std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        for (struct dirent *e; (e = readdir(d));)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat does not follow links, so a dangling symbolic link counts as existing too.
static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- the map check ------------------------------------------------------

TEST(CheckMap, EachRuleGivesItsReason) {
    // Width and height differ, so a check that swapped them would fail.
    const unsigned W = 3, H = 2;
    const std::string good = make_map("Insel", W, H, 2, 7);
    // Each row damages a copy of the good map in one place. The expected size is given for refused
    // maps too: it is read as soon as the file holds the whole data header, whatever is wrong
    // elsewhere, and is 0 by 0 for a shorter file.
    struct Case {
        const char *what;
        std::function<void(std::string &)> change;
        const char *reason;  // nullptr: usable
        unsigned w, h;
    } cases[] = {
        {"a good map", [](std::string &) {}, nullptr, W, H},
        {"nine bytes", [](std::string &m) { m.resize(9); }, "no WORLD_V1.0 signature", 0, 0},
        {"another signature", [](std::string &m) { m[9] = '1'; }, "no WORLD_V1.0 signature", W, H},
        {"one byte short of the data header", [](std::string &m) { m.resize(2351); }, "cut short", 0, 0},
        {"another data header tag",
         [](std::string &m) { put16(m, 2342, 10000); }, "no map data header", W, H},
        {"width 0", [](std::string &m) { put16(m, 2348, 0); }, "no map data header", 0, H},
        {"height 0", [](std::string &m) { put16(m, 2350, 0); }, "no map data header", W, 0},
        {"nothing after the data header", [](std::string &m) { m.resize(2352); }, "block 0 missing", W, H},
        {"cut inside block 5's header",
         [&](std::string &m) { m.resize(block_at(5, W, H) + 15); }, "block 5 missing", W, H},
        {"block 3 tagged as a data header",
         [&](std::string &m) { put16(m, block_at(3, W, H), 10001); }, "block 3 does not fit the map", W, H},
        {"block 13 one cell wider",
         [&](std::string &m) { put16(m, block_at(13, W, H) + 6, W + 1); },
         "block 13 does not fit the map", W, H},
        {"block 7 one cell lower",
         [&](std::string &m) { put16(m, block_at(7, W, H) + 8, H - 1); },
         "block 7 does not fit the map", W, H},
        {"block 0 counting one cell more",
         [&](std::string &m) { put32(m, block_at(0, W, H) + 12, W * H + 1); },
         "block 0 does not fit the map", W, H},
        {"blocks ending at the end of the file",
         [](std::string &m) { m.pop_back(); }, "cut short after the blocks", W, H},
    };
    for (const Case &c : cases) {
        std::string m = good;
        c.change(m);
        // 99 is no expected size, so it shows when check_map leaves an output unset.
        unsigned w = 99, h = 99;
        char reason[MAP_REASON_SIZE];
        const char *r = check_map((const uint8_t *)m.data(), m.size(), &w, &h, reason);
        EXPECT_STREQ(r, c.reason) << c.what;
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

// ---- short names ----------------------------------------------------------

TEST(ShortName, RuleAndExamples) {
    struct Case {
        const char *file;
        std::vector<std::string> taken;
        const char *name;
    } cases[] = {
        {"Grosse Insel.swd", {}, "GROSSNSL.SWD"},
        {"map.swd", {}, "MAP.SWD"},
        {"map.swd", {"MAP.SWD"}, "MAP1.SWD"},
        {"map.swd", {"MAP1.SWD", "MAP.SWD"}, "MAP2.SWD"},
        {"map.swd", {"map.swd"}, "MAP.SWD"},  // taken names compare exactly
        {"BCDFGHJK.swd", {"BCDFGHJK.SWD"}, "BCDFGHJ1.SWD"},
        {"BCDFGHJK.swd",
         {"BCDFGHJK.SWD", "BCDFGHJ1.SWD", "BCDFGHJ2.SWD", "BCDFGHJ3.SWD", "BCDFGHJ4.SWD", "BCDFGHJ5.SWD",
          "BCDFGHJ6.SWD", "BCDFGHJ7.SWD", "BCDFGHJ8.SWD", "BCDFGHJ9.SWD"},
         "BCDFGH10.SWD"},
        {"!!! ().swd", {}, "MAP.SWD"},
        {".swd", {}, "SWD.SWD"},                  // a dot only at the start is no extension
        {"a.b.c.wld", {}, "ABC.SWD"},              // the last dot ends the stem
        {"Abcdfghjkl.swd", {}, "ABCDFGHJ.SWD"},    // no vowel but the first: cut
        {"map_10-b.swd", {}, "MAP_10-B.SWD"},
        {"Stra\xDF" "e.swd", {}, "STRASSE.SWD"},      // Latin-1
        {"Stra\xC3\x9F" "e.swd", {}, "STRASSE.SWD"},  // UTF-8
        {"K\xC3\xBCste.swd", {}, "KSTE.SWD"},        // other letters beyond ASCII are dropped
        {"noext", {}, "NOEXT.SWD"},
    };
    for (const Case &c : cases) {
        // short_name reads the taken names as consecutive rows of MAP_NAME_SIZE characters. A
        // vector of arrays has that layout, so its data can be passed through the cast below.
        std::vector<std::array<char, MAP_NAME_SIZE>> taken(c.taken.size());
        for (size_t i = 0; i < c.taken.size(); i++)
            snprintf(taken[i].data(), MAP_NAME_SIZE, "%s", c.taken[i].c_str());
        char out[MAP_NAME_SIZE];
        short_name(c.file, (const char(*)[MAP_NAME_SIZE])taken.data(), taken.size(), out);
        EXPECT_STREQ(out, c.name) << c.file;
    }
}

// ---- one map file -------------------------------------------------------

// Runs fn in a child that may write files of at most limit bytes.
struct Limited {
    // The limit is in bytes and applies to each file written, not to their sum.
    rlim_t limit;
    std::function<void()> fn;
};
// Has the plain function signature run_forked() takes, so the work to do arrives through the
// pointer. The limit cannot be raised again by an ordinary process, which is why it is set in the
// child and not in the test program.
static void run_limited(void *arg) {
    Limited *l = (Limited *)arg;
    // Without this the signal would end the child at the first write beyond the limit. Ignored, it
    // lets the write fail with an error, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {l->limit, l->limit};
    setrlimit(RLIMIT_FSIZE, &r);
    l->fn();
}

class MapImport : public testing::Test {
protected:
    // Only dir exists at first. Both game and WORLDS below it are missing, so a successful import
    // has to create the two levels.
    std::string dir = test_tmpdir("mapimport"), worlds = dir + "/game/WORLDS";
    char name[256] = "", message[4400] = "";
    // Clears both buffers first, so that text from an earlier call cannot satisfy a check.
    int import(const std::string &path, const std::string &folder) {
        name[0] = message[0] = 0;
        return map_import(path.c_str(), folder.c_str(), name, sizeof name, message, sizeof message);
    }
};

TEST_F(MapImport, StoresUnderFreeShortNames) {
    const std::string map = make_map("Insel", 3, 2, 4, 1);
    write_text(dir + "/Grosse Insel.wld", map);
    ASSERT_EQ(import(dir + "/Grosse Insel.wld", worlds), 0) << message;  // WORLDS is created
    EXPECT_STREQ(name, "GROSSNSL.SWD");
    EXPECT_EQ(read_text(worlds + "/GROSSNSL.SWD"), map);
    // A second import of the same file, and a name taken in lower case.
    write_text(worlds + "/grossns1.swd", "someone's");
    // GROSSNSL.SWD is taken by the first import and number 1 by grossns1.swd, since names in the
    // folder are compared without regard to case. That leaves number 2. A single import picks a
    // new name and does not replace a file.
    ASSERT_EQ(import(dir + "/Grosse Insel.wld", worlds), 0) << message;
    EXPECT_STREQ(name, "GROSSNS2.SWD");
    EXPECT_EQ(read_text(worlds + "/GROSSNS2.SWD"), map);
    EXPECT_EQ(read_text(worlds + "/grossns1.swd"), "someone's");
    // Upper-case names come first because the sort compares bytes.
    EXPECT_EQ(files_in(worlds), (std::vector<std::string>{"GROSSNS2.SWD", "GROSSNSL.SWD", "grossns1.swd"}));
}

TEST_F(MapImport, RefusalsAndTheirMessages) {
    write_text(dir + "/empty.swd", "");
    write_text(dir + "/short.swd", make_map("x", 2, 2, 2, 1).substr(0, 100));
    // Sparse files at and just below the size limit.
    for (auto [file, size] : {std::pair{"/big.swd", 64 << 20}, std::pair{"/limit.swd", (64 << 20) - 1}}) {
        // truncate extends the file with zeros that take no disk space. At 64 MiB the file is
        // refused unread. One byte less is read and passes the signature check, then fails because
        // the zeros after it are no data header.
        write_text(dir + file, "WORLD_V1.0");
        ASSERT_EQ(truncate((dir + file).c_str(), size), 0);
    }
    // A regular file in place of the folder makes both creating the folder and writing into it
    // fail, even when the tests run with full rights.
    write_text(dir + "/worlds-file", "a file where the folder should be");
    write_text(dir + "/good.swd", make_map("x", 2, 2, 2, 1));
    auto in = [&](const char *rest) { return dir + rest; };
    struct Case {
        std::string path, folder;
        int result;
        std::string message;
    } cases[] = {
        {in("/none.swd"), worlds, IMPORT_NOT_A_MAP, "cannot open " + in("/none.swd")},
        {in("/empty.swd"), worlds, IMPORT_NOT_A_MAP, "cannot read " + in("/empty.swd")},
        {in("/big.swd"), worlds, IMPORT_NOT_A_MAP, "cannot read " + in("/big.swd")},
        {dir, worlds, IMPORT_NOT_A_MAP, "cannot read " + dir},
        {in("/short.swd"), worlds, IMPORT_NOT_A_MAP, in("/short.swd is not a map of the game: cut short")},
        {in("/limit.swd"), worlds, IMPORT_NOT_A_MAP, in("/limit.swd is not a map of the game: no map data header")},
        {in("/good.swd"), in("/worlds-file"), IMPORT_WRITE_FAILED, "cannot write " + in("/worlds-file/GOOD.SWD")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(import(c.path, c.folder), c.result) << c.path;
        EXPECT_EQ(message, c.message);
    }
    // None of the refused files left anything in the folder.
    EXPECT_EQ(files_in(worlds), std::vector<std::string>{});
}

// A failed write leaves neither a part of the map nor a temporary file, and
// a path that does not fit is refused instead of cut to another name.
TEST_F(MapImport, FailedWritesLeaveNothing) {
    const std::string map = make_map("x", 4, 4, 2, 1);
    write_text(dir + "/map.swd", map);
    mkdir((dir + "/game").c_str(), 0755);
    mkdir(worlds.c_str(), 0755);
    // A map is larger than its 2352 bytes of headers, so a limit of 1000 stops the write partway.
    // The child prints the result because its variables are lost when it ends.
    Limited limited{1000, [&] { printf("%d %s\n", import(dir + "/map.swd", worlds), message); }};
    std::string out;
    ASSERT_EQ(run_forked(run_limited, &limited, &out), 0);
    EXPECT_EQ(out, "-3 cannot write " + worlds + "/MAP.SWD\n");
    EXPECT_EQ(files_in(worlds), std::vector<std::string>{});

    // Builds a folder path of exactly 2040 bytes from components of at most 199 characters, below
    // the usual limit of 255 for one name. With the 8 bytes of /MAP.SWD and the terminating zero
    // it needs 2049 bytes, one more than 2048.
    std::string deep = dir;
    while (deep.size() + 200 < 2048 - 8) deep += "/" + std::string(199, 'd');
    deep += "/" + std::string(2048 - 8 - deep.size() - 1, 'e');  // "/MAP.SWD" would need one more byte
    ASSERT_EQ(run_command("mkdir -p '" + deep + "'"), 0);
    EXPECT_EQ(import(dir + "/map.swd", deep), IMPORT_WRITE_FAILED);
    EXPECT_EQ(message, "cannot write " + deep + "/MAP.SWD");
    EXPECT_EQ(files_in(deep), std::vector<std::string>{});
    // One byte shorter, the whole path with its terminating zero takes exactly 2048 bytes and the
    // import succeeds.
    deep.pop_back();
    ASSERT_EQ(run_command("mkdir -p '" + deep + "'"), 0);
    EXPECT_EQ(import(dir + "/map.swd", deep), 0) << message;
    EXPECT_EQ(read_text(deep + "/MAP.SWD"), map);
}

// ---- the cartridge image --------------------------------------------------

static std::string wav(size_t size) {
    // Builds a 16-byte RIFF and WAVE start padded with the letter w. The size has to be at least
    // 16, because the subtraction is unsigned. The length field stays zero, so the import cannot
    // be relying on it.
    std::string w = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    return w + std::string(size - w.size(), 'w');
}

// The cartridge of the tests: maps in both map folders, a map with a short
// name taken before it, a copy differing only in the size words, a broken
// map, maps where none are taken, and the two music pieces.
static CartNode standard_tree(std::vector<CartNode> extra_worlds = {}, std::vector<CartNode> music = {}) {
    // The order matters: Grosse Insel.swd takes GROSSNSL first, so grossensl.swd, which shortens
    // to the same name, becomes GROSSNS1. The first map has other size words than copy.swd, yet
    // the two must count as the same map. readme.txt and the folder sub are passed over without a
    // message.
    std::vector<CartNode> worlds = {
        cart_file("Grosse Insel.swd", make_map("Grosse Insel", 3, 2, 4, 'a', 0, 0)),
        cart_file("broken.swd", "WORLD_V0.9"),
        cart_file("copy.swd", make_map("Grosse Insel", 3, 2, 4, 'a')),
        cart_file("grossensl.swd", make_map("  K\x81ste  ", 2, 2, 2, 'b')),
        cart_file("readme.txt", "not a map"),
        cart_dir("sub", {cart_file("deep.swd", make_map("Tief", 2, 2, 2, 'c'))}),
    };
    // Extra maps go after the standard ones, so they do not change the short names those get.
    for (CartNode &n : extra_worlds) worlds.push_back(n);
    // An empty music list means the two default pieces. A test that wants fewer has to pass a list
    // of its own, and one without any music builds its own tree.
    if (music.empty()) music = {cart_file("menu.wav", wav(2100)), cart_file("game.wav", wav(1000))};
    return cart_dir("", {
        cart_dir("data", {
            cart_dir("worlds", worlds),
            cart_dir("flodder", {cart_file("FLUT.SWD", make_map("Flut", 4, 4, 6, 'f'))}),
            cart_dir("other", {cart_file("stray.swd", make_map("Fremd", 2, 2, 2, 's'))}),
            cart_dir("music", music),
        }),
        cart_file("top.swd", make_map("Oben", 2, 2, 2, 't')),
    });
}

// What one import gave: the return value, which is the number of maps stored or a negative error,
// the error message, and the text printed to standard output.
struct Imported {
    int result;
    std::string message, out;
};

class DsImport : public testing::Test {
protected:
    // The music folder is not passed to the import. It is expected as dsmusic beside the maps'
    // folder, which is why both lie below data. That folder does not exist yet, so a test can tell
    // whether a refused image created anything.
    std::string dir = test_tmpdir("dsmaps"), image = dir + "/hollmars.nds", dest = dir + "/data/dsmaps",
                music = dir + "/data/dsmusic";
    Imported import(const Cartridge &cart) { return import_bytes(cart.bytes); }
    Imported import_bytes(const std::string &bytes) {
        write_text(image, bytes);
        return import_path(image, dest);
    }
    // The report on each map goes to standard output and the reason for a refusal to the message
    // buffer, so both are collected. Capturing starts just before the call and has to be ended by
    // reading the text, or the next capture would fail.
    Imported import_path(const std::string &from, const std::string &to) {
        char message[4400] = "";
        testing::internal::CaptureStdout();
        int r = dsmaps_import(from.c_str(), to.c_str(), message, sizeof message);
        return {r, message, testing::internal::GetCapturedStdout()};
    }
};

TEST_F(DsImport, ImportsTheMapsAndTheMusic) {
    Cartridge cart = cart_build(standard_tree());
    Imported r = import(cart);
    ASSERT_EQ(r.result, 3) << r.message;
    // The maps of flodder are reported before those of worlds, although the tree lists worlds
    // first. Titles lose their surrounding spaces and are printed as UTF-8, so byte 81h becomes a
    // two-byte letter. The original name is added only where it differs from the short one by more
    // than case. Music sizes are rounded down: 2100 bytes give 2 KB and 1000 give 0 KB.
    EXPECT_EQ(r.out,
              "FLUT.SWD     Flut                 4x4, 6 players\n"
              "GROSSNSL.SWD Grosse Insel         3x2, 4 players (was Grosse Insel.swd)\n"
              "skipped worlds/broken.swd: no WORLD_V1.0 signature\n"
              "skipped worlds/copy.swd: the same map as worlds/Grosse Insel.swd\n"
              "GROSSNS1.SWD K\xC3\xBCste                2x2, 2 players (was grossensl.swd)\n"
              "3 maps in " + dest + " (cartridge THE HOLLMARS, AHLP)\n"
              "MENU.WAV     music, 2 KB\n"
              "GAME.WAV     music, 0 KB\n");
    EXPECT_EQ(files_in(dest), (std::vector<std::string>{"FLUT.SWD", "GROSSNS1.SWD", "GROSSNSL.SWD"}));
    // The size words follow the map data; everything else is copied.
    EXPECT_EQ(read_text(dest + "/GROSSNSL.SWD"), make_map("Grosse Insel", 3, 2, 4, 'a'));
    EXPECT_EQ(read_text(dest + "/FLUT.SWD"), make_map("Flut", 4, 4, 6, 'f'));
    EXPECT_EQ(files_in(music), (std::vector<std::string>{"GAME.WAV", "MENU.WAV"}));
    EXPECT_EQ(read_text(music + "/MENU.WAV"), wav(2100));
    EXPECT_EQ(read_text(music + "/GAME.WAV"), wav(1000));

    // Again: the same names, the old files replaced.
    write_text(dest + "/FLUT.SWD", "older");
    // Unlike the import of a single map, names already in the folder do not count as taken here.
    // The overwritten FLUT.SWD shows that files are replaced, and the count of three shows that no
    // numbered copies appear.
    r = import(cart);
    EXPECT_EQ(r.result, 3) << r.message;
    EXPECT_EQ(read_text(dest + "/FLUT.SWD"), make_map("Flut", 4, 4, 6, 'f'));
    EXPECT_EQ(files_in(dest).size(), 3u);
}

// Images the import refuses whole: nothing is written.
TEST_F(DsImport, RefusedImages) {
    const std::string not_readable = ": not a readable DS cartridge image";
    const std::string not_hollmars = ": not a cartridge image of Die Hollmer DS";
    // Wraps a map in the given number of folders beside a usable data/worlds/a.swd. That map would
    // make the import succeed, so a refusal can come only from the depth.
    auto nested = [](int levels) {
        CartNode node = cart_file("x.swd", make_map("x", 2, 2, 2, 'x'));
        for (int i = 0; i < levels; i++) node = cart_dir("d", {node});
        CartNode worlds = cart_dir("worlds", {cart_file("a.swd", make_map("a", 2, 2, 2, 'a'))});
        return cart_dir("", {cart_dir("data", {worlds}), node});
    };
    // Each change either patches the tables of a finished image or replaces the image by another
    // one. The helpers of Cartridge give the offsets of the entries, so the rows do not depend on
    // where the builder placed them.
    struct Case {
        const char *what;
        std::function<void(Cartridge &)> change;
        std::string message;  // after the image path
    } cases[] = {
        {"another title", [](Cartridge &c) { c.bytes[11] = 'Z'; }, not_hollmars},
        {"a shorter title", [](Cartridge &c) { c.bytes[11] = 0; }, not_hollmars},
        {"79 bytes", [](Cartridge &c) { c.bytes.resize(79); }, ": too short for a DS cartridge image"},
        {"a folder that loops back to the root",
         [](Cartridge &c) { c.put16(c.sub_id_at.at("data/worlds/sub"), 0xF000); }, not_readable},
        {"a folder that is its own parent",
         [](Cartridge &c) {
             // A folder id is F000h plus the folder's index, and F000h itself is the root. Here
             // the entry for sub gets the id of worlds, the folder that lists it, so a walk
             // without a check would not end.
             c.put16(c.sub_id_at.at("data/worlds/sub"), 0xF000 + c.dir_index.at("data/worlds"));
         },
         not_readable},
        {"a folder listed twice",
         [](Cartridge &c) { c.put16(c.sub_id_at.at("data/other"), 0xF000 + c.dir_index.at("data/flodder")); },
         not_readable},
        {"a folder id past the table",
         [](Cartridge &c) { c.put16(c.sub_id_at.at("data/worlds/sub"), 0xF0FF); }, not_readable},
        {"a subfolder id past the table's end",
         [](Cartridge &c) { c.set_fnt(c.fnt, c.sub_id_at.at("data/worlds/sub") + 1 - c.fnt); }, not_readable},
        {"a name past the table's end",
         [](Cartridge &c) { c.set_fnt(c.fnt, c.last_name_at + 2 - c.fnt); }, not_readable},
        {"an entry list past the table's end",
         [](Cartridge &c) { c.put32(c.main_entry(""), c.fnt_size); }, not_hollmars},
        {"the name table outside the image",
         [](Cartridge &c) { c.set_fnt((uint32_t)c.bytes.size() - 8, 16); }, not_readable},
        {"the allocation table outside the image",
         [](Cartridge &c) { c.set_fat((uint32_t)c.bytes.size() - 8, 16); }, not_readable},
        {"the allocation table's offset beyond 4 GiB minus its size",
         [](Cartridge &c) { c.set_fat(0xFFFFFFF8, 16); }, not_readable},
        {"no map in the two folders",
         [](Cartridge &c) { c = cart_build(cart_dir("", {cart_dir("data", {cart_dir("other", {
                                 cart_file("a.swd", make_map("a", 2, 2, 2, 'a'))})})})); },
         not_hollmars},
        {"17 levels of folders", [&](Cartridge &c) { c = cart_build(nested(17)); }, not_readable},
        {"a path longer than 255 bytes",
         [](Cartridge &c) { c = cart_build(standard_tree({cart_dir(std::string(120, 'p'), {
                                 cart_dir(std::string(127, 'q'), {cart_file("z.swd", "z")})})})); },
         not_readable},
    };
    // The image is rebuilt for each row because a change would otherwise carry over to the next
    // one.
    for (const Case &c : cases) {
        Cartridge cart = cart_build(standard_tree());
        c.change(cart);
        Imported r = import(cart);
        EXPECT_EQ(r.result, IMPORT_NOT_DS_IMAGE) << c.what;
        EXPECT_EQ(r.message, image + c.message) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // The folders must not even be created, so the whole image has to be checked before the
        // first write.
        EXPECT_FALSE(exists(dest)) << c.what;
        EXPECT_FALSE(exists(music)) << c.what;
    }
    // A file that cannot be opened has a message of its own, with the path at the end instead of
    // the start.
    Imported r = import_path(dir + "/none.nds", dest);
    EXPECT_EQ(r.result, IMPORT_NOT_DS_IMAGE);
    EXPECT_EQ(r.message, "cannot open " + dir + "/none.nds");
    // Sixteen levels are still walked.
    r = import(cart_build(nested(16)));
    EXPECT_EQ(r.result, 1) << r.message;
}

// The newline put in front lets the first line match as well. The text has to end in a newline for
// its last line to be found.
static bool has_line(const std::string &out, const std::string &line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Faults of single maps and of the music are said and skipped.
TEST_F(DsImport, SkippedMapsAndMusic) {
    // Here the import goes on after a fault, so result counts the maps that remain. lines holds
    // only the output lines of interest, in which DEST stands for the maps' folder, and music
    // lists what has to be in the music folder afterwards.
    struct Case {
        const char *what;
        std::function<void(Cartridge &)> change;
        int result;
        std::vector<std::string> lines;
        std::vector<std::string> music;  // files in dsmusic
    } cases[] = {
        {"a map's allocation reversed",
         [](Cartridge &c) {
             // An allocation entry is two 32-bit words, the start and the end of the file in the
             // image. Setting the end to one less than the start would give a huge size in
             // unsigned arithmetic.
             uint32_t at = c.fat_entry("data/flodder/FLUT.SWD");
             c.put32(at + 4, c.get32(at) - 1);
         },
         2, {"skipped flodder/FLUT.SWD: cannot be read"}, {"GAME.WAV", "MENU.WAV"}},
        {"a map's end beyond the image",
         [](Cartridge &c) {
             // The end may be equal to the image size but not above it, so this is the smallest
             // value that has to be refused.
             c.put32(c.fat_entry("data/flodder/FLUT.SWD") + 4, (uint32_t)c.bytes.size() + 1);
         },
         2, {"skipped flodder/FLUT.SWD: cannot be read"}, {"GAME.WAV", "MENU.WAV"}},
        {"file ids past the allocation table",
         [](Cartridge &c) { c.put16(c.main_entry("data/worlds") + 4, 0xFFF0); },
         1, {"skipped worlds/Grosse Insel.swd: not in the allocation table",
             "skipped worlds/grossensl.swd: not in the allocation table",
             "1 maps in DEST (cartridge THE HOLLMARS, AHLP)"},
         {"GAME.WAV", "MENU.WAV"}},
        {"music that is no WAVE",
         [](Cartridge &c) {
             // The length is given because the text contains zero bytes, at which a plain string
             // would stop. The start is a valid RIFF header, so only the type after it tells that
             // this is no WAVE file.
             CartNode avi = cart_file("menu.wav", std::string("RIFF\0\0\0\0AVI LIST", 16));
             c = cart_build(standard_tree({}, {avi, cart_file("game.wav", wav(1000))}));
         },
         3, {"skipped data/music/menu.wav: not a WAV file", "GAME.WAV     music, 0 KB"}, {"GAME.WAV"}},
        {"music of 11 bytes",
         [](Cartridge &c) {
             // The identification takes 12 bytes: RIFF, a length and WAVE. Cut to 11, it must be
             // refused without reading past the end. The upper-case name also shows that the
             // pieces are looked up without regard to case.
             CartNode cut = cart_file("GAME.WAV", std::string("RIFF\0\0\0\0WAVE", 11));
             c = cart_build(standard_tree({}, {cart_file("menu.wav", wav(2100)), cut}));
         },
         3, {"MENU.WAV     music, 2 KB", "skipped data/music/game.wav: not a WAV file"}, {"MENU.WAV"}},
        {"music past the allocation table",
         [](Cartridge &c) { c.set_fat(c.fat, 8 * c.file_id.at("data/music/game.wav")); },
         3, {"MENU.WAV     music, 2 KB", "skipped data/music/game.wav: not in the allocation table"},
         {"MENU.WAV"}},
        {"one music piece only",
         [](Cartridge &c) { c = cart_build(standard_tree({}, {cart_file("menu.wav", wav(2100))})); },
         3, {"no music in this cartridge image"}, {}},
        {"only bad maps",
         [](Cartridge &c) { c = cart_build(cart_dir("", {cart_dir("data", {cart_dir("worlds", {
                                 cart_file("a.swd", "WORLD_V1.0")})})})); },
         0, {"skipped worlds/a.swd: cut short", "0 maps in DEST (cartridge THE HOLLMARS, AHLP)",
             "no music in this cartridge image"}, {}},
        {"an empty map file",
         [](Cartridge &c) { c = cart_build(standard_tree({cart_file("zero.swd", "")})); },
         3, {"skipped worlds/zero.swd: no WORLD_V1.0 signature"}, {"GAME.WAV", "MENU.WAV"}},
        {"control bytes in a name and a title, and a game code",
         [](Cartridge &c) {
             // Names and titles from an image could otherwise send control sequences to the
             // terminal. Each control character is printed as one question mark, and so is the
             // two-byte sequence C2h 9Bh. The short name keeps only the letters and digits, which
             // gives E0XVIL. The literals are split so that the c is not read as another hex
             // digit.
             c = cart_build(cart_dir("", {cart_dir("data", {cart_dir("worlds", {
                     cart_file("e\x1b]0;x\x07vil\xC2\x9B.swd", make_map("T\x1b[2J\x7f", 2, 2, 2, 'e'))})})}),
                            "THE HOLLMARS", "\x1b" "c\n");
         },
         1, {"E0XVIL.SWD   T?[2J?" + std::string(15, ' ') + "2x2, 2 players (was e?]0;x?vil?.swd)",
             "1 maps in DEST (cartridge THE HOLLMARS, ?c?)"}, {}},
    };
    for (const Case &c : cases) {
        // Files of the row before would spoil the counts below.
        run_command("rm -rf '" + dir + "/data'");
        Cartridge cart = cart_build(standard_tree());
        c.change(cart);
        Imported r = import(cart);
        EXPECT_EQ(r.result, c.result) << c.what << ": " << r.message;
        for (std::string line : c.lines) {
            if (size_t at = line.find("DEST"); at != std::string::npos) line.replace(at, 4, dest);
            EXPECT_TRUE(has_line(r.out, line)) << c.what << ": " << line << "\n" << r.out;
        }
        EXPECT_EQ(files_in(music), c.music) << c.what;
        // The return value has to agree with the number of files really stored.
        EXPECT_EQ((int)files_in(dest).size(), c.result) << c.what;
        // The cast makes the bytes of UTF-8 letters count as 80h and above. As plain char they can
        // be negative and would fail the comparison.
        for (char ch : r.out) EXPECT_TRUE((uint8_t)ch >= 0x20 || ch == '\n') << c.what << ": " << r.out;
    }
}

// A write that fails midway stops the import: the maps written before stay,
// the failed one leaves neither a part nor a temporary file, and a map of
// that name from an earlier import stays as it was.
TEST_F(DsImport, FailedWriteStopsTheImport) {
    // An 8x8 map has blocks 0 to 13 of 80 bytes each, so it takes at least 2352 + 1120 = 3472
    // bytes and exceeds the limit of 3000, while the smaller maps stay below it. Added last, it
    // fails after they are written.
    CartNode big = cart_file("zz.swd", make_map("Gross", 8, 8, 8, 'z'));
    write_text(image, cart_build(standard_tree({big})).bytes);
    ASSERT_EQ(run_command("mkdir -p '" + dest + "'"), 0);
    // An earlier version under the final name. It survives only if the new map is written
    // elsewhere first and takes the name once it is complete.
    write_text(dest + "/ZZ.SWD", "older");
    Limited limited{3000, [&] {
                        char message[4400] = "";
                        int r = dsmaps_import(image.c_str(), dest.c_str(), message, sizeof message);
                        printf("result %d %s\n", r, message);
                    }};
    std::string out;
    ASSERT_EQ(run_forked(run_limited, &limited, &out), 0);
    EXPECT_TRUE(has_line(out, "result -3 cannot write " + dest + "/ZZ.SWD")) << out;
    std::string line = "GROSSNS1.SWD K\xC3\xBCste                2x2, 2 players (was grossensl.swd)";
    EXPECT_TRUE(has_line(out, line)) << out;
    // The summary line is left out when the import stops, so a partial result is not reported as
    // finished.
    EXPECT_EQ(out.find(" maps in "), std::string::npos) << out;
    EXPECT_EQ(files_in(dest),
              (std::vector<std::string>{"FLUT.SWD", "GROSSNS1.SWD", "GROSSNSL.SWD", "ZZ.SWD"}));
    EXPECT_EQ(read_text(dest + "/ZZ.SWD"), "older");
    // Music comes after the maps and is not started once a map has failed.
    EXPECT_FALSE(exists(music));
}

// A folder of the given length below the test's folder.
static std::string folder_of_length(const std::string &base, size_t length) {
    // Adds components of 199 characters until the last one can fill the rest, because a single
    // name may not have more than 255 bytes. The length has to exceed that of base by at least
    // two, for the slash and one character. The folder is not created here.
    std::string path = base;
    while (path.size() + 200 < length) path += "/" + std::string(199, 'd');
    return path + "/" + std::string(length - path.size() - 1, 'e');
}

// Cut to their buffers these paths would name other files.
TEST_F(DsImport, PathsThatDoNotFitAreRefused) {
    write_text(image, cart_build(standard_tree()).bytes);
    std::string deep = folder_of_length(dir, 1391);  // "/FLUT.SWD" makes 1400 bytes, one too many
    Imported r = import_path(image, deep);
    // The first map already does not fit, so the import ends with an error before it prints or
    // stores anything.
    EXPECT_EQ(r.result, IMPORT_WRITE_FAILED);
    EXPECT_EQ(r.message, "cannot write " + deep + "/FLUT.SWD");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(deep), std::vector<std::string>{});

    // The music folder beside the maps' gets 1300 bytes, one too many.
    std::string parent = folder_of_length(dir, 1292);
    // With /dsmaps the path has 1299 bytes, and the map names added to it stay below the 1400 of
    // the test above. Only the longer /dsmusic goes over its limit.
    r = import_path(image, parent + "/dsmaps");
    // The result counts maps alone, so a failure with the music is printed but does not turn the
    // import into an error.
    EXPECT_EQ(r.result, 3) << r.message;
    EXPECT_NE(r.out.find("\ncannot create " + parent.substr(0, 200)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" music, "), std::string::npos) << r.out;
    EXPECT_EQ(files_in(parent), std::vector<std::string>{"dsmaps"});
}

// Finds the part anywhere in the text. It serves for log lines, where has_line() would fail
// because other text may come before the message.
static bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(DsMapsCommand, ImportsIntoTheDataFolder) {
    // Runs the built program instead of calling the function, to check the options, the exit
    // status and the log.
    std::string dir = test_tmpdir("dscmd"), prog = binary_path("kilnbrook-tcc"), out;
    write_text(dir + "/h.nds", cart_build(standard_tree()).bytes);
    // With --install too, only the cartridge is imported.
    std::string data = " --user-dir " + dir + "/data";
    // The folder given to --install does not exist. Exit status 0 and the missing data/game below
    // show that the option is ignored beside --ds-maps.
    std::string cmd = prog + data + " --ds-maps " + dir + "/h.nds --install " + dir + "/none";
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    std::string summary = "3 maps in " + dir + "/data/dsmaps (cartridge THE HOLLMARS, AHLP)";
    EXPECT_TRUE(has_line(out, summary)) << out;
    EXPECT_TRUE(has_line(out, "GAME.WAV     music, 0 KB")) << out;
    EXPECT_EQ(files_in(dir + "/data/dsmaps").size(), 3u);
    EXPECT_EQ(files_in(dir + "/data/dsmusic"), (std::vector<std::string>{"GAME.WAV", "MENU.WAV"}));
    EXPECT_FALSE(exists(dir + "/data/game"));
    // The summary printed on the terminal has to appear in the log in the same words.
    EXPECT_TRUE(has(read_text(dir + "/data/kilnbrook.log"), "[info] ds maps: " + summary + "\n"));

    write_text(dir + "/bad.nds", "short");
    // A refused image is fatal for the command: it exits with 1 and prints the import's message
    // unchanged after the [fatal] mark.
    EXPECT_EQ(run_command(prog + " --headless" + data + " --ds-maps " + dir + "/bad.nds", &out), 1);
    EXPECT_TRUE(has(out, "[fatal] " + dir + "/bad.nds: too short for a DS cartridge image\n")) << out;
}
