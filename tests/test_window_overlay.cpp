// The window's main loop with the options overlay in front of the game: what
// the game still sees while it is open, and the shots taken meanwhile.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "devices/platform_sdl.h"
#include "frontend/overlay.h"
#include "runtime/startup.h"
#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"

// 20-pixel squares of palette 0 (black) and 255 (blue 255).
static uint8_t frame[320 * 200];
static uint32_t pal[256];

static void overlay_run(void *arg) {
    std::string *dir = (std::string *)arg;
    std::string script = *dir + "/s.txt";
    opt_headless = false;
    opt_fullscreen = 0;
    opt_shot_dir = dir->c_str();
    opt_script = script.c_str();
    input_init();
    platform_init();
    SDL_Renderer *r = SDL_GetRenderer(the_window());
    for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i;
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) frame[y * 320 + x] = (x / 20 + y / 20) & 1 ? 255 : 0;
    platform_submit_frame(frame, 320, 200, 320, pal);
    platform_take_frame(r);
    push_button(SDL_BUTTON_LEFT, true, 576, 360);  // held while the overlay opens
    push_key(SDL_SCANCODE_LALT, true, KMOD_LALT);  // the Alt of Alt+O reaches the game
    push_key(SDL_SCANCODE_O, true, KMOD_LALT);
    push_key(SDL_SCANCODE_O, false, KMOD_LALT);
    push_key(SDL_SCANCODE_LALT, false);
    push_key(SDL_SCANCODE_A, true);
    push_key(SDL_SCANCODE_A, false);
    push_key(SDL_SCANCODE_PRINTSCREEN, true);
    int rc = platform_run();
    int lw, lh;
    SDL_RenderGetLogicalSize(r, &lw, &lh);
    printf("logical %dx%d\n", lw, lh);
    print_events();
    fflush(stdout);
    _exit(rc);
}

class OverlayWindow : public XvfbSuite<> {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("DISPLAY", display.c_str(), 1);
    }
};

static uint32_t blue_at(const std::vector<uint32_t> &px, int w, int x, int y) { return px[(size_t)y * w + x] & 255; }

TEST_F(OverlayWindow, ReleasesWhatTheGameSawHeldAndTakesTheShots) {
    std::string dir = test_tmpdir("overlay");
    // The first pass attaches the toolkit and may take long: "options" waits
    // for a later pass, or the shot would be of the game's frame.
    write_text(dir + "/s.txt", "0.2 shot open\n1.5 options\n1.7 shot closed\n1.9 quit\n");
    std::string out;
    EXPECT_EQ(run_forked(overlay_run, &dir, &out), 0) << out;
    EXPECT_NE(out.find("logical 320x200\n"), std::string::npos) << out;  // restored after the overlay
    // The button and the Alt key held when the overlay opened are released
    // for the game; the keys the overlay took never reach it.
    size_t down = out.find("ptr a0 100 1\n");
    ASSERT_NE(down, std::string::npos) << out;
    size_t alt = out.find("key 38 1 0\n", down);
    ASSERT_NE(alt, std::string::npos) << out;
    EXPECT_NE(out.find("key 38 0 0\n", alt), std::string::npos) << out;
    EXPECT_NE(out.find("rel 0 0 0\n", down), std::string::npos) << out;
    EXPECT_EQ(out.find("key 1e "), std::string::npos) << out;
    EXPECT_EQ(out.find("key 18 "), std::string::npos) << out;
    // While open, shots go through the overlay's capture: the whole window,
    // 1152 x 720 with the 800 x 600 design space scaled 1.2 from x = 96.
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/open.png", &w, &h, &px)) << out;
    std::string shots = binary_path("overlay-shots");
    run_command("mkdir -p '" + shots + "' && cp '" + dir + "/open.png' '" + shots + "/window-open.png'");
    ASSERT_EQ(w, 1152);
    ASSERT_EQ(h, 720);
    // Left of the overlay's frame (design x 100) the game shows dimmed:
    // frame column 13 is in a blue square on row 100, column 30 in a black one.
    EXPECT_NEAR(blue_at(px, w, 50, 360), 255 * 101 / 255, 3);
    EXPECT_EQ(blue_at(px, w, 110, 360), 0u);
    EXPECT_NEAR(blue_at(px, w, 210, 360), 101, 3);
    // Drawn in window pixels, not the frame's: its black edge starts at 216.
    EXPECT_EQ(px[(size_t)360 * w + 217] & 0xFFFFFF, 0u);
    // Print Screen is not the overlay's: its shot has the overlay on it too.
    std::string ls;
    run_command("ls '" + dir + "' | grep '^Kilnbrook II '", &ls);
    ASSERT_FALSE(ls.empty()) << out;
    ASSERT_TRUE(png_read_back(dir + "/" + ls.substr(0, ls.find('\n')), &w, &h, &px)) << ls;
    EXPECT_EQ(w, 1152);
    // Once closed, straight from the game's frame.
    ASSERT_TRUE(png_read_back(dir + "/closed.png", &w, &h, &px)) << out;
    EXPECT_EQ(w, 320);
}
