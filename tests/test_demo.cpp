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
