/*
 * Exercises the launcher's handling of the game as a child process, first through plain function
 * calls and then with real processes. The early tests hand fixed input to the argument builder,
 * the output reader, the wait status decoding and the verdict on an end. The fixture then runs
 * shell scripts in place of the game and polls until one has ended or been started again. The
 * output reader collects into the global child record, so tests that feed it clear that record
 * first. Paths, script words, clock and child program are process-wide too, and the fixture sets
 * them before each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/launcher_core.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

// Walks to the null pointer that ends the list, so game_args must have terminated it; without one
// this would run off the array.
static std::vector<std::string> list_of(const char *const *args) {
    std::vector<std::string> out;
    for (; *args; args++) out.push_back(*args);
    return out;
}

TEST(GameArgs, ListFromTheLauncherArgumentsSettingAndScript) {
    // The order to keep is: the launcher's own arguments without --script and its value, the five
    // fixed ones from -g to --launched, the -v flags, the game words, then -- and what followed
    // it. A --script behind -- belongs to the game and stays, and a --script with no value is
    // dropped alone.
    struct Case {
        const char *what;
        std::vector<const char *> argv;
        // Setting 1 gives two -v and 2 gives three, while 0 and 5 give none.
        int log;
        const char *extra;
        std::vector<std::string> want;
    } cases[] = {
        {"script left out, rest after --",
         {"prog", "--script", "s.txt", "--shots", "out", "--", "x", "y"}, 0, "",
         {"prog", "--shots", "out", "-g", "G", "--gen", "N", "--launched", "--", "x", "y"}},
        {"log 2 and game words",
         {"prog"}, 2, "--music  fm  --nosound",
         {"prog", "-g", "G", "--gen", "N", "--launched", "-v", "-v", "-v", "--music", "fm", "--nosound"}},
        {"log 1", {"prog", "-q"}, 1, " ", {"prog", "-q", "-g", "G", "--gen", "N", "--launched", "-v", "-v"}},
        {"log 5", {"prog"}, 5, "", {"prog", "-g", "G", "--gen", "N", "--launched"}},
        {"--script last", {"prog", "--script"}, 0, "", {"prog", "-g", "G", "--gen", "N", "--launched"}},
        {"--script after --", {"prog", "--", "--script", "game.txt"}, 0, "--fps",
         {"prog", "-g", "G", "--gen", "N", "--launched", "--fps", "--", "--script", "game.txt"}},
    };
    for (const Case &c : cases) {
        // Each case gets a writable copy, so whatever the call does to the words cannot touch the
        // string literals in the table.
        char extra[SCRIPT_ARG_SIZE];
        snprintf(extra, sizeof extra, "%s", c.extra);
        const char *out[GAME_ARGS_MAX];
        int n = game_args((int)c.argv.size(), (char **)c.argv.data(), "G", "N", c.log, extra, out);
        EXPECT_EQ(list_of(out), c.want) << c.what;
        // The count leaves out the closing null, as the size of the wanted list does.
        EXPECT_EQ(n, (int)c.want.size()) << c.what;
    }
}

// However many arguments come, the list keeps its bounds: 76 of the
// launcher's own, game words up to entry 87, the rest up to entry 93.
TEST(GameArgs, Bounds) {
    std::vector<std::string> words;
    for (int i = 0; i < 120; i++) words.push_back("a" + std::to_string(i));
    std::vector<const char *> argv = {"prog"};
    // The words are all made before the first c_str() is taken: a growing vector moves its
    // strings, and short ones carry their bytes along, which would leave argv with stale pointers.
    for (int i = 0; i < 100; i++) argv.push_back(words[i].c_str());
    std::string extra_words;
    for (int i = 0; i < 20; i++) extra_words += " w" + std::to_string(i);
    char extra[SCRIPT_ARG_SIZE];
    snprintf(extra, sizeof extra, "%s", extra_words.c_str());
    const char *out[GAME_ARGS_MAX];
    int n = game_args((int)argv.size(), (char **)argv.data(), "G", "N", 2, extra, out);
    ASSERT_EQ(n, GAME_ARGS_MAX - 1);
    EXPECT_EQ(out[n], nullptr);
    // prog is entry 0, so a74 is the 76th entry. The five fixed ones take 76 to 80, log setting 2
    // puts -v in 81 to 83, and 84 to 87 have room for only w0 to w3 of the twenty game words.
    EXPECT_STREQ(out[75], "a74");
    EXPECT_STREQ(out[76], "-g");
    EXPECT_STREQ(out[80], "--launched");
    EXPECT_STREQ(out[83], "-v");
    EXPECT_STREQ(out[84], "w0");
    EXPECT_STREQ(out[87], "w3");
    EXPECT_STREQ(out[88], "a75");  // where the launcher's own were cut
    EXPECT_STREQ(out[93], "a80");
}

// Hands over the bytes with their length, in one piece, as a single read of the game's output
// would.
static void feed(const std::string &bytes) { child_feed(bytes.data(), bytes.size()); }

// Resets just what the output reader gathers. A zero line_len matters because a case may end in
// the middle of a line, and that rest would be joined to the next case's first line.
static void clear_child() {
    child.line_len = 0;
    child.fatal[0] = child.errors[0] = 0;
    child.outer_loop_error = false;
}

TEST(GameLine, RulesForEachKindOfLine) {
    // A bare \r ends a line as \n does, so "CRITICAL ERROR one\rplain line" keeps only its first
    // half. The first fatal line wins and loses its prefix, while game errors add up with a
    // newline between them. A line with a log tag is not searched for markers, nor is the indented
    // one after it.
    struct Case {
        const char *what;
        std::string output;
        const char *fatal, *errors;
        bool outer;
    } cases[] = {
        {"fatal line", "[info] start\r\n[fatal] no memory\r\n[fatal] second\n", "no memory", "", false},
        {"own log lines and continuations", "[error] CRITICAL ERROR\n  CRITICAL ERROR in a dump\n\n", "", "", false},
        {"game errors", "CRITICAL ERROR one\rplain line\nOUTER MAIN LOOP ERROR HEAP two\n", "",
         "CRITICAL ERROR one\nOUTER MAIN LOOP ERROR HEAP two", true},
        {"fatal prefix needs its space", "[fatal]x\n", "", "", false},
        {"unterminated line waits", "CRITICAL ERROR pending", "", "", false},
    };
    for (const Case &c : cases) {
        clear_child();
        feed(c.output);
        EXPECT_STREQ(child.fatal, c.fatal) << c.what;
        EXPECT_STREQ(child.errors, c.errors) << c.what;
        EXPECT_EQ(child.outer_loop_error, c.outer) << c.what;
    }
}

TEST(GameLine, LongLinesAndAFullErrorList) {
    // A line keeps its first 1023 bytes: a marker ending at byte 1023 is
    // seen, one byte later it is cut.
    for (int pad : {1009, 1010}) {
        clear_child();
        // The marker has 14 bytes: 1009 + 14 = 1023 just fits, while 1010 + 14 = 1024 loses the
        // final R and no longer matches.
        feed(std::string(pad, 'x') + "CRITICAL ERROR" + std::string(4000, 'y') + "\n");
        EXPECT_EQ(child.errors[0] != 0, pad == 1009) << pad;
        // The newline ends an overlong line too and leaves the buffer empty for the next one.
        EXPECT_EQ(child.line_len, 0u);
    }
    clear_child();
    feed("CRITICAL ERROR" + std::string(900, 'e') + "\n");
    // The line has 914 bytes, but one error adds at most 500 to the list, which leaves room for
    // later ones.
    EXPECT_EQ(strlen(child.errors), 500u);
    for (int i = 0; i < 10; i++) feed("CRITICAL ERROR again\n");
    EXPECT_LT(strlen(child.errors), sizeof child.errors);
    // Byte 500 is the newline between entries, so the next error starts at 501. Comparing 21 bytes
    // takes in the newline after its 20, which shows that a further entry follows.
    EXPECT_EQ(strncmp(child.errors + 501, "CRITICAL ERROR again\n", 21), 0);

    clear_child();
    // The prefix has 8 bytes and 8 + 1015 = 1023, so the whole line fits the line buffer and the
    // cut to 1000 is the fatal text's own limit.
    feed("[fatal] " + std::string(1015, 'f') + "\n");
    EXPECT_EQ(strlen(child.fatal), 1000u);
}

TEST(ChildEnd, CodesOfWaitStatuses) {
    // A wait status holds the exit code in bits 8 to 15 and the ending signal in the low 7, with
    // 0x80 marking a core dump. Signals come back negative, so signal 11 cannot be mistaken for
    // exit code 11.
    EXPECT_EQ(child_end_code(0), 0);
    EXPECT_EQ(child_end_code(5 << 8), 5);
    EXPECT_EQ(child_end_code(255 << 8), 255);
    EXPECT_EQ(child_end_code(SIGSEGV), -SIGSEGV);
    EXPECT_EQ(child_end_code(SIGKILL | 0x80), -SIGKILL);  // with a core dump
}

TEST(ChildEnd, Verdicts) {
    const uint64_t s = 1000000;
    // Codes 2 and 3 ask for a restart. A run of up to 3 s is refused one, and a run of up to 10 s
    // counts as quick, so 2 after 5 s restarts the first time but is refused with a box when a
    // quick end came just before. A fatal line overrides the request, and it also goes before the
    // collected errors.
    struct Case {
        const char *what;
        // In order: end code, run time in microseconds, fatal text, collected errors, whether an
        // outer loop error was among them, and how many quick ends came in a row before this one.
        ChildEnd end;
        bool restart, quick;
        // A box of -1 means none is shown, and the fields after it are then not compared.
        int box, code, detail_text;
        const char *detail;
    } cases[] = {
        {"normal end", {0, 60 * s, "", "", false, 0}, false, false, -1, 0, -1, ""},
        {"fatal path's status", {1, 60 * s, "", "", false, 0}, false, false, -1, 0, -1, ""},
        {"restart after 10 s", {2, 10 * s, "", "", false, 0}, true, true, -1, 0, -1, ""},
        {"restart with 3", {3, 600 * s, "", "", false, 1}, true, false, -1, 0, -1, ""},
        {"2 after 2 s", {2, 2 * s, "", "", false, 0}, false, true, -1, 0, -1, ""},
        {"2 at exactly 3 s", {2, 3 * s, "", "", false, 0}, false, true, -1, 0, -1, ""},
        {"2 just after 3 s", {2, 3 * s + 1, "", "", false, 0}, true, true, -1, 0, -1, ""},
        {"restart with a fatal line", {2, 60 * s, "bad", "", false, 0}, false, false, 128, 0, -1, "bad"},
        {"fatal line", {1, 60 * s, "no memory", "CRITICAL ERROR x", true, 0}, false, false, 128, 0, -1,
         "no memory"},
        {"game error", {0, 60 * s, "", "OUTER MAIN LOOP ERROR a\nCRITICAL ERROR b", true, 0}, false, false, 128, 0,
         -1, "OUTER MAIN LOOP ERROR a\nCRITICAL ERROR b"},
        {"critical error alone", {0, 60 * s, "", "CRITICAL ERROR b", false, 0}, false, false, -1, 0, -1, ""},
        {"code 5", {5, 60 * s, "", "", false, 0}, false, false, 129, 5, 131, ""},
        {"signal", {-11, 1 * s, "", "", false, 0}, false, false, 129, -11, 131, ""},
        {"quick 2 again", {2, 5 * s, "", "", false, 1}, false, true, 129, 2, TEXT_RESTART_REFUSED, ""},
        {"quick 3 again, at once", {3, 100000, "", "", false, 3}, false, true, 129, 3, TEXT_RESTART_REFUSED, ""},
        {"2 after a long run", {2, 11 * s, "", "", false, 1}, true, false, -1, 0, -1, ""},
    };
    for (const Case &c : cases) {
        ChildVerdict v = child_verdict(&c.end);
        EXPECT_EQ(v.restart, c.restart) << c.what;
        EXPECT_EQ(v.quick, c.quick) << c.what;
        EXPECT_EQ(v.box.text, c.box) << c.what;
        if (c.box >= 0) {
            EXPECT_EQ(v.box.code, c.code) << c.what;
            EXPECT_EQ(v.box.detail_text, c.detail_text) << c.what;
            EXPECT_STREQ(v.box.detail, c.detail) << c.what;
        }
    }
    // The same end is judged twice with only the error text changed: the heap report is wanted
    // when that text mentions HEAP, not for every outer loop error.
    ChildEnd heap = {0, s, "", "OUTER MAIN LOOP ERROR HEAP", true, 0};
    EXPECT_TRUE(child_verdict(&heap).heap_log);
    heap.errors = "OUTER MAIN LOOP ERROR";
    EXPECT_FALSE(child_verdict(&heap).heap_log);
}

// Real children: shell scripts started as the game.
static uint64_t fake_now;
// Stands in for host_time_us and moves only when a test changes fake_now, so a run of 60 s costs
// no real time.
static uint64_t fake_clock(void) { return fake_now; }

class Child : public testing::Test {
protected:
    std::string dir;
    std::vector<const char *> argv;
    void SetUp() override {
        // Settings are read back at every end: they live in a data folder of the test's own.
        static std::string data = test_tmpdir("childdata");
        // The name is static because opt_user_dir is given its c_str(), which has to outlast the
        // fixture object of a single test.
        opt_user_dir = data.c_str();
        dir = test_tmpdir("child");
        argv = {"prog", "--script", "s.txt", "--", "x"};
        launcher_keep_args((int)argv.size(), (char **)argv.data());
        snprintf(launcher_paths.game_path, sizeof launcher_paths.game_path, "%s/game", dir.c_str());
        snprintf(launcher_paths.gen_path, sizeof launcher_paths.gen_path, "%s/gen", dir.c_str());
        // The scripts inherit the environment and find the test's folder through this variable.
        setenv("CHILD_DIR", dir.c_str(), 1);
        // Words left by an earlier test would otherwise go to the first start of this one.
        script_game_args[0] = 0;
        launcher_clock = host_time_us;
    }
    // Runs after a failed ASSERT as well, so a child still going is stopped before the program and
    // the clock are put back for the next test.
    void TearDown() override {
        child_stop();
        launcher_child_program = nullptr;
        launcher_clock = host_time_us;
    }
    void program(const std::string &body) {
        std::string path = dir + "/game.sh";
        write_text(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        // Static because launcher_child_program is given a pointer into it, and the local path is
        // gone when this returns, before the child is started.
        static std::string keep;
        keep = path;
        launcher_child_program = keep.c_str();
    }
    // Polls as the frame loop does until the child has ended or restarted.
    int until_end(LauncherBox *box, int *running_polls = nullptr) {
        for (int i = 0; i < 20000; i++) {
            int r = child_poll(box);
            if (r != CHILD_RUNNING) return r;
            if (running_polls) ++*running_polls;
            usleep(1000);
        }
        ADD_FAILURE() << "the child did not end";
        return -1;
    }
    // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failed start and
    // meets the failure again at its own checks.
    void start(LauncherBox *box) { ASSERT_TRUE(start_game(box)) << box->detail; }
};

TEST_F(Child, EndsAndTheirBoxes) {
    // A last line without a newline counts once the child has ended, which is how "at the end"
    // gets into a box. The doubled backslashes leave the escapes for the shell's printf to turn
    // into real CR and LF bytes.
    struct Case {
        const char *what;
        std::string body;
        int box, code, detail_text;
        const char *detail;
    } cases[] = {
        {"fatal line, CR LF", "printf '[info] up\\r\\n[fatal] guest fault at 1234\\r\\n'; exit 1\n", 128, 0, -1,
         "guest fault at 1234"},
        {"no newline ever", "printf 'CRITICAL ERROR tail'; sleep 0.2; printf ' end'; exit 5\n", 129, 5, 131, ""},
        {"last line unterminated", "printf 'x\\nOUTER MAIN LOOP ERROR at the end'; exit 0\n", 128, 0, -1,
         "OUTER MAIN LOOP ERROR at the end"},
        {"signal", "kill -SEGV $$\n", 129, -SIGSEGV, 131, ""},
        {"standard error too", "echo '[fatal] said on stderr' >&2; exit 1\n", 128, 0, -1, "said on stderr"},
        {"quiet end", "exit 0\n", -1, 0, -1, ""},
    };
    for (const Case &c : cases) {
        program(c.body);
        LauncherBox box;
        start(&box);
        EXPECT_TRUE(game_running());
        ASSERT_EQ(until_end(&box), CHILD_ENDED) << c.what;
        EXPECT_FALSE(game_running());
        // A quiet end has to give -1 here, so the ending poll must set the text even when there is
        // nothing to show.
        EXPECT_EQ(box.text, c.box) << c.what;
        if (c.box >= 0) {
            EXPECT_EQ(box.code, c.code) << c.what;
            EXPECT_EQ(box.detail_text, c.detail_text) << c.what;
            EXPECT_STREQ(box.detail, c.detail) << c.what;
        }
    }
}

// Lines longer than a read, and output bigger than the pipe holds.
TEST_F(Child, LinesOverTheReadBuffer) {
    // The first line has 6014 bytes and its marker lies behind the part that is kept, so it must
    // not appear in the box. The 2000 lines of 100 bytes make 200000, more than a Linux pipe
    // usually holds, so the child can finish only while the polls keep reading.
    program("python3 -c \"import sys; sys.stdout.write('x' * 6000 + 'CRITICAL ERROR\\n' + "
            "'OUTER MAIN LOOP ERROR HEAP\\n' + ('y' * 99 + '\\n') * 2000); sys.stdout.flush()\"\n");
    LauncherBox box;
    start(&box);
    ASSERT_EQ(until_end(&box), CHILD_ENDED);
    EXPECT_EQ(box.text, 128);
    EXPECT_STREQ(box.detail, "OUTER MAIN LOOP ERROR HEAP");
}

// The output ends long before the child does, and a process the child left
// behind may hold the output open after it has gone: neither waits.
TEST_F(Child, OutputAndProcessEndApart) {
    // The exec closes both outputs 0.3 s before the exit. Polls in between must still say running,
    // and the code 6 must not get lost.
    program("echo 'CRITICAL ERROR early'; exec >&- 2>&-; sleep 0.3; exit 6\n");
    LauncherBox box;
    start(&box);
    int running = 0;
    ASSERT_EQ(until_end(&box, &running), CHILD_ENDED);
    EXPECT_GT(running, 0);
    EXPECT_EQ(box.text, 129);
    EXPECT_EQ(box.code, 6);

    std::string pidfile = dir + "/left.pid";
    // The background sleep inherits the output and holds it open for 30 s after the shell has
    // gone; the limit of 20 s below tells whether the launcher waited for it.
    program("sleep 30 & echo $! > \"$CHILD_DIR/left.pid\"; echo '[fatal] gone'; exit 1\n");
    start(&box);
    uint64_t began = host_time_us();
    ASSERT_EQ(until_end(&box), CHILD_ENDED);
    EXPECT_LT(host_time_us() - began, 20000000u) << "waited for the output's end";
    EXPECT_STREQ(box.detail, "gone");
    int left = atoi(read_text(pidfile).c_str());
    // A missing or empty pid file reads as 0, and kill with pid 0 would signal the test's own
    // process group.
    if (left > 0) kill(left, SIGKILL);
}

TEST_F(Child, ArgumentsReachTheChildAndScriptWordsServeOneStart) {
    // $$ is the shell's own pid, so each start writes a file of its own that the test finds
    // through child.pid.
    program("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$CHILD_DIR/args.$$\"; exit 0\n");
    settings_set("log", 1);
    snprintf(script_game_args, sizeof script_game_args, "--music  fm");
    LauncherBox box;
    start(&box);
    EXPECT_STREQ(script_game_args, "");
    // Taken now because the second start puts its own pid there.
    pid_t first = child.pid;
    ASSERT_EQ(until_end(&box), CHILD_ENDED);
    start(&box);
    pid_t second = child.pid;
    ASSERT_EQ(until_end(&box), CHILD_ENDED);
    // The other tests of this fixture share the settings, so the value goes back.
    settings_set("log", 0);

    std::string g = launcher_paths.game_path, n = launcher_paths.gen_path;
    // Log setting 1 shows as two -v. Neither --script nor s.txt comes through, and the second
    // start lacks --music fm because the first one used the words up.
    EXPECT_EQ(read_text(dir + "/args." + std::to_string(first)),
              "-g\n" + g + "\n--gen\n" + n + "\n--launched\n-v\n-v\n--music\nfm\n--\nx\n");
    EXPECT_EQ(read_text(dir + "/args." + std::to_string(second)),
              "-g\n" + g + "\n--gen\n" + n + "\n--launched\n-v\n-v\n--\nx\n");
}

TEST_F(Child, StartFailureOpensTheBox) {
    // A program that cannot be run has to make start_game itself fail, with the system's reason in
    // the box, rather than look like a game that ended.
    launcher_child_program = "/nonexistent/kilnbrook";
    LauncherBox box = {};
    EXPECT_FALSE(start_game(&box));
    EXPECT_FALSE(game_running());
    EXPECT_EQ(box.text, 130);
    EXPECT_NE(strstr(box.detail, "No such file"), nullptr) << box.detail;
}

// The restart request with a clock the test moves: a restart after a long
// enough run, none after a short one, and a second quick 2 or 3 in a row
// stops the restarts with a box that says why.
TEST_F(Child, RestartRule) {
    launcher_clock = fake_clock;
    // Each start ends with the next code from the list in codes.
    write_text(dir + "/codes", "");
    // The script counts its starts in a file and exits with that line of codes: with "0\n3\n3\n",
    // the second start exits with 3. Past the end of the list it exits with 0.
    program("n=$(cat \"$CHILD_DIR/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$CHILD_DIR/count\"\n"
            "code=$(sed -n \"${n}p\" \"$CHILD_DIR/codes\"); exit ${code:-0}\n");
    struct Step {
        uint64_t ran_us;
        int poll;  // what the end of this start gives
        int box, detail_text;
    };
    // In "2 at once, played again" the first end after 0.1 s gives neither restart nor box but
    // still counts as quick, so the same end after Play again brings the refusal. The long runs
    // restart three times because none of them is quick.
    struct Case {
        const char *what;
        const char *codes;
        std::vector<Step> steps;
    } cases[] = {
        {"2 after 2 s", "2\n", {{2000000, CHILD_ENDED, -1, -1}}},
        {"2 after 20 s, then a normal end", "2\n0\n",
         {{20000000, CHILD_RESTARTED, -1, -1}, {60000000, CHILD_ENDED, -1, -1}}},
        {"3 after 5 s twice", "3\n3\n",
         {{5000000, CHILD_RESTARTED, -1, -1}, {5000000, CHILD_ENDED, 129, TEXT_RESTART_REFUSED}}},
        {"2 at once, played again", "2\n2\n0\n",
         {{100000, CHILD_ENDED, -1, -1}, {100000, CHILD_ENDED, 129, TEXT_RESTART_REFUSED},
          {30000000, CHILD_ENDED, -1, -1}}},
        {"long runs keep restarting", "2\n3\n2\n0\n",
         {{30000000, CHILD_RESTARTED, -1, -1}, {30000000, CHILD_RESTARTED, -1, -1},
          {30000000, CHILD_RESTARTED, -1, -1}, {30000000, CHILD_ENDED, -1, -1}}},
    };
    for (const Case &c : cases) {
        // Each case begins after a normal end, which ends any row of quick ends.
        write_text(dir + "/codes", std::string("0\n") + c.codes);
        // Without its count file the script begins at the first line of codes again.
        unlink((dir + "/count").c_str());
        std::vector<Step> steps = {{60000000, CHILD_ENDED, -1, -1}};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        LauncherBox box;
        fake_now = 1000000000;
        start(&box);
        for (size_t i = 0; i < steps.size(); i++) {
            const Step &s = steps[i];
            // The clock moves before the poll that can notice the end, so the run measures exactly
            // ran_us. A restart happens inside that poll and begins at the same fake time, from
            // which the next step counts.
            fake_now += s.ran_us;
            ASSERT_EQ(until_end(&box), s.poll) << c.what << " step " << i;
            EXPECT_EQ(box.text, s.box) << c.what << " step " << i;
            if (s.box >= 0) {
                EXPECT_EQ(box.detail_text, s.detail_text) << c.what << " step " << i;
            }
            // After CHILD_RESTARTED the next child is already running, so only a real end needs a
            // new start.
            if (s.poll == CHILD_ENDED && i + 1 < steps.size()) start(&box);  // Play again
        }
        EXPECT_FALSE(game_running()) << c.what;
    }
}

TEST_F(Child, HeapReportOfThisRunIsLogged) {
    std::string data = dir + "/data/";
    snprintf(launcher_paths.data_dir, sizeof launcher_paths.data_dir, "%s", data.c_str());
    // There is no such configuration file to name a folder, so the user data folder takes the name
    // without .json, which is where HEAP.LOG is put.
    snprintf(launcher_paths.config, sizeof launcher_paths.config, "h2_lctest.json");
    run_command("mkdir -p '" + data + "h2_lctest'");
    std::string heap = data + "h2_lctest/HEAP.LOG";
    setenv("HEAP_FILE", heap.c_str(), 1);
    int level = log_level;
    log_level = LOG_INFO;
    // The report is logged only if the errors mention HEAP and the file was written during this
    // run. The second case sets the file time far back; the third has a fresh file but no HEAP in
    // its error.
    struct Case {
        const char *what, *body;
        bool logged;
    } cases[] = {
        {"written now", "printf 'block 1: 64 KiB\\r\\nblock 2: free\\n' > \"$HEAP_FILE\"; "
                        "echo 'OUTER MAIN LOOP ERROR HEAP'; exit 0\n", true},
        {"from an earlier run", "printf 'old block\\n' > \"$HEAP_FILE\"; touch -d 2001-01-01 \"$HEAP_FILE\"; "
                                "echo 'OUTER MAIN LOOP ERROR HEAP'; exit 0\n", false},
        {"no heap error", "printf 'block 1\\n' > \"$HEAP_FILE\"; echo 'OUTER MAIN LOOP ERROR x'; exit 0\n", false},
    };
    for (const Case &c : cases) {
        program(c.body);
        LauncherBox box;
        testing::internal::CaptureStderr();
        start(&box);
        // The result is checked only after the capture has ended, so a failing ASSERT cannot leave
        // standard error captured for later tests.
        int r = until_end(&box);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, CHILD_ENDED);
        EXPECT_EQ(box.text, 128) << c.what;
        bool logged = err.find("HEAP.LOG: ") != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.what << "\n" << err;
        if (c.logged) {
            // Each line of the report gets the prefix, and the CR before its newline is gone.
            EXPECT_NE(err.find("HEAP.LOG: block 1: 64 KiB\n"), std::string::npos) << err;
            EXPECT_NE(err.find("HEAP.LOG: block 2: free\n"), std::string::npos) << err;
        }
    }
    log_level = level;
    launcher_paths.config[0] = 0;
}
