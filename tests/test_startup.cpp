// The command line: option globals, usage and range errors, game arguments,
// the H2.EXE check and the music choice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

static bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Options that were not given are null pointers, which printf must not get for %s.
static const char *text(const char *s) { return s ? s : "-"; }

// Runs in a forked child, so the option globals it changes and an exit inside startup_parse do not
// touch the test process. The string is split at white space, and the word '' stands for an empty
// argument, which splitting alone could not produce. If startup_parse ends the process, the line
// with the values is not printed.
static void parse_and_show(void *arg) {
    std::vector<char *> argv{(char *)"prog"};
    std::istringstream words(*(std::string *)arg);
    // Static, so that the words outlive the function: an option may keep a pointer into argv.
    static std::vector<std::string> store;
    for (std::string w; words >> w;) store.push_back(w == "''" ? "" : w);
    // The pointers are taken in a second pass, once store has stopped growing. Taken during the
    // first one, they could dangle when the vector moves its strings.
    for (auto &w : store) argv.push_back(w.data());
    startup_parse((int)argv.size(), argv.data());
    printf("game_dir=%s log_level=%d sound=%d fullscreen=%d fps=%d scroll=%d wav=%s soundfont=%s "
           "music=%d res=%dx%d/%d ui=%d map=%d headless=%d launched=%d gen=%s dsmaps=%s "
           "install=%s userdir=%s shots=%s shotms=%d script=%s quit=%g args=",
           text(game_dir), log_level, opt_sound, opt_fullscreen, opt_fps, opt_scroll_speed,
           text(opt_wav), text(opt_soundfont), opt_music, video_custom_w, video_custom_h, opt_res,
           opt_ui_scale, opt_map_scale, opt_headless, opt_launched, text(opt_gen_dir),
           text(opt_ds_maps), text(opt_install), text(opt_user_dir), text(opt_shot_dir),
           opt_shot_ms, text(opt_script), opt_quit_after);
    // Every argument is closed by a bar, so its end is visible in the comparison: "a|b|" cannot be
    // mistaken for "a b|".
    for (int i = 0; i < guest_argc; i++) printf("%s|", guest_argv[i]);
    printf("\n");
}

// Status 0 is a parsed line or the help text, 2 is misuse, and 1 is a fatal value out of range.
// The rows also fix how options combine. The log level starts at 1, and "-v -q -v" ends at 1
// because -q drops it to 0 and does not merely undo one -v. Of --fullscreen and --window the later
// one wins. A HEAP_MAX_SIZE argument is added for the game unless one was given, in any case and
// with or without underscores.
TEST(Startup, CommandLine) {
    // The name comes from argv[0], which parse_and_show sets to "prog".
    const char *usage_line = "usage: prog [options] [-- game arguments]\n";
    struct Case {
        const char *args;
        int status;
        // Fragments that must all occur in the output. Many end with a space so that a longer
        // number cannot pass: "scroll=5 " does not match scroll=50.
        std::vector<const char *> expect;
    } cases[] = {
        {"", 0, {"game_dir=- log_level=1 sound=1 fullscreen=-1 fps=0 scroll=100 ", "music=0 ",
                 "res=1280x1024/0 ui=0 map=0 headless=0 launched=0 ", "shotms=0 ", "quit=0 ",
                 "args=HEAP_MAX_SIZE=222298112|\n"}},
        {"-g /games/h2 -v -v", 0, {"game_dir=/games/h2 log_level=3 "}},
        {"-v -q -v", 0, {"log_level=1 "}},
        {"--nosound --fullscreen --fps --headless --launched", 0,
         {"sound=0 fullscreen=1 fps=1 ", "headless=1 launched=1 "}},
        {"--fullscreen --window", 0, {"fullscreen=0 "}},
        {"--res 640x480", 0, {"res=640x480/1 "}},
        {"--res 6144x3840", 0, {"res=6144x3840/1 "}},
        {"--scroll-speed 5", 0, {"scroll=5 "}},
        {"--scroll-speed 1000", 0, {"scroll=1000 "}},
        {"--ui-scale 150x --map-scale 50", 0, {"ui=150 map=50 "}},
        {"--music ds", 0, {"music=4 "}},
        {"--music off", 0, {"music=3 "}},
        {"--shot-ms 250ms --quit-after 2.5", 0, {"shotms=250 ", "quit=2.5 "}},
        {"--quit-after x", 0, {"quit=0 "}},
        {"--wav w.wav --soundfont s.sf2 --gen G --ds-maps D --install I --user-dir U --shots S "
         "--script F",
         0,
         {"wav=w.wav soundfont=s.sf2 ", "gen=G dsmaps=D install=I userdir=U shots=S ",
          "script=F "}},
        {"-g x -- a b", 0, {"game_dir=x ", "args=a|b|HEAP_MAX_SIZE=222298112|\n"}},
        {"-- heapmaxsize=1", 0, {"args=heapmaxsize=1|\n"}},
        {"-- -g x HEAP_MAX_SIZE=5", 0, {"game_dir=- ", "args=-g|x|HEAP_MAX_SIZE=5|\n"}},
        // Misuse: what is wrong, the usage text and status 2.
        {"-g", 2, {"[error] -g expects a folder\n"}},
        {"-vv", 2, {"[error] unknown option -vv\n"}},
        {"-x", 2, {"[error] unknown option -x\n"}},
        {"--bogus --res 1x1", 2, {"[error] unknown option --bogus\n"}},
        {"word", 2, {"[error] unexpected argument word (game arguments follow --)\n"}},
        {"--res", 2, {"[error] --res expects WIDTHxHEIGHT\n"}},
        {"--quit-after", 2, {"[error] --quit-after expects seconds\n"}},
        {"--headless --script", 2, {"[error] --script expects a file\n"}},
        // An empty folder to write into would be the root folder.
        {"--user-dir ''", 2, {"[error] --user-dir expects a folder, not an empty path\n"}},
        {"--shots ''", 2, {"[error] --shots expects a folder, not an empty path\n"}},
        {"--gen ''", 2, {"[error] --gen expects a folder, not an empty path\n"}},
        {"--help -x", 0, {usage_line}},
        // Values out of range are fatal, before later arguments are looked at.
        {"--headless --res 639x480", 1,
         {"[fatal] --res expects WIDTHxHEIGHT between 640x480 and 6144x3840\n"}},
        {"--headless --res 6145x480", 1, {"[fatal] --res expects"}},
        {"--headless --res 640x3841", 1, {"[fatal] --res expects"}},
        {"--headless --res 1920", 1, {"[fatal] --res expects"}},
        {"--headless --res 1920x", 1, {"[fatal] --res expects"}},
        {"--headless --scroll-speed 4", 1,
         {"[fatal] --scroll-speed expects a percentage between 5 and 1000\n"}},
        {"--headless --scroll-speed 1001", 1, {"[fatal] --scroll-speed expects"}},
        {"--headless --ui-scale abc -x", 1,
         {"[fatal] --ui-scale expects a percentage between 100 and 300\n"}},
        {"--headless --map-scale 49", 1,
         {"[fatal] --map-scale expects a percentage between 50 and 300\n"}},
        {"--launched --music jazz", 1, {"[fatal] --music expects auto, fm, gm, ds or off\n"}},
    };
    for (const Case &c : cases) {
        std::string args = c.args, out;
        // A new child for each row starts from the default option values, so no row sees what an
        // earlier one set.
        int status = run_forked(parse_and_show, &args, &out);
        EXPECT_EQ(status, c.status) << c.args << "\n" << out;
        for (const char *e : c.expect) EXPECT_TRUE(has(out, e)) << c.args << ": " << e << "\n" << out;
        if (c.status == 2) {
            // One line says what is wrong, the usage text follows.
            EXPECT_EQ(out.find(usage_line), out.find('\n') + 1) << c.args << "\n" << out;
        }
    }
}

TEST(Startup, GameArgumentsKeepTheFirst62) {
    std::string args = "--";
    // Makes a0 to a69, so a61 is the 62nd argument and a62 the first to be dropped. The added heap
    // size comes on top of the 62.
    for (int i = 0; i < 70; i++) args += " a" + std::to_string(i);
    std::string out;
    ASSERT_EQ(run_forked(parse_and_show, &args, &out), 0);
    EXPECT_TRUE(has(out, "args=a0|a1|")) << out;
    EXPECT_TRUE(has(out, "|a61|HEAP_MAX_SIZE=222298112|\n")) << out;
    EXPECT_FALSE(has(out, "a62")) << out;

    // An argument past the 62nd still counts as the heap size.
    args += " HeapMaxSize=9";
    ASSERT_EQ(run_forked(parse_and_show, &args, &out), 0);
    EXPECT_TRUE(has(out, "|a61|\n")) << out;
}

static void klb_log_env(void *) {
    // Starts from the highest level used in these tests, so the 0 printed at the end can only come
    // from the variable. setenv is called in the child and does not reach the other tests.
    log_level = 3;
    setenv("KLB_LOG", "0", 1);
    startup_log_env();
    printf("log_level=%d\n", log_level);
}

TEST(Startup, KlbLogOverridesTheOptions) {
    std::string out;
    ASSERT_EQ(run_forked(klb_log_env, nullptr, &out), 0);
    EXPECT_EQ(out, "log_level=0\n");
}

// Bundles folder and hash because run_forked hands over a single pointer.
struct ExeCase {
    std::string dir;
    uint64_t fnv;
};

static void check_exe(void *arg) {
    opt_headless = true;
    ExeCase *c = (ExeCase *)arg;
    // The digest serves only for the message, which shows its first 16 digits and then dots. The
    // comparison itself uses the 64-bit FNV hash. The result is 1 for a match and 0 when there was
    // no file to compare; a mismatch ends the process before the print.
    printf("result=%d\n", startup_check_exe(c->dir.c_str(), c->fnv, "0123456789abcdef0123"));
}

TEST(Startup, H2ExeCheck) {
    std::string game = test_tmpdir("exe"), bare = test_tmpdir("noexe");
    // The odd spelling shows that the file is found whatever the case of its name, and the
    // messages must repeat the name as it is on disk.
    write_text(game + "/h2.Exe", "a");
    const uint64_t fnv_a = 0xaf63dc4c8601ec8cull;  // FNV-1a 64 of "a"
    // A folder without the file is only a warning, and the run goes on. A hash that differs in one
    // bit, a missing folder, and a path that is a file are fatal.
    struct Case {
        ExeCase c;
        int status;
        std::string expect;
    } cases[] = {
        {{game, fnv_a}, 0, "result=1\n"},
        {{game, fnv_a ^ 1}, 1,
         "[fatal] " + game + "/h2.Exe is another build of the game than the one this binary was "
                             "made from (H2.EXE with sha256 0123456789abcdef...). Build it for "
                             "this game: make GAME=" + game + "\n"},
        {{bare, fnv_a}, 0,
         "[warn] no H2.EXE in " + bare +
             ", cannot check that it is the game this binary was built for\nresult=0\n"},
        {{bare + "/missing", fnv_a}, 1,
         "[fatal] cannot open the game directory " + bare + "/missing: No such file or directory\n"},
        {{game + "/h2.Exe", fnv_a}, 1, "[fatal] cannot open the game directory " + game + "/h2.Exe: Not a directory\n"},
    };
    for (Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_forked(check_exe, &c.c, &out), c.status) << c.c.dir;
        // Compares the whole output, so an extra line or a repeated message fails as well.
        EXPECT_EQ(out, c.expect);
    }
}

// Gets two strings, the value for --music and the stored setting. The setting has to be in place
// before startup_music runs, as that is where the option and the setting are weighed against each
// other.
static void music(void *arg) {
    std::string *args = (std::string *)arg;
    settings_set("music", atoi(args[1].c_str()));
    std::vector<char *> argv{(char *)"prog"};
    // An empty string leaves --music out altogether, which is the case where the stored setting
    // decides.
    if (!args[0].empty()) {
        argv.push_back((char *)"--music");
        argv.push_back(args[0].data());
    }
    startup_parse((int)argv.size(), argv.data());
    startup_music();
    printf("music=%d\n", opt_music);
}

TEST(Startup, MusicChoice) {
    // An option beats the setting: "fm" with a stored 2 gives 1. Stored numbers outside the known
    // choices, such as 9 and -1, fall back to 0, the automatic choice. Value 4 is the choice "ds",
    // which needs imported music, so it ends in the same warning whether it comes from the option
    // or from the setting.
    struct Case {
        std::string option, setting, expect;
    } cases[] = {
        {"", "2", "music=2\n"},
        {"", "9", "music=0\n"},
        {"", "-1", "music=0\n"},
        {"fm", "2", "music=1\n"},
        // The handheld music was never imported.
        {"ds", "0",
         "[warn] the music of Die Hollmer DS is not in the data folder, using automatic "
         "music\nmusic=0\n"},
        {"", "4", "[warn] the music of Die Hollmer DS"},
    };
    for (Case &c : cases) {
        std::string args[2] = {c.option, c.setting}, out;
        ASSERT_EQ(run_forked(music, args, &out), 0);
        EXPECT_TRUE(has(out, c.expect)) << c.option << " " << c.setting << ": " << out;
    }
}

// The program itself: misuse, the log level and the log file of a run.
TEST(Startup, ProgramUsageAndLog) {
    std::string prog = binary_path("kilnbrook-tcc"), out;
    // Asked for, the usage text is the answer: standard output and status 0.
    EXPECT_EQ(run_command("(" + prog + " --help 2>/dev/null)", &out), 0);
    EXPECT_EQ(out.find("usage: " + prog + " [options] [-- game arguments]\n"), 0u) << out;
    // The exact number of lines in the usage text. Adding or removing a line there means changing
    // this number.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 30);
    EXPECT_TRUE(has(out, "\n              auto follows DRIVERS\\MDI.INI\n")) << out;
    EXPECT_TRUE(has(out, "folder and exit; without -g that copy is played\n")) << out;
    // The reverse check: with standard output dropped nothing may remain, so help writes nothing
    // to standard error. Misuse, just below, must write there.
    EXPECT_EQ(run_command("(" + prog + " --help >/dev/null)", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(run_command("(" + prog + " --bogus >/dev/null)", &out), 2);
    EXPECT_EQ(out.find("[error] unknown option --bogus\nusage: "), 0u) << out;

    std::string first = std::string("[info] Kilnbrook II ") + rt_revision + ", Linux x86-64\n";
    for (const char *verbose : {"", " -v"}) {
        std::string data = test_tmpdir("prog");
        // Installing from a folder that does not exist is a quick way to a fatal error, so the run
        // ends by itself with status 1. The test does not make the d folder; the program has to do
        // so before it can write its log.
        std::string cmd = prog + " --user-dir " + data + "/d --headless" + verbose +
                          " --install " + data + "/missing";
        EXPECT_EQ(run_command(cmd, &out), 1) << out;
        // The info line shows up in the output only with -v, as the default level hides it. The
        // log file has it as its first line in both runs.
        EXPECT_EQ(has(out, first), verbose[0] != 0) << out;
        EXPECT_TRUE(has(out, "[fatal] ")) << out;
        std::string file = read_text(data + "/d/kilnbrook.log");
        EXPECT_EQ(file.find(first), 0u) << file;
        EXPECT_TRUE(has(file, "[fatal] ")) << file;
    }
}

// What a new user gets for a path that cannot serve: what is wrong and why,
// once.
TEST(Startup, PathErrorsNameWhatIsWrongAndWhy) {
    std::string prog = binary_path("kilnbrook-tcc"), data = test_tmpdir("paths");
    // A plain file in the place of a folder: creating or opening anything below it fails with "Not
    // a directory", whichever user runs the test.
    write_text(data + "/file", "x");
    struct Case {
        std::string args, expect;
    } cases[] = {
        {"--headless --user-dir " + data + "/d -g /bin/true",
         "[fatal] cannot open the game directory /bin/true: Not a directory\n"},
        {"--headless --user-dir " + data + "/file/d -g " + data,
         "[warn] cannot create " + data + "/file/d/: Not a directory\n"
         "[fatal] no data folder to translate the game into: cannot create " + data +
             "/file/d/: Not a directory\n"},
        {"--headless --user-dir " + data + "/file/d --install " + data,
         "[fatal] no data folder to copy the game into: cannot create " + data + "/file/d/: Not a directory\n"},
        {"--headless --gen " + data + "/file -g " + data,
         "[fatal] cannot read " + data + "/file/files.mk: Not a directory\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(prog + " " + c.args, &out), 1) << c.args;
        EXPECT_TRUE(has(out, c.expect)) << c.args << "\n" << out;
        // Two lines are the most a user should see. The row with an unusable data folder and -g
        // needs both, a warning and then the fatal error; a repeated message would go past the
        // limit.
        EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 2) << c.args << "\n" << out;
    }
}
