// The built-in demo program as the whole system sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

TEST(Demo, TranslatesWithoutDiscoveryWarnings) {
    std::string gen = test_tmpdir("demogen");
    std::string out;
    int status = run_command(binary_path("kilnbrook-tcc") + " --translate " + binary_path("demo/game") + " " + gen,
                             &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("H2.EXE: matched demo.json"), std::string::npos) << out;
    // The switch of the demo is found as a jump table; nothing is misdecoded.
    std::string log = read_text(gen + "/analysis.log");
    EXPECT_NE(log.find(" 1 jump tables"), std::string::npos) << log;
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

// The whole road: translate, build with TinyCC, run headless. The demo's exit
// status is the number of its checks that failed.
static int run_demo(const std::string &user, const std::string &extra, std::string *out) {
    return run_command(binary_path("kilnbrook-tcc") + " -g " + binary_path("demo/game") + " --user-dir " + user +
                           " --headless --quit-after 40 " + extra,
                       out);
}

TEST(Demo, PassesItsChecksAndSavesIntoTheUserFolder) {
    std::string user = test_tmpdir("demouser");
    std::string out;
    EXPECT_EQ(run_demo(user, "", &out), 0) << out;
    EXPECT_NE(out.find(" checks, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
    EXPECT_EQ(read_text(user + "/Demo/SAVE/DEMO.SAV"), std::string("The Hollmars are waiting.", 26));
    // A second start finds its translation up to date.
    EXPECT_EQ(run_demo(user, "", &out), 0) << out;
    EXPECT_NE(read_text(user + "/kilnbrook.log").find("is up to date"), std::string::npos);
}

TEST(Demo, SeesEveryKeyAndClickOfAScript) {
    std::string user = test_tmpdir("demoinput");
    std::string out;
    EXPECT_EQ(run_demo(user, "--script " + source_path("demo/input.script") + " -- input", &out), 0) << out;
    EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
}

// Ctrl+C or a TERM from outside ends the game like a closed window: the log
// says so, the exit path runs, and the status is the shell's for the signal.
TEST(Demo, StopSignalsEndTheRunThroughTheOrderlyExit) {
    std::string prog = binary_path("kilnbrook-tcc"), game = binary_path("demo/game");
    struct Case {
        int sig, status;
        const char *line;
    } cases[] = {{SIGINT, 130, "[info] stopped by signal 2 (Interrupt)\n"},
                 {SIGTERM, 143, "[info] stopped by signal 15 (Terminated)\n"}};
    for (const Case &c : cases) {
        std::string user = test_tmpdir("demostop");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(prog.c_str(), prog.c_str(), "-g", game.c_str(), "--user-dir", user.c_str(), "--headless",
                  "--quit-after", "40", "--", "show", (char *)nullptr);
            _exit(127);
        }
        // The demo draws for twenty seconds once it runs.
        std::string log;
        for (int i = 0; i < 2000 && log.find("starting guest") == std::string::npos; i++) {
            usleep(10000);
            log = read_text(user + "/kilnbrook.log");
        }
        kill(pid, c.sig);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        log = read_text(user + "/kilnbrook.log");
        size_t at = log.find(c.line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("[info] game exited with code " + std::to_string(c.status) + "\n"),
                  at + strlen(c.line))
            << log;
    }
}
