/*
 * Drives timed command scripts and screenshots through their public functions and checks the
 * visible results. A script line is parsed into a ScriptEntry, script_load reads a file into a
 * stored list, and run_script(time) carries out the entries that are due. Their effects are then
 * read back from the input queue, the wheel counter or a picture file. The screenshot tests submit
 * a small frame with a known palette, write it as PNG and compare pixels. Options, held buttons
 * and environment variables belong to the whole process, so the fixtures set them again before
 * each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/input.h"
#include "devices/platform_sdl.h"
#include "devices/script.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/pngread.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

// Runs in a forked child and reports through the exit status: 0 when write_shot left no file, 1
// when stat finds one.
static void shot_before_any_frame(void *arg) {
    const char *path = (const char *)arg;
    platform_slot_init();
    write_shot(path);
    struct stat st;
    _exit(stat(path, &st) == 0 ? 1 : 0);
}

// Runs first, before any test of this program has submitted a frame.
TEST(ShotFirst, NothingBeforeTheFirstFrame) {
    std::string path = test_tmpdir("shot") + "/none.png";
    EXPECT_EQ(run_forked(shot_before_any_frame, (void *)path.c_str()), 0);
}

// Key arguments are hexadecimal with or without 0x, so "1c" gives 1Ch, while click and wheel
// arguments are decimal. A key command takes one number: the 7 in "3 keyup 148 7" leaves b at 0.
// In "800x600" the x ends the first number, so b stays 0 there too. Text is cut to 63 characters.
TEST(ScriptParse, Lines) {
    struct Case {
        const char *line;
        bool ok;
        double time;
        const char *command;
        int a, b;
        const char *text;
    } cases[] = {
        {"0 key 1c\n", true, 0, "key", 0x1C, 0, ""},
        {"0.5 click 100 200\n", true, 0.5, "click", 100, 200, ""},
        {"1 click 10 10 r\n", true, 1, "click", 10, 10, "r"},
        {"  2.25\tshot start\n", true, 2.25, "shot", 0, 0, "start"},
        {"3 key 0x148", true, 3, "key", 0x148, 0, ""},
        {"3 keyup 148 7", true, 3, "keyup", 0x148, 0, ""},
        {"4 wheel -3\n", true, 4, "wheel", -3, 0, ""},
        {"4 mouse 5\n", true, 4, "mouse", 5, 0, ""},
        {"6 options\n", true, 6, "options", 0, 0, ""},
        {"7 resize 800x600\n", true, 7, "resize", 800, 0, ""},
        // The arguments start after the whole word, not after its 15 kept letters.
        {"1 averyveryverylongword 3 4\n", true, 1, "averyveryverylo", 3, 4, ""},
        {"1 shot 0123456789012345678901234567890123456789012345678901234567890123456789", true, 1,
         "shot", 0, 0, "012345678901234567890123456789012345678901234567890123456789012"},
        {"# 1 key 1c\n", false, 0, "", 0, 0, ""},
        {"key 1c\n", false, 0, "", 0, 0, ""},
        {"5\n", false, 0, "", 0, 0, ""},
        {"\n", false, 0, "", 0, 0, ""},
    };
    for (const Case &c : cases) {
        ScriptEntry e;
        ASSERT_EQ(script_parse_line(c.line, &e), c.ok) << c.line;
        // For a rejected line only the return value is checked, since the contents of e mean
        // nothing then.
        if (!c.ok) continue;
        EXPECT_EQ(e.time, c.time) << c.line;
        EXPECT_STREQ(e.command, c.command) << c.line;
        EXPECT_EQ(e.a, c.a) << c.line;
        EXPECT_EQ(e.b, c.b) << c.line;
        EXPECT_STREQ(e.text, c.text) << c.line;
    }
}

// The queue, the wheel counter and the held buttons outlive a test, so whatever an earlier one
// left would show up in the strings compared here.
class Script : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = test_tmpdir("script");
        input_reset();
        // Taking the wheel total also clears it; the result is dropped on purpose.
        input_take_wheel();
        mouse_buttons = 0;
        opt_headless = true;
        opt_shot_dir = nullptr;
    }
    // The ASSERT leaves only this helper when it fails, not the test that called it.
    void load(const std::string &text) {
        write_text(dir + "/s.txt", text);
        ASSERT_TRUE(script_load((dir + "/s.txt").c_str()));
    }
    // Empties the queue, so each comparison sees just the events sent since the previous call.
    std::vector<InputEvent> events() {
        std::vector<InputEvent> out;
        for (InputEvent ev; input_take_event(&ev);) out.push_back(ev);
        return out;
    }
    // Writes an event as kind, a in hexadecimal, then b and c in decimal. For pointer events that
    // mixes the bases: a click at 100, 200 reads "ptr 64 200 1", with x in hexadecimal and y in
    // decimal.
    static std::string str(const std::vector<InputEvent> &evs) {
        std::string s;
        char b[64];
        for (const InputEvent &e : evs) {
            snprintf(b, sizeof b, "%s %x %d %d;", e.kind == EV_KEY ? "key" : e.kind == EV_POINTER ? "ptr" : "rel",
                     e.a, e.b, e.c);
            s += b;
        }
        return s;
    }
};

TEST_F(Script, RunsDueEntriesInTime) {
    // A shot needs a submitted frame, so one is set up before the script runs. The palette is
    // grey: index 8 becomes FF080808h.
    uint32_t pal[256];
    for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i * 0x010101u;
    uint8_t frame[8 * 4];
    // Steps of 8 end at 31 * 8 = 248, which fits a byte, so the 32 pixels all have different
    // colours and a misplaced one is noticed.
    for (int i = 0; i < 32; i++) frame[i] = (uint8_t)(i * 8);
    platform_slot_init();
    // Without a map the picture keeps the frame's own 8 x 4 size, which the 32 pixels checked
    // below rely on.
    platform_frame_map(nullptr);
    platform_submit_frame(frame, 8, 4, 8, pal);

    load("0 key 1c\n0.5 click 100 200\n2 shot start\n3 quit\n4 key 01\n");
    std::string cwd = dir + "/cwd";
    mkdir(cwd.c_str(), 0755);
    // "shot start" writes start.png into the current folder, so the test moves into a folder of
    // its own and must move back afterwards for the tests that follow.
    char old[1024];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // run_script gets the current script time, runs the entries due by then and returns false once
    // a quit has been reached. The key at 0 gives a press and a release in the same call.
    EXPECT_TRUE(run_script(0));
    EXPECT_EQ(str(events()), "key 1c 1 0;key 1c 0 0;");
    EXPECT_TRUE(run_script(0.49));
    EXPECT_EQ(str(events()), "");
    EXPECT_TRUE(run_script(0.5));
    // A click is three pointer events: move there, press, release. The entry at 0.5 runs when the
    // time is equal, not just when it is past.
    EXPECT_EQ(str(events()), "ptr 64 200 0;ptr 64 200 1;ptr 64 200 0;");
    EXPECT_TRUE(run_script(2.5));
    struct stat st;
    EXPECT_EQ(stat("start.png", &st), 0);
    EXPECT_FALSE(run_script(3));
    EXPECT_EQ(chdir(old), 0);
    // Nothing after the quit ever runs.
    EXPECT_FALSE(run_script(10));
    // The key at 4 is overdue by now, so an empty queue shows that it was dropped.
    EXPECT_EQ(str(events()), "");
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(cwd + "/start.png", &w, &h, &px));
    ASSERT_EQ(w * h, 32);
    for (int i = 0; i < 32; i++) EXPECT_EQ(px[i], pal[frame[i]]) << i;
}

// The list is not sorted by time. The entry for 1 s stands behind the one for 5 s, so it waits at
// 4.9 and both run at 5, in the order of their lines.
TEST_F(Script, EntriesRunInFileOrder) {
    load("5 key 1c\n1 key 01\n");
    EXPECT_TRUE(run_script(4.9));
    EXPECT_EQ(str(events()), "");
    EXPECT_TRUE(run_script(5));
    EXPECT_EQ(str(events()), "key 1c 1 0;key 1c 0 0;key 1 1 0;key 1 0 0;");
}

// The last number of a pointer event is the mask of held buttons: 1 left, 2 right, 4 middle. A
// click adds its button to those already down and takes it away again, so a left click with the
// middle one held goes 4, 5, 4.
TEST_F(Script, ButtonsAndKeys) {
    load("1 click 10 10 r\n"
         "1 down 5 5 m\n"
         "2 mouse 7 8\n"
         "2 rel -2 3\n"
         "2 click 1 1\n"
         "2 up 7 7 middle\n"
         "2 key 148\n"
         "2 keydown 2a\n"
         "2 keyup 2a\n"
         "2 frobnicate 1 2\n"
         "2 wheel -2\n");
    EXPECT_TRUE(run_script(1));
    EXPECT_EQ(str(events()), "ptr a 10 0;ptr a 10 2;ptr a 10 0;ptr 5 5 4;");
    // The middle button stays held for the later pointer commands.
    EXPECT_TRUE(run_script(2));
    // "rel -2 3" carries the held mask as well, and its -2 prints as fffffffe because a is shown
    // as unsigned hexadecimal. "middle" works like "m", and the unknown command leaves no event.
    EXPECT_EQ(str(events()),
              "ptr 7 8 4;rel fffffffe 3 4;"
              "ptr 1 1 4;ptr 1 1 5;ptr 1 1 4;"
              "ptr 7 7 0;"
              "key 148 1 0;key 148 0 0;key 2a 1 0;key 2a 0 0;");
    // Wheel steps are summed in a counter of their own and do not enter the event queue.
    EXPECT_EQ(input_take_wheel(), -2);
}

// A size with a zero side is ignored: after "resize 0 600" both sides are still what they were. A
// valid one changes the output and the display size together.
TEST_F(Script, HeadlessResize) {
    load("1 resize 0 600\n2 resize 800 600\n");
    int w0, h0, w, h;
    platform_output_size(&w0, &h0);
    EXPECT_TRUE(run_script(1));
    platform_output_size(&w, &h);
    EXPECT_EQ(w, w0);
    EXPECT_EQ(h, h0);
    EXPECT_TRUE(run_script(2));
    platform_output_size(&w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    platform_display_size(&w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
}

// The comment line takes no place in the list. The 257th entry would add 1000 to the wheel, so a
// total of 256 proves both that it was refused and that the ones before it all ran.
TEST_F(Script, KeepsTheFirst256Entries) {
    std::string text = "# the wheel counts the entries that ran\n";
    for (int i = 0; i < 256; i++) text += "0 wheel 1\n";
    text += "0 wheel 1000\n";
    load(text);
    int n;
    script_entries(&n);
    EXPECT_EQ(n, 256);
    EXPECT_TRUE(run_script(0));
    EXPECT_EQ(input_take_wheel(), 256);
}

// The tail of a line past the read piece must not become a command.
TEST_F(Script, OverlongLineTailIsDropped) {
    std::string head = "0 wheel 1 ";
    // Pads the first line to exactly SCRIPT_PIECE characters, so that "0 quit" starts right where
    // the next read would begin.
    head.append(SCRIPT_PIECE - head.size(), ' ');
    load(head + "0 quit\n0 wheel 2\n");
    // If the tail were taken as a line, the quit would make this false. The total of 3 is the 1
    // before the padding plus the 2 from the following line.
    EXPECT_TRUE(run_script(0));
    EXPECT_EQ(input_take_wheel(), 3);
    EXPECT_FALSE(script_load((dir + "/missing.txt").c_str()));
}

// Lines that do nothing, or not when they seem to, keep their effect and get
// one warning each with their number.
TEST_F(Script, DoubtfulLinesAreWarnedWithTheirNumbers) {
    std::string path = dir + "/s.txt";
    write_text(path,
               "# a comment\n"            // 1: fine
               "\n"                       // 2: fine
               "0 key 1c\n"               // 3: fine
               "shot start\n"             // 4: no time
               "1.5\n"                    // 5: no command
               "2 frobnicate 1 2\n"       // 6: unknown
               "2 key zz\n"               // 7: not hex
               "2 keydown 0x2a\n"         // 8: fine
               "2 keyup 2a9x\n"           // 9: trailing garbage
               "1 wheel 1\n"              // 10: earlier than line 6
               "3 quit\n");               // 11: fine
    log_level = LOG_WARN;
    // Loads directly instead of through load(), because the warnings are printed while the file is
    // read and have to be captured around that call.
    std::string err = stderr_of([&] { ASSERT_TRUE(script_load(path.c_str())); });
    std::string s = "[warn] script " + path + ": line ";
    EXPECT_EQ(err, s + "4 is not TIME COMMAND ARGUMENTS, skipped\n" +
                       s + "5 is not TIME COMMAND ARGUMENTS, skipped\n" +
                       s + "6: unknown command frobnicate, ignored\n" +
                       s + "7: key needs a hexadecimal scan code, it sends 0\n" +
                       s + "9: keyup needs a hexadecimal scan code, it sends 2a9\n" +
                       s + "10 at 1s comes after line 6 at 2s and waits for it\n");
    int n;
    script_entries(&n);
    EXPECT_EQ(n, 7);  // only the comment, the blank line and the two that do not parse are left out
    EXPECT_TRUE(run_script(1.9));
    EXPECT_EQ(str(events()), "key 1c 1 0;key 1c 0 0;");
    EXPECT_TRUE(run_script(2));
    // What could be read of a bad scan code is still sent: "zz" gives 0 and "2a9x" gives 2a9.
    EXPECT_EQ(str(events()), "key 0 1 0;key 0 0 0;key 2a 1 0;key 2a9 0 0;");
    EXPECT_EQ(input_take_wheel(), 1);
}

// The factor is the larger of map width / view width and map height / view height, and at least 1.
// For a 640 x 480 frame with a 100 x 100 view and a 300 x 200 map the sides give 3 and 2, so 3
// wins: 1920 x 1440. In the second case 16 would give 16384 x 12288, which is cut to a factor of
// 5.
TEST(Shot, CompositeSize) {
    struct Case {
        int fw, fh, vw, vh, mw, mh, w, h;
    } cases[] = {
        {640, 480, 320, 240, 1280, 960, 2560, 1920},
        // Capped with one factor: the shape of the frame is kept.
        {1024, 768, 256, 256, 4096, 4096, 5120, 3840},
        {640, 480, 320, 240, 160, 120, 640, 480},    // a coarser map: the frame's size
        {640, 480, 100, 100, 300, 200, 1920, 1440},  // the finer side decides
        {8000, 100, 10, 10, 20, 20, 8000, 100},      // larger than the cap already
    };
    for (const Case &c : cases) {
        int w, h;
        shot_composite_size(c.fw, c.fh, c.vw, c.vh, c.mw, c.mh, &w, &h);
        EXPECT_EQ(w, c.w) << c.fw << "x" << c.fh << " map " << c.mw;
        EXPECT_EQ(h, c.h) << c.fw << "x" << c.fh << " map " << c.mw;
    }
}

TEST(Shot, CompositedAtMapResolution) {
    std::string dir = test_tmpdir("shot");
    // A 4 x 2 frame whose 2 x 1 view at (1, 0) shows a 4 x 2 map: twice as fine.
    uint32_t pal[256];
    // Palette colours differ in the red byte and map colours in the blue one, so each output pixel
    // tells which source it came from.
    for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i << 16;
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    platform_slot_init();
    uint32_t *map = platform_map_begin(4, 2);
    ASSERT_TRUE(map);
    for (int i = 0; i < 8; i++) map[i] = 0xFF0000A0u + (uint32_t)i;
    uint8_t mask[2] = {1, 1};
    FrameMap fm = {1, 0, 2, 1, 4, 2, 0, 0, 4, 2, 1, mask};
    // The map has to be set before the frame is submitted, since it belongs to that frame.
    platform_frame_map(&fm);
    platform_frame_shift(0, 0, 0, 0, nullptr, 0, 0);
    platform_submit_frame(src, 4, 2, 4, pal);
    std::string path = dir + "/c.png";
    write_shot(path.c_str());
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(path, &w, &h, &px));
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 4);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++) {
            // The output is twice as fine, so halving j and i gives the frame pixel. The view
            // starts at frame column 1, which is output column 2, hence j - 2. For j = 3, i = 1
            // that is frame pixel (1, 0) inside the view, and the expected colour is map[5].
            int fx = j / 2, fy = i / 2;
            uint32_t want = fy == 0 && (fx == 1 || fx == 2) ? map[i * 4 + (j - 2)]
                                                            : pal[src[fy * 4 + fx]];
            EXPECT_EQ(px[(size_t)i * 8 + j], want) << j << "," << i;
        }
    // The map setting outlasts this test, while fm and mask are locals.
    platform_frame_map(nullptr);
}

// Points the home and data folders at temporary ones, so the search for a pictures folder neither
// depends on the user's real folders nor writes to them.
class ShotFolder : public testing::Test {
protected:
    std::string home, data;
    void SetUp() override {
        home = test_tmpdir("home");
        data = test_tmpdir("data");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        // With this unset, user-dirs.dirs is looked for in ~/.config.
        unsetenv("XDG_CONFIG_HOME");
        mkdir((home + "/.config").c_str(), 0755);
        opt_shot_dir = nullptr;
    }
    std::string pictures() {
        char out[1200];
        shot_pictures_dir(out, sizeof out);
        return out;
    }
};

// The folder named in user-dirs.dirs comes first if it exists, then ~/Pictures, then the data
// folder. The steps add these one at a time, so each result shows which source won. The returned
// path ends in a slash.
TEST_F(ShotFolder, PicturesFolder) {
    EXPECT_EQ(pictures(), data + "/Kilnbrook2/");  // no pictures folder at all
    mkdir((home + "/Pictures").c_str(), 0755);
    EXPECT_EQ(pictures(), home + "/Pictures/");
    mkdir((home + "/Bilder").c_str(), 0755);
    write_text(home + "/.config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(pictures(), home + "/Bilder/");
    std::string abs = test_tmpdir("pics");
    write_text(home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"" + abs + "\"\n");
    EXPECT_EQ(pictures(), abs + "/");
    // A named folder that is not there falls back to ~/Pictures.
    write_text(home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Gone\"\n");
    EXPECT_EQ(pictures(), home + "/Pictures/");
    std::string cfg = test_tmpdir("cfg");
    write_text(cfg + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    // ~/.config still names the missing folder, so getting Bilder shows that the file was read
    // from XDG_CONFIG_HOME instead.
    setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    EXPECT_EQ(pictures(), home + "/Bilder/");
}

TEST_F(ShotFolder, ShotsFolderIsCreatedWithItsParents) {
    std::string deep = home + "/shots/today";
    // The option holds just a pointer, so the string behind it must live until the option is
    // changed.
    opt_shot_dir = deep.c_str();
    log_level = LOG_WARN;
    EXPECT_EQ(stderr_of(shots_dir_init), "");
    struct stat st;
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stderr_of(shots_dir_init), "");  // already there
    // A plain file in the middle of the path makes creating the folder fail even for a user with
    // full rights.
    write_text(home + "/file", "x");
    std::string under_file = home + "/file/shots";
    opt_shot_dir = under_file.c_str();
    EXPECT_EQ(stderr_of(shots_dir_init),
              "[warn] cannot create the screenshot folder " + under_file + ": Not a directory\n");
    opt_shot_dir = nullptr;
    EXPECT_EQ(stderr_of(shots_dir_init), "");
}

// The time zone is fixed because the name is built from local time; tzset makes the change take
// effect. Under the pictures folder a Kilnbrook2 subfolder is created, whereas a folder given by
// option receives the file directly.
TEST_F(ShotFolder, PrintScreenPath) {
    setenv("TZ", "UTC", 1);
    tzset();
    time_t when = 1766112345;  // 2025-12-19 02:45:45 UTC
    char out[1400];
    mkdir((home + "/Pictures").c_str(), 0755);
    ASSERT_TRUE(shot_print_path(out, sizeof out, when));
    EXPECT_EQ(std::string(out), home + "/Pictures/Kilnbrook2/Kilnbrook II 2025-12-19 02-45-45.png");
    struct stat st;
    EXPECT_EQ(stat((home + "/Pictures/Kilnbrook2").c_str(), &st), 0);
    opt_shot_dir = "/somewhere";
    ASSERT_TRUE(shot_print_path(out, sizeof out, when));
    EXPECT_STREQ(out, "/somewhere/Kilnbrook II 2025-12-19 02-45-45.png");
    opt_shot_dir = nullptr;
}
