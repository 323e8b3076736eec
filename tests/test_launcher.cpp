// The launcher window: the rules of its frame loop and layout, its start-up
// checks, the first start's road through its pages, the game child seen from
// the window, screenshots of every page, and the whole program under Xvfb.
// Each window test runs in a forked child: the data folder, the settings and
// the launcher's state belong to a process.
#include <SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/launcher.h"
#include "frontend/launcher_text.h"
#include "frontend/patch_defs.h"
#include "frontend/soundfont.h"
#include "frontend/ui.h"
#include "runtime/install.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/launcher_window.h"
#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"

// ---- rules ----

TEST(LauncherRules, WaitTime) {
    // The rows pin an order of precedence: the first flag beats the other five, then the second,
    // and one of the remaining four is enough for a 16 ms frame. With no flag set the loop sleeps
    // 500 ms. The row with six flags set gives 100 and not 0, so input does not speed up the loop
    // while the game runs.
    struct Case {
        WaitCause cause;
        int ms;
    } cases[] = {
        {{false, false, false, false, false, false}, 500},
        {{true, true, true, true, true, true}, 100},  // the game runs: nothing else counts
        {{true, false, false, false, false, false}, 100},
        {{false, true, true, false, true, true}, 0},  // input: the next frame at once
        {{false, false, true, false, false, false}, 16},
        {{false, false, false, true, false, false}, 16},
        {{false, false, false, false, true, false}, 16},
        {{false, false, false, false, false, true}, 16},
    };
    // The difference of the pointers is the row's index, printed when a row fails. It needs c to
    // be a reference into the array; with a copy the number would mean nothing.
    for (const Case &c : cases) EXPECT_EQ(launcher_wait_ms(&c.cause), c.ms) << &c - cases;
}

// A frame is left out in one case: the loop waited the full idle time, no event came, nothing
// changed and a frame is already on screen. Each further row turns one of these conditions round,
// and that alone must bring a draw.
TEST(LauncherRules, RedrawOnlyWhenSomethingHappened) {
    struct Case {
        int wait_ms;
        bool events, changed, drawn_before, draws;
    } cases[] = {
        {500, false, false, true, false},  // idle: the frame stays as it is
        {500, false, false, false, true},  // the first frame
        {500, true, false, true, true},    // an event (a move, an exposure, a key)
        {500, false, true, true, true},    // a dialog answered, a job or the game ended, the update moved
        {16, false, false, true, true},    // something moves on screen
        {0, false, false, true, true},     // right after input
    };
    for (const Case &c : cases)
        EXPECT_EQ(launcher_redraw(c.wait_ms, c.events, c.changed, c.drawn_before), c.draws) << &c - cases;
}

// In the normal layout the frame is centred across: 800 - 2 * 60 = 680. Down the window it starts
// at 132 and ends at 132 + 440 = 572, which leaves 28 below it.
TEST(LauncherRules, LayoutAndBackdrops) {
    LauncherLayout n = launcher_layout(false, 800, 600);
    EXPECT_EQ(n.button_h, 36);
    EXPECT_EQ(n.frame_x, 60);
    EXPECT_EQ(n.frame_y, 132);
    EXPECT_EQ(n.frame_w, 680);
    EXPECT_EQ(n.frame_h, 440);
    EXPECT_EQ(n.side_w, 0);
    // The rect is x, y, width, height, and the pictures keep 4:3, so 400 high gives 1600 / 3 =
    // 533.33 wide. At 1000 wide the main one starts at 1000 - 533.33 = 466.67. At 600 that would
    // be 66.67, under the title, so it moves to 270 + 40 = 310, and side_w stops at 300. A
    // covering picture takes the larger scale: 1000 wide gives 750 high and y = (400 - 750) / 2 =
    // -175, while at 400 by 400 the height decides and x = (400 - 533.33) / 2 = -66.67.
    struct Case {
        bool compact;
        float width, height;
        int which;
        float title_w;
        float side_w;
        float rect[4];
    } cases[] = {
        // The normal layout always fills the design space.
        {false, 800, 600, BACKDROP_MAIN, 270, 0, {0, 0, 800, 600}},
        {false, 800, 600, BACKDROP_OPTIONS, 270, 0, {0, 0, 800, 600}},
        // Compact, wide: the main picture at the right edge, full height.
        {true, 1000, 400, BACKDROP_MAIN, 270, 1000 - 1600 / 3.0f, {1000 - 1600 / 3.0f, 0, 1600 / 3.0f, 400}},
        // Narrow: never left of the title.
        {true, 600, 400, BACKDROP_MAIN, 270, 300, {310, 0, 1600 / 3.0f, 400}},
        // Other pictures cover the window, centred.
        {true, 1000, 400, BACKDROP_OPTIONS, 270, 1000 - 1600 / 3.0f, {0, -175, 1000, 750}},
        {true, 400, 400, BACKDROP_STONE, 270, 300, {-66.666f, 0, 533.333f, 400}},
    };
    // The backdrop's place follows from the layout and the title's width, so both are checked from
    // the same L. The tolerance of 0.01 covers the thirds, which a float cannot hold exactly.
    for (const Case &c : cases) {
        LauncherLayout L = launcher_layout(c.compact, c.width, c.height);
        EXPECT_NEAR(L.side_w, c.side_w, 0.01) << &c - cases;
        float r[4];
        backdrop_rect(&L, c.which, c.title_w, r);
        for (int i = 0; i < 4; i++) EXPECT_NEAR(r[i], c.rect[i], 0.01) << &c - cases << " " << i;
    }
    // Compact margins are 24 at each side and 12 above and below: 711 - 48 = 663 wide and 400 - 24
    // = 376 high. The buttons grow from 36 to 46.
    LauncherLayout c = launcher_layout(true, 711, 400);
    EXPECT_EQ(c.button_h, 46);
    EXPECT_EQ(c.frame_x, 24);
    EXPECT_EQ(c.frame_y, 12);
    EXPECT_EQ(c.frame_w, 711 - 48);
    EXPECT_EQ(c.frame_h, 376);
}

TEST(LauncherRules, EditionLabel) {
    // The whole name has to match, case included: a name with something after it, or in capitals,
    // comes back as it was given, so an unknown config still has a label to show.
    struct Case {
        const char *config, *label;
    } cases[] = {
        {"h2_v151.json", "Die Hollmer II Gold Edition 1.51, German"},
        {"h2_v151_en.json", "The Hollmars II Gold Edition 1.51, English"},
        {"h2_v151_gog.json", "The Hollmars II Gold Edition 1.51 from GOG"},
        {"demo.json", "demo.json"},
        {"h2_v151.json.bak", "h2_v151.json.bak"},
        {"H2_V151.JSON", "H2_V151.JSON"},
    };
    for (const Case &c : cases) EXPECT_STREQ(edition_label(c.config), c.label) << c.config;
}

// ---- in a child process ----

TEST(Launcher, OlderBuildIsReportedOnce) {
    // The stored value counts minutes since 1970, the build's own time seconds. So 6000 * 60 + 59
    // divides down to 6000 and is no different build, and a time of 59 seconds comes to minute 0,
    // which counts as no build time.
    struct Case {
        int stored;  // -1: never stored
        long long revision_time;
        bool box;
        int after;  // -1: still not stored
    } cases[] = {
        {-1, 6000 * 60, false, 6000},
        {6000, 6000 * 60 + 59, false, 6000},  // the same minute
        {5000, 6000 * 60, false, 6000},       // a newer build: quietly noted
        {7000, 6000 * 60, true, 6000},        // an older one: said once, then lowered
        {7000, 59, false, 7000},              // no build time: left alone
        {-1, 0, false, -1},
    };
    for (const Case &c : cases) {
        // The lambda run in the child captures nothing, so that it can be passed as a plain
        // function, and what it needs travels through this struct. The fork copies the memory,
        // which keeps the pointer to the case good in the child; results come back through the
        // text in out.
        struct Arg {
            const Case *c;
            std::string dir;
        } arg = {&c, test_tmpdir("lbuild")};
        std::string out;
        int st = run_forked(
            [](void *p) {
                Arg *a = (Arg *)p;
                // The box prints dates in local time, and the text is compared below. In UTC both
                // minute 6000 (day 5, 04:00) and minute 7000 (day 5, 20:40) fall on 1970-01-05;
                // another zone could move one of them to a different day.
                setenv("TZ", "UTC", 1);
                tzset();
                use_data_folder(a->dir);
                // For -1 the key is left out of the settings altogether, so that the check meets a
                // first run and not a stored number.
                if (a->c->stored >= 0) settings_set("last_build", a->c->stored);
                launcher_build_check(a->c->revision_time);
                report("box %d %d", modal.open, modal.info);
                // Remembers the box of the first call, since the flag is cleared before the
                // second. The first call has lowered the stored minute from 7000 to 6000 by then,
                // so the second finds its own build and stays quiet.
                bool twice = modal.open;
                modal.open = false;
                launcher_build_check(a->c->revision_time);
                report("again %d", modal.open && twice);
                report("stored %d", settings_get("last_build", -1));
                // The text is read after the box was closed; closing by the flag leaves the text
                // in place. It is the fourth report, sent when either call opened a box.
                if (modal.open || twice) report("text %s", modal.text);
            },
            &arg, &out);
        ASSERT_EQ(st, 0) << out;
        std::vector<std::string> r = reports(out);
        // The asserts on the count come before the indexing: a child that stopped early must fail
        // here and not read past the end of the vector.
        ASSERT_GE(r.size(), 3u) << out;
        EXPECT_EQ(r[0], c.box ? "box 1 1" : "box 0 0") << &c - cases;
        EXPECT_EQ(r[1], "again 0") << &c - cases;
        EXPECT_EQ(r[2], "stored " + std::to_string(c.after)) << &c - cases;
        if (c.box) {
            // Both builds' times, the last one's first.
            ASSERT_EQ(r.size(), 4u);
            EXPECT_NE(r[3].find("(built 1970-01-05 "), std::string::npos) << r[3];
            EXPECT_NE(r[3].find(", this one 1970-01-05 "), std::string::npos) << r[3];
        }
    }
}

TEST(Launcher, WelcomeTicksSeedThePatches) {
    struct Case {
        bool comfort, game;
        // One character for each patch row, counted from 0. Against the last line, comfort turns
        // on rows 0, 2 to 6, 8, 10 and 12, and the game tick rows 13 and 15. Rows 19 and 20 are
        // stored as 0 whatever was ticked. A new row in the patch table shifts this string, so the
        // four lines have to be changed with it.
        const char *stored;  // per row: the value, or '-' when not stored
    } cases[] = {
        // Rows with a parent (1, 9, 11, 14, 16-18) or a value list keep their
        // defaults; smooth_figures (7) is off by default and stays off.
        {true, false, "1-1111101-1-10-0---00"},
        {true, true, "1-1111101-1-11-1---00"},
        {false, true, "0-0000000-0-01-1---00"},
        {false, false, "0-0000000-0-00-0---00"},
    };
    for (const Case &c : cases) {
        struct Arg {
            const Case *c;
            std::string dir;
        } arg = {&c, test_tmpdir("lseed")};
        std::string out;
        ASSERT_EQ(run_forked(
                      [](void *p) {
                          Arg *a = (Arg *)p;
                          use_data_folder(a->dir);
                          seed_patches(a->c->comfort, a->c->game);
                          settings_load();
                          std::string row;
                          // The default of -1 tells a key that was not stored from one stored as
                          // 0. Values become a single digit, which keeps the position in the
                          // string equal to the row.
                          for (int i = 0; i < PATCH_ROWS; i++) {
                              int v = settings_get(patch_defs[i].key, -1);
                              row += v < 0 ? '-' : (char)('0' + v);
                          }
                          report("%s", row.c_str());
                      },
                      &arg, &out),
                  0)
            << out;
        std::vector<std::string> r = reports(out);
        ASSERT_EQ(r.size(), 1u) << out;
        EXPECT_EQ(r[0], c.stored) << c.comfort << c.game;
    }
}

// ---- the window, in a child process ----

class LauncherWindow : public testing::Test {
protected:
    // Runs once in the parent before the suite's first test, so the children forked by the tests
    // start with its work done.
    static void SetUpTestSuite() { demo_config(); }
};

// Welcome -> the path typed into the launcher's own entry -> copying ->
// the offer of the handheld maps -> Skip -> translating -> main.
TEST_F(LauncherWindow, FirstStartThroughTheEntry) {
    // The outcome is the third report word for word: the page number, then the box's text or "-"
    // when none is open. Page 0 is the welcome page, 2 the maps offer, 3 translating and 4 the
    // main page, so a new page put among them changes the numbers here.
    struct Case {
        const char *name;
        std::string typed;  // "": cancelled with Esc
        const char *outcome;
    } cases[] = {
        {"demo", demo_game(), "page 2 box -"},
        {"home", "~/games/demo", "page 2 box -"},
        {"empty", test_tmpdir("lnogame"), "page 0 box That folder has no H2.EXE."},
        {"cancel", "", "page 0 box -"},
    };
    for (const Case &c : cases) {
        struct Arg {
            const Case *c;
            std::string dir, home;
        } arg = {&c, test_tmpdir("lfirst"), test_tmpdir("lhome")};
        // The link makes ~/games/demo lead to the demo game once HOME is set to this folder, so
        // the "home" case shows that the entry expands the tilde.
        run_command("mkdir -p '" + arg.home + "/games' && ln -s '" + demo_game() + "' '" + arg.home + "/games/demo'");
        std::string out;
        int st = run_forked(
            [](void *p) {
                Arg *a = (Arg *)p;
                // HOME is changed in the child alone and before the launcher starts; the parent
                // and the other cases keep theirs.
                setenv("HOME", a->home.c_str(), 1);
                start_launcher(a->dir);
                LauncherState *s = &launcher;
                report("start page %d first %d comfort %d game %d", s->page, s->first_start, s->comfort_ticked,
                       s->game_ticked);
                // The button is hit by its place in the 800 by 600 design space. The scripted
                // first start below clicks the same point, so moving the button means changing
                // both.
                ui_click(580, 544);  // Choose game folder…
                pass();
                pass();
                report("entry %d", dialog_needs_entry(nullptr));
                if (a->c->typed.empty()) {
                    ui_press(SDLK_ESCAPE);
                    pass();
                } else {
                    type(a->c->typed);
                    ui_press(SDLK_RETURN);
                    pass();
                }
                // Copying runs as a job across many frames. Waiting for an idle launcher that has
                // also left the copying page makes the next report describe where the road ended
                // and not a page on the way.
                pass_until([] { return launcher_idle() && launcher.page != PAGE_COPYING; }, 20);
                report("page %d box %s", s->page, modal.open ? modal.text : "-");
                // The empty folder and the cancelled entry end here with three reports; a copied
                // game goes on to six. The parent tells the two roads apart by that count.
                if (s->page != PAGE_DS_OFFER) return;
                // The welcome page started with comfort ticked and game not, so one patch of each
                // group shows that the ticks were seeded as they stood: 1 and 0.
                report("seeded %d %d", settings_get("camera_keys", -1), settings_get("seafaring", -1));
                ui_press(SDLK_ESCAPE);  // Skip
                pass();
                report("skip page %d", s->page);
                pass_until([] { return launcher_idle() && launcher.page != PAGE_TRANSLATING; }, 20);
                report("then page %d first %d box %s translated %d", s->page, s->first_start,
                       modal.open ? modal.text : "-",
                       module_translated(launcher_paths.game_path, launcher_paths.gen_path));
                launcher_finish();
            },
            &arg, &out);
        ASSERT_EQ(st, 0) << out;
        std::vector<std::string> r = reports(out);
        ASSERT_GE(r.size(), 3u) << out;
        EXPECT_EQ(r[0], "start page 0 first 1 comfort 1 game 0") << c.name;
        EXPECT_EQ(r[1], "entry 1") << c.name;
        EXPECT_EQ(r[2], c.outcome) << c.name << "\n" << out;
        if (!strcmp(c.outcome, "page 2 box -")) {
            ASSERT_EQ(r.size(), 6u) << out;
            EXPECT_EQ(r[3], "seeded 1 0");
            EXPECT_EQ(r[4], "skip page 3");
            EXPECT_EQ(r[5], "then page 4 first 0 box - translated 1") << out;
        } else {
            EXPECT_EQ(r.size(), 3u) << out;
        }
    }
}

// The game child seen from the window: hidden while it runs (a close then is
// not the user's), shown again with the box its end calls for.
TEST_F(LauncherWindow, GameChildHidesAndReturns) {
    struct Case {
        const char *name;
        // The shell runs this last, so its exit status or its signal becomes the game's end. In
        // the signal case $$ is the shell's own process number, and signal 11 is shown in the box
        // as code -11.
        const char *body;  // the stand-in game's shell commands
        const char *text, *detail;
    } cases[] = {
        {"normal", "exit 0", "-", "-"},
        {"fatal", "echo 'game: starting'; echo '[fatal] guest jumped to 0x1234'; exit 1",
         "The game stopped with an error:", "guest jumped to 0x1234"},
        {"code", "exit 5", "The game stopped unexpectedly (code 5).", "Details are in the log."},
        {"signal", "kill -SEGV $$", "The game stopped unexpectedly (code -11).", "Details are in the log."},
    };
    for (const Case &c : cases) {
        struct Arg {
            const Case *c;
            std::string dir, game;
        } arg = {&c, test_tmpdir("lchild"), ""};
        arg.game = arg.dir + "/game.sh";
        // The script writes its arguments one to a line, for the comparison at the end. The sleep
        // of 0.3 s keeps it alive while the window is looked at and the close is sent; without it
        // the child could be gone before "running" is reported.
        write_text(arg.game, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do echo \"$a\"; done > '" + arg.dir +
                                 "/args'\nsleep 0.3\n" + c.body + "\n");
        // Without the execute bit the launcher could not start the script as a program.
        chmod(arg.game.c_str(), 0755);
        std::string out;
        int st = run_forked(
            [](void *p) {
                Arg *a = (Arg *)p;
                use_data_folder(a->dir + "/data");
                demo_installed();
                // Has to be set before Return presses Play, so that the script is started in the
                // game's place.
                launcher_child_program = a->game.c_str();
                start_launcher(a->dir + "/data");
                report("page %d", launcher.page);
                pass();
                ui_press(SDLK_RETURN);  // Play
                pass();
                report("running %d hidden %d", game_running(), window_hidden());
                // The close has to be handled while the script still sleeps, hence the frame
                // before the wait. Afterwards quit must be 0: the launcher dropped it because its
                // window was hidden.
                SDL_Event quit = {};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
                pass();
                pass_until([] { return !game_running(); }, 20);
                report("ended quit %d hidden %d", launcher.quit, window_hidden());
                report("box %s | %s", modal.open ? modal.text : "-", modal.open ? modal.detail : "-");
                launcher_finish();
            },
            &arg, &out);
        ASSERT_EQ(st, 0) << out;
        std::vector<std::string> r = reports(out);
        ASSERT_EQ(r.size(), 4u) << out;
        EXPECT_EQ(r[0], "page 4") << c.name;
        EXPECT_EQ(r[1], "running 1 hidden 1") << c.name;
        EXPECT_EQ(r[2], "ended quit 0 hidden 0") << c.name;
        EXPECT_EQ(r[3], std::string("box ") + c.text + " | " + c.detail) << c.name << "\n" << out;
        // The copy, the gen folder and "--launched" after the launcher's own options.
        std::string data = arg.dir + "/data/";
        // Compared as a whole, so the order and the number of arguments are fixed too: an option
        // added to the start of the game has to be added here.
        EXPECT_EQ(read_text(arg.dir + "/args"), "--user-dir\n" + arg.dir + "/data\n-g\n" + data + "game\n--gen\n" + data +
                                                    "gen\n--launched\n")
            << c.name;
    }
}

// The header's language button, then the sheet by keyboard: Tab to
// "Deutsch", Return; the texts follow the stored choice at once.
TEST_F(LauncherWindow, LanguageSheetSwitchesTheTexts) {
    std::string dir = test_tmpdir("llang");
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      // Fixes the language the launcher starts in, whatever the machine running
                      // the test is set to; otherwise the switch to German might change nothing.
                      setenv("LANGUAGE", "en", 1);
                      start_launcher(*(std::string *)p);
                      pass();
                      ui_click(665, 49);  // Language: English
                      pass();
                      report("open %d", launcher.language_open);
                      ui_press(SDLK_ESCAPE);  // the page underneath must not quit
                      pass();
                      report("after esc %d quit %d", launcher.language_open, launcher.quit);
                      ui_click(665, 49);
                      pass();
                      pass();  // the sheet's own controls, alone in a frame
                      // Each key gets a frame of its own, so that it acts on the focus the one
                      // before it left.
                      for (int k : {SDLK_TAB, SDLK_TAB, SDLK_RETURN}) {
                          ui_press(k);
                          pass();
                      }
                      // German is stored as 1. Asking tr for a text right after the choice shows
                      // that no restart is needed.
                      report("chosen %d %d %s", launcher.language_open, settings_get("launcher_language", -1), tr(1));
                      launcher_finish();
                  },
                  &dir, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    ASSERT_EQ(r.size(), 3u) << out;
    EXPECT_EQ(r[0], "open 1");
    EXPECT_EQ(r[1], "after esc 0 quit 0");
    EXPECT_EQ(r[2], "chosen 0 1 Beenden");
}

// ---- every page, drawn and saved ----

static std::string shots_dir(void) {
    // When the folder is there from an earlier call mkdir fails and nothing changes, so its result
    // is not looked at.
    std::string d = binary_path("launcher-shots");
    mkdir(d.c_str(), 0755);
    return d;
}

// A shot is a state to bring about and the name its picture is saved under. The functions of a
// table run in order in one process and set just what differs, so a shot builds on those before
// it; moving or removing one can change the shots that follow.
struct Shot {
    const char *name;
    void (*set)(void);
};

// The old picture is deleted first, so that one from an earlier run cannot pass for this one. The
// request comes before the draw, as it is the frame drawn next that gets saved.
static void shoot(const char *name) {
    std::string path = shots_dir() + "/" + name + ".png";
    unlink(path.c_str());
    ui_shot(path.c_str());
    launcher_draw();
}

// The size in a PNG's header.
static bool png_size(const std::string &path, int *w, int *h) {
    // The first chunk's type stands at byte 12, the width at 16 and the height at 20, so 24 bytes
    // are the least that can be read.
    std::string b = read_text(path);
    if (b.size() < 24 || b.compare(12, 4, "IHDR") != 0) return false;
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // spread ones over the higher bytes. Bytes 00 00 03 20 give 800.
    auto be32 = [&](size_t at) {
        return (int)((uint8_t)b[at] << 24 | (uint8_t)b[at + 1] << 16 | (uint8_t)b[at + 2] << 8 | (uint8_t)b[at + 3]);
    };
    *w = be32(16);
    *h = be32(20);
    return true;
}

// Clears the status line and the three things that can lie over a page. The job in work and
// first_start are left alone, so a shot that changes those has to be undone by a later one.
static void page(int p) {
    launcher.page = p;
    launcher.status[0] = 0;
    modal.open = launcher.language_open = launcher.projects_open = false;
}

static const Shot normal_shots[] = {
    {"welcome", [] { page(PAGE_WELCOME); }},
    {"welcome-de",
     [] {
         // The setting is stored first, because launcher_choose_language picks the texts by it.
         settings_set("launcher_language", 1);
         launcher_choose_language();
     }},
    {"language-de", [] { launcher.language_open = true; }},
    {"language",
     [] {
         // The sheet is still open from the shot before; just the texts change back to English.
         settings_set("launcher_language", 0);
         launcher_choose_language();
     }},
    {"entry",
     [] {
         page(PAGE_WELCOME);
         open_dialog(JOB_INSTALL);
         snprintf(launcher.entry, sizeof launcher.entry, "/home/player/Games/Die Hollmer II Gold Edition/with/a/long/path");
     }},
    {"copying",
     [] {
         // page() does not end an open dialog, so the one from the entry shot is ended with no
         // path and a frame is run before the copying page is set up.
         dialog_enter(nullptr);
         pass();
         page(PAGE_COPYING);
         snprintf(work.arg, sizeof work.arg, "/home/player/Games/H2");
         // 20480 of 52000 draws the bar at about 39 percent. The next shot sets total to 0 and
         // leaves done as it is, which shows the page while the total is not known yet.
         work.progress.total = 52000;
         work.progress.done = 20480;
     }},
    {"copying-start", [] { work.progress.total = 0; }},
    {"ds-offer",
     [] {
         page(PAGE_DS_OFFER);
         // Comes after page(), which empties the status line. Here the text itself is the format
         // and takes the number; texts without a number go through "%s".
         say(tr(39), 104);
         work.running = true;  // the import's bar
     }},
    {"translating-first",
     [] {
         work.running = false;
         page(PAGE_TRANSLATING);
     }},
    {"translating",
     [] {
         // Stays off for the rest of the table, so the later pages are drawn as for a user who has
         // been here before.
         launcher.first_start = false;
         work.progress.total = 7;
         work.progress.done = 3;
     }},
    {"main",
     [] {
         page(PAGE_MAIN);
         say("%s", tr(33));
     }},
    {"main-de",
     [] {
         page(PAGE_MAIN);
         // Names a German edition, so that the page shows a real label; the projects shot puts
         // demo.json back.
         snprintf(launcher_paths.config, sizeof launcher_paths.config, "h2_v151.json");
         settings_set("launcher_language", 1);
         launcher_choose_language();
     }},
    {"projects",
     [] {
         settings_set("launcher_language", 0);
         launcher_choose_language();
         snprintf(launcher_paths.config, sizeof launcher_paths.config, "demo.json");
         launcher.projects_open = true;
     }},
    {"updating", [] { page(PAGE_UPDATING); }},
    {"tools",
     [] {
         page(PAGE_TOOLS);
         say("%s", tr(119));
     }},
    {"maps", [] { page(PAGE_MAPS); }},
    // A job runs: the maps page's bar, and the download's on the settings page.
    {"maps-busy",
     [] {
         page(PAGE_MAPS);
         work.running = true;
         work.kind = JOB_DS_IMPORT;
     }},
    {"settings-downloading",
     [] {
         page(PAGE_SETTINGS);
         // No slash is added, because data_dir ends in one. A part file with a third of the
         // download's size stands for a download under way; the job itself is not started, its
         // kind and its running flag are just set.
         std::string fonts = std::string(launcher_paths.data_dir) + "soundfonts";
         mkdir(fonts.c_str(), 0755);
         write_text(fonts + "/new.part", std::string(SOUNDFONT_DOWNLOAD_SIZE / 3, 'x'));
         work.kind = JOB_SOUNDFONT_DOWNLOAD;
     }},
    {"settings",
     [] {
         work.running = false;
         page(PAGE_SETTINGS);
     }},
    {"error",
     [] {
         page(PAGE_MAIN);
         box_error(tr(127), "the translate child ended with status 1: error: H2.EXE: no version configuration "
                            "matches sha256 0123456789abcdef");
     }},
    {"older",
     [] {
         page(PAGE_MAIN);
         // Minutes against seconds: the stored build is minute 30000000, this one minute 29000000,
         // so it counts as older and the box opens. page() has to come first, since it would close
         // the box again.
         settings_set("last_build", 30000000);
         launcher_build_check(29000000ll * 60);
     }},
};

// These run in a child of their own, with a fresh data folder: nothing set by the normal table
// carries over, and the part file has to be written again.
static const Shot compact_shots[] = {
    {"compact-welcome", [] { page(PAGE_WELCOME); }},
    {"compact-ds-offer", [] { page(PAGE_DS_OFFER); }},
    {"compact-translating",
     [] {
         page(PAGE_TRANSLATING);
         launcher.first_start = false;
     }},
    {"compact-main",
     [] {
         page(PAGE_MAIN);
         say("%s", tr(33));
     }},
    {"compact-tools", [] { page(PAGE_TOOLS); }},
    {"compact-settings-downloading",
     [] {
         page(PAGE_SETTINGS);
         std::string fonts = std::string(launcher_paths.data_dir) + "soundfonts";
         mkdir(fonts.c_str(), 0755);
         write_text(fonts + "/new.part", std::string(SOUNDFONT_DOWNLOAD_SIZE / 3, 'x'));
         // Left on for the maps shot that follows, which changes the job's kind alone; the patches
         // shot turns it off.
         work.running = true;
         work.kind = JOB_SOUNDFONT_DOWNLOAD;
     }},
    {"compact-maps-busy",
     [] {
         page(PAGE_MAPS);
         work.kind = JOB_DS_IMPORT;
     }},
    {"compact-patches",
     [] {
         work.running = false;
         page(PAGE_PATCHES);
     }},
    {"compact-error",
     [] {
         page(PAGE_MAIN);
         box_error(tr(125), "/home/player/Games/H2 has no DRIVERS");
     }},
};

// Pointers into the static tables are enough here, as the forked child has the same tables at the
// same addresses. A null phone gives the normal layout, a size such as "1600x900" the compact one.
struct ShotRun {
    std::string dir;
    const char *phone;
    const Shot *shots;
    size_t count;
};

static void shoot_all(void *p) {
    ShotRun *run = (ShotRun *)p;
    // The "older" shot prints two build times, which in UTC come out the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    use_data_folder(run->dir);
    demo_installed();
    // The game's two backdrops.
    std::string pics = std::string(module_installed_dir()) + "/GFX/PICS";
    run_command("mkdir -p '" + pics + "'");
    // The two names differ in case and the pictures in size, so the probes in the parent also show
    // that either spelling is found and that both are scaled to the window. They are written
    // before the launcher starts.
    write_text(pics + "/SETUP010.LBM", picture(640, 480, 0x3c5a28, 0x8c6428));
    write_text(pics + "/setup013.lbm", picture(320, 200, 0x283c5a, 0x5a283c));
    start_launcher(run->dir, run->phone);
    // Set by hand, because the game is already installed and the first pages of the table are
    // those of a first start.
    launcher.first_start = true;
    for (size_t i = 0; i < run->count; i++) {
        run->shots[i].set();
        shoot(run->shots[i].name);
        report("%s", run->shots[i].name);
    }
    launcher_finish();
}

TEST_F(LauncherWindow, EveryPageDraws) {
    struct Set {
        const char *phone;
        const Shot *shots;
        size_t count;
        int w, h;
    } sets[] = {
        {nullptr, normal_shots, sizeof normal_shots / sizeof normal_shots[0], 800, 600},
        {"1600x900", compact_shots, sizeof compact_shots / sizeof compact_shots[0], 1600, 900},
    };
    for (const Set &set : sets) {
        ShotRun run = {test_tmpdir("lshots"), set.phone, set.shots, set.count};
        std::string out;
        ASSERT_EQ(run_forked(shoot_all, &run, &out), 0) << out;
        // A report follows each picture, so a lower count means that the child stopped partway,
        // and out shows the last shot it reached.
        ASSERT_EQ(reports(out).size(), set.count) << out;
        for (size_t i = 0; i < set.count; i++) {
            int w, h;
            std::string path = shots_dir() + "/" + set.shots[i].name + ".png";
            ASSERT_TRUE(png_size(path, &w, &h)) << path;
            EXPECT_EQ(w, set.w) << path;
            EXPECT_EQ(h, set.h) << path;
        }
    }
    // The backdrops are the copy's pictures: the main one behind the main
    // page (at the right edge in the compact layout), the other behind a
    // sub-page; the first-start pages keep the stone.
    struct Probe {
        // The colours are the ones given to picture(), with full alpha in front. A probe with is
        // false must not find the colour: in compact-main a 4:3 picture 900 high is 1200 wide and
        // starts at x = 400 or further right, so x = 300 lies outside it.
        const char *shot;
        int x, y;
        uint32_t colour;
        bool is;
    } probes[] = {
        {"main", 780, 100, 0xff3c5a28, true},           {"main", 780, 250, 0xff8c6428, true},
        {"tools", 780, 100, 0xff283c5a, true},          {"welcome", 10, 300, 0xff3c5a28, false},
        {"compact-main", 1590, 100, 0xff3c5a28, true}, {"compact-main", 300, 100, 0xff3c5a28, false},
        {"compact-tools", 10, 100, 0xff283c5a, true},
    };
    std::string decoded;
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    for (const Probe &p : probes) {
        // A picture is decoded when the name changes, so probes of one shot stand next to each
        // other in the table.
        if (decoded != p.shot) {
            decoded = p.shot;
            ASSERT_TRUE(png_read_back(shots_dir() + "/" + p.shot + ".png", &w, &h, &px));
        }
        EXPECT_EQ(px[(size_t)p.y * w + p.x] == p.colour, p.is)
            << p.shot << " " << p.x << "," << p.y << ": " << std::hex << px[(size_t)p.y * w + p.x];
    }
}

// A picture of the copy that is no picture: the page draws without it, and
// the log says so once; the other picture still shows.
TEST_F(LauncherWindow, BadPictureGivesNoBackdropAndOneLine) {
    std::string good = picture(64, 48, 0x3c5a28, 0x8c6428);
    // Takes the string by value, so the good picture stays whole for the other cases. The highest
    // byte is written first, as the chunks store their numbers.
    auto be32 = [](std::string s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (24 - 8 * i));
        return s;
    };
    // A chunk is a four-letter name, a four-byte length and then its data. So bmhd + 4 is the
    // length, bmhd + 8 the width and height at two bytes each (0x00000030 is width 0, height 48),
    // and bmhd + 16 the number of planes.
    size_t bmhd = good.find("BMHD"), body = good.find("BODY");
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut header", good.substr(0, 19)},
        {"cut before the body", good.substr(0, body)},
        {"interleaved", good.substr(0, 8) + "ILBM" + good.substr(12)},
        {"BMHD longer than the file", be32(good, bmhd + 4, 0xFFFFFFFF)},
        {"BMHD of 18 bytes only", be32(good, bmhd + 4, 18)},
        {"width 0", be32(good, bmhd + 8, 0x00000030)},
        {"4 planes", good.substr(0, bmhd + 16) + '\x04' + good.substr(bmhd + 17)},
    };
    for (const Case &c : cases) {
        struct Arg {
            const Case *c;
            std::string dir;
            std::string good;
        } arg = {&c, test_tmpdir("lbadpic"), good};
        std::string out;
        ASSERT_EQ(run_forked(
                      [](void *p) {
                          Arg *a = (Arg *)p;
                          use_data_folder(a->dir);
                          demo_copied();
                          std::string pics = std::string(module_installed_dir()) + "/GFX/PICS";
                          run_command("mkdir -p '" + pics + "'");
                          write_text(pics + "/SETUP010.LBM", a->c->bytes);
                          write_text(pics + "/SETUP013.LBM", a->good);
                          // The log is opened before the launcher starts, so that a line about the
                          // picture written during the start is in the file the parent reads.
                          log_open(user_dir(), 0);
                          start_launcher(a->dir);
                          pass();
                          report("main %d options %d", launcher.pic_main.pixels != nullptr,
                                 launcher.pic_options.pixels != nullptr);
                          // Going to another page and back makes the main page draw again without
                          // its picture; the log must still hold a single line about it.
                          launcher.page = PAGE_TOOLS;
                          pass();
                          launcher.page = PAGE_MAIN;
                          pass();
                          launcher_finish();
                      },
                      &arg, &out),
                  0)
            << c.name << "\n" << out;
        std::vector<std::string> r = reports(out);
        ASSERT_EQ(r.size(), 1u) << c.name << "\n" << out;
        EXPECT_EQ(r[0], "main 0 options 1") << c.name;
        std::string log = read_text(arg.dir + "/kilnbrook.log");
        size_t first = log.find("launcher: no picture SETUP010.LBM in the copy");
        EXPECT_NE(first, std::string::npos) << c.name << "\n" << log;
        // Searches on behind the first hit with a shorter text, so a line about the other picture
        // would be found as well.
        EXPECT_EQ(log.find("launcher: no picture", first + 1), std::string::npos) << c.name << "\n" << log;
    }
}

// ---- the whole program under Xvfb ----

class LauncherXvfb : public XvfbSuite<> {
protected:
    // Runs the launcher with a script over the data folder dir/user.
    int launcher(const std::string &dir, const std::string &script, std::string *out) {
        // In the tests of this suite the name launcher means this method and hides the launcher's
        // state. The script and the pictures lie in dir, the data folder in dir/user, so the
        // program starts without a data folder of its own.
        write_text(dir + "/s.txt", script);
        // Sound goes to SDL's dummy driver, so no device is needed. A launcher that hangs is ended
        // after 120 seconds, and its status is then not the 0 the tests expect.
        return run_command("DISPLAY=" + display + " SDL_AUDIODRIVER=dummy PATH=/usr/bin:/bin timeout 120 " + kilnbrook() + " --user-dir '" +
                               dir + "/user' --script '" + dir + "/s.txt' --shots '" + dir + "' 2>&1",
                           out);
    }
};

// Each part is searched from where the one before it was found, not from behind it. Other lines
// may stand between them, but naming a part twice does not ask for it twice.
static bool in_order(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const std::string &p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

// A new user's first start: welcome, the folder chosen, copied, the handheld
// maps skipped, translated, the demo played to its chosen end, and the
// window back on the main page with the box for that end.
TEST_F(LauncherXvfb, FirstStartToTheGameAndBack) {
    std::string dir = test_tmpdir("le2e");
    std::string out;
    // The number in front is the time a line is due, and the gaps leave room for copying,
    // translating and the game's run. "choose" comes before the click, so that the answer is ready
    // when the folder is asked for; likewise the game's arguments are set before Return presses
    // Play. Its exit=5 comes back in the log as code 5.
    int st = launcher(dir,
                      "0.5 shot welcome\n"
                      "1.0 choose " + demo_game() + "\n"
                      "1.2 click 580 544\n"  // Choose game folder…
                      "2.5 shot ds-offer\n"
                      "3.0 key Escape\n"  // Skip
                      "5.0 shot main\n"
                      "5.2 game -- exit=5\n"
                      "5.4 key Return\n"  // Play
                      "12.0 shot back\n"
                      "12.5 key Return\n"  // OK
                      "13.0 shot closed\n"
                      "13.5 quit\n",
                      &out);
    EXPECT_EQ(st, 0) << out;
    std::string log = read_text(dir + "/user/kilnbrook.log");
    EXPECT_TRUE(in_order(log, {"launcher: data folder " + dir + "/user/, no game yet", "screenshot " + dir + "/welcome.png",
                               "install: " + demo_game() + " holds the version of config demo.json",
                               "launcher: comfort patches on, game patches off", "screenshot " + dir + "/ds-offer.png",
                               "translated H2.EXE into " + dir + "/user/gen", "screenshot " + dir + "/main.png",
                               "started the game", "game: demo: Kilnbrook II built-in demo program", " checks, 0 failed", "the game ended with code 5",
                               "screenshot " + dir + "/back.png", "screenshot " + dir + "/closed.png"}))
        << log;
    EXPECT_EQ(read_text(dir + "/user/settings.ini").find("camera_keys=1") != std::string::npos, true)
        << read_text(dir + "/user/settings.ini");
    // The pages differ where they should: the box dims the main page, and
    // its OK gives the page back as it was.
    std::vector<uint32_t> main, back, closed, px;
    int w, h;
    // The three pictures must have the same size, because the loop below compares them with one
    // index.
    for (auto [name, into] : {std::pair{"main", &main}, {"back", &back}, {"closed", &closed}}) {
        ASSERT_TRUE(png_read_back(dir + "/" + name + ".png", &w, &h, into)) << name;
        EXPECT_EQ(w, 800);
        EXPECT_EQ(h, 600);
    }
    size_t dimmed = 0, same = 0;
    for (size_t i = 0; i < main.size(); i++) {
        // Looks at the lowest byte alone, the blue one. A pixel whose blue is already 0 cannot get
        // darker and is not counted, so the bar is half of the 480000 pixels; closed may differ
        // from main in fewer than 4800.
        dimmed += (back[i] & 0xff) < (main[i] & 0xff);
        same += closed[i] == main[i];
    }
    EXPECT_GT(dimmed, main.size() / 2);
    EXPECT_GT(same, main.size() * 99 / 100);
    ASSERT_TRUE(png_read_back(dir + "/welcome.png", &w, &h, &px));
    EXPECT_NE(px, main);
}

// A script's "quit" while the game runs ends the game too.
TEST_F(LauncherXvfb, QuitWhileTheGameRuns) {
    std::string dir = test_tmpdir("lquit");
    std::string out;
    int st = launcher(dir,
                      "0.5 choose " + demo_game() + "\n"
                      "0.7 key Return\n"
                      "2.0 key Escape\n"
                      "4.0 game -- show\n"
                      "4.2 key Return\n"
                      "7.0 quit\n",
                      &out);
    EXPECT_EQ(st, 0) << out;
    std::string log = read_text(dir + "/user/kilnbrook.log");
    // The video mode line shows that the game was really up when "quit" came, and not still
    // starting. No line about its end may follow, as that belongs to a game that ended by itself.
    EXPECT_TRUE(in_order(log, {"started the game", "video mode 0x101"})) << log;
    EXPECT_EQ(log.find("the game ended"), std::string::npos) << log;
    // No game of this data folder is left running.
    std::string left;
    std::string copy = dir + "/user/game";
    DIR *d = opendir("/proc");
    for (struct dirent *e; d && (e = readdir(d));) {
        // The arguments in cmdline are separated by zero bytes. The length 3 keeps the one after
        // -g in the string, and the one behind the path makes it match as a whole argument, so a
        // game of another data folder is not taken for this one.
        std::string cmd = read_text(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmd.find(std::string("-g\0", 3) + copy + '\0') != std::string::npos) left += e->d_name;
    }
    if (d) closedir(d);
    EXPECT_EQ(left, "");
}
