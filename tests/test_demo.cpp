// The built-in demo program as the whole system sees it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/pngread.h"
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

// The options overlay in a scripted run of the whole program, in a window on
// SDL's dummy video driver (no display needed): opened by "options" while
// the game holds Alt and the left button, a setting changed by "uiclick",
// closed again. The demo checks that it saw both held and then released.
TEST(Demo, OptionsOverlayInAScriptedRun) {
    std::string dir = test_tmpdir("demooptions");
    std::string user = dir + "/user";
    // Show frame rate is the settings tab's sixth row: design (400, 361).
    write_text(dir + "/s.txt",
               "3 keydown 38\n"
               "3 down 100 80\n"
               "5 options\n"
               "5.5 uiclick 400 361\n"
               "6 shot open\n"
               "7 options\n"
               "7.5 shot closed\n"
               "8 key 30\n"
               "20 quit\n");
    std::string out;
    int status = run_command("SDL_VIDEODRIVER=dummy timeout 60 " + binary_path("kilnbrook-tcc") + " -g " +
                                 binary_path("demo/game") + " --user-dir '" + user + "' --window --script '" + dir +
                                 "/s.txt' --shots '" + dir + "' -- overlay",
                             &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" checks, 0 failed"), std::string::npos) << out;
    EXPECT_NE(read_text(user + "/settings.ini").find("show_fps=1\n"), std::string::npos) << out;
    // While open the shot is the window with the overlay over the game's
    // checkerboard, dimmed; closed, it is the game's 320 x 200 frame.
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/open.png", &w, &h, &px)) << out;
    EXPECT_GT(w, 320);
    std::string shots = binary_path("overlay-shots");
    run_command("mkdir -p '" + shots + "' && cp '" + dir + "/open.png' '" + shots + "/demo-open.png'");
    // Left of the overlay's frame, inside the game's picture: a column of
    // dimmed red and blue squares.
    std::set<uint32_t> edge;
    for (int y = 0; y < h; y += 4) edge.insert(px[(size_t)y * w + w / 16]);
    EXPECT_EQ(edge.size(), 2u) << out;
    for (uint32_t p : edge) EXPECT_LT(p & 0xFFFFFF, 0x808080u);
    ASSERT_TRUE(png_read_back(dir + "/closed.png", &w, &h, &px)) << out;
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
}
