/*
 * Checks the launcher's script reader and its timed playback, without a window. Single lines go
 * straight to launcher_script_parse. The other tests use the Script fixture: load writes a text to
 * disk and reads it as a script, at moves a fake clock and runs whatever is due, and the recording
 * actions append to the shared calls vector, which the tests compare. SetUp has to clear that
 * vector, install the actions and reset the clock before a script is loaded, because all of these
 * are globals that outlive a test.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "frontend/launcher_core.h"
#include "runtime/host_posix.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

// A line holds a time in seconds, a command and the rest as one argument. Line ends are dropped, a
// carriage return included, but other trailing blanks belong to the argument. A command longer
// than 15 characters is split there, and its remainder opens the argument.
TEST(LauncherScript, ReadingALine) {
    struct Case {
        const char *line;
        bool step;
        double time;
        const char *command, *argument;
    } cases[] = {
        {"0.5 click 100 200\n", true, 0.5, "click", "100 200"},
        {"2 key Left Ctrl\r\n", true, 2, "key", "Left Ctrl"},
        {"3   choose   /games/Die Hollmer II \n", true, 3, "choose", "/games/Die Hollmer II "},
        {"4 quit", true, 4, "quit", ""},
        {"  1e1 quit\n", true, 10, "quit", ""},
        {"7 averyveryverylongcommand rest\n", true, 7, "averyveryverylo", "ngcommand rest"},
        {"# 1 quit\n", false, 0, "", ""},
        {"#\n", false, 0, "", ""},
        {"1.5\n", false, 0, "", ""},
        {"1.5   \n", false, 0, "", ""},
        {"soon quit\n", false, 0, "", ""},
        {"\n", false, 0, "", ""},
    };
    for (const Case &c : cases) {
        ScriptStep s;
        EXPECT_EQ(launcher_script_parse(c.line, &s), c.step) << c.line;
        // The parser fills s only for a step, and s starts uninitialised, so its fields are not
        // looked at otherwise.
        if (!c.step) continue;
        EXPECT_EQ(s.time, c.time) << c.line;
        EXPECT_STREQ(s.command, c.command) << c.line;
        EXPECT_STREQ(s.argument, c.argument) << c.line;
    }
}

// What the actions were asked to do, in order.
static std::vector<std::string> calls;
// Tenths are kept by scaling before the cast: 12.5 is recorded as 125.
static void on_click(float x, float y) { calls.push_back("click " + std::to_string((int)(x * 10)) + " " + std::to_string((int)(y * 10))); }
static void on_wheel(float x, float y, float n) {
    calls.push_back("wheel " + std::to_string((int)x) + " " + std::to_string((int)y) + " " + std::to_string((int)n));
}
static void on_key(const char *name) { calls.push_back(std::string("key ") + name); }
static void on_shot(const char *path) { calls.push_back(std::string("shot ") + path); }

static uint64_t fake_now;
static uint64_t fake_clock(void) { return fake_now; }

class Script : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = test_tmpdir("lscript");
        calls.clear();
        script_actions = {on_click, on_wheel, on_key, on_shot};
        launcher_clock = fake_clock;
        // The clock counts microseconds and starts at 5 s, so a script time taken for an absolute
        // clock time would show.
        fake_now = 5000000;
        opt_shot_dir = nullptr;
        script_game_args[0] = 0;
        char drop[DIALOG_PATH_SIZE];
        // Takes and discards an answer that an earlier test may have left waiting.
        script_take_answer(drop, sizeof drop);
    }
    void TearDown() override {
        launcher_clock = host_time_us;
        script_actions = {};
        // A test may have pointed this at a string of its own, which is gone by now.
        opt_shot_dir = nullptr;
    }
    void load(const std::string &text) {
        write_text(dir + "/s.txt", text);
        launcher_script_load((dir + "/s.txt").c_str());
    }
    // Script time in seconds, so at(2.5) sets the clock to 7500000. The result is true when a quit
    // step ran.
    bool at(double seconds) {
        fake_now = 5000000 + (uint64_t)(seconds * 1e6);
        return launcher_script_run();
    }
};

TEST_F(Script, StepsRunInFileOrderWhenDue) {
    load("0 click 12.5 40\n"
         "1 wheel 400 300 -3\n"
         "# 1 key Escape\n"
         "3 key Return\n"
         "2 key Tab\n"
         "3 click 1\n"
         "3 wheel 1 2\n"
         "3 bogus 1 2\n"
         "4 quit\n"
         "4 key Escape\n");
    EXPECT_TRUE(launcher_script_loaded());
    int n;
    launcher_script_steps(&n);
    // Ten lines less the comment: steps with missing numbers or an unknown command still count,
    // and fail only when run.
    EXPECT_EQ(n, 9);
    EXPECT_FALSE(at(0));
    EXPECT_EQ(calls, std::vector<std::string>({"click 125 400"}));
    EXPECT_FALSE(at(0.999));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(at(2.5));  // the step at 2 s waits behind the one at 3 s
    EXPECT_EQ(calls, std::vector<std::string>({"click 125 400", "wheel 400 300 -3"}));
    // Return and the overdue Tab run; the click with one number, the wheel with two and the
    // unknown command record nothing.
    EXPECT_FALSE(at(3));
    EXPECT_EQ(calls, std::vector<std::string>({"click 125 400", "wheel 400 300 -3", "key Return", "key Tab"}));
    EXPECT_TRUE(at(10));  // quit ends the pass: the key after it stays
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_FALSE(at(10));
    EXPECT_EQ(calls, std::vector<std::string>({"click 125 400", "wheel 400 300 -3", "key Return", "key Tab",
                                               "key Escape"}));
}

TEST_F(Script, ChooseGameAndShot) {
    load("0 choose /first\n"
         "0 choose /games/H2\n"
         "0 choose\n"
         "0 game --music fm\n"
         "0 shot welcome\n");
    at(0);
    char path[DIALOG_PATH_SIZE];
    // The later choose replaced the first, and the one without a path changed nothing.
    ASSERT_TRUE(script_take_answer(path, sizeof path));
    EXPECT_STREQ(path, "/games/H2");
    EXPECT_FALSE(script_take_answer(path, sizeof path));
    EXPECT_STREQ(script_game_args, "--music fm");
    EXPECT_TRUE(calls.empty()) << "a shot without --shots";

    std::string shots = dir + "/shots";
    opt_shot_dir = shots.c_str();
    load("1 shot main\n1 shot\n");
    at(1);
    EXPECT_EQ(calls, std::vector<std::string>({"shot " + shots + "/main.png"}));
}

TEST_F(Script, LimitsOfTheFile) {
    // The rest of an over-long line is dropped, not read as a step.
    std::string tail = "5 quit\n";
    // The prefix has 7 characters, so with 1092 letters the tail starts at offset 1099. A reader
    // that took 1099 characters at a time would find a quit at 5 s there.
    std::string line = "1 game " + std::string(1099 - 7, 'a') + tail;
    std::string text = line;
    for (int i = 0; i < 140; i++) text += "9 key Space\n";
    load(text);
    int n;
    const ScriptStep *steps = launcher_script_steps(&n);
    EXPECT_EQ(n, SCRIPT_STEPS_MAX);
    EXPECT_STREQ(steps[0].command, "game");
    EXPECT_STREQ(steps[1].command, "key");
    // Six seconds is past the hidden quit and before the keys at 9 s, so true here would mean that
    // the tail was read.
    EXPECT_FALSE(at(6));

    std::string out;
    // Failing to open a script ends the process, so this runs in a child.
    int status = run_forked(
        [](void *) {
            opt_headless = true;  // no message box
            launcher_script_load("/nonexistent/launcher.txt");
        },
        nullptr, &out);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot open script /nonexistent/launcher.txt"), std::string::npos) << out;
}
