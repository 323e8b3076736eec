// The built-in demo program as the whole system sees it.
#include <gtest/gtest.h>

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
