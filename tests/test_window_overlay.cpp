// The window's main loop with an options overlay in front of the game: this
// program brings its own overlay in place of the library's stand-in; it
// draws with the UI toolkit, whose capture saves shots while it is open.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "devices/platform_sdl.h"
#include "frontend/ui.h"
#include "runtime/pending.h"
#include "runtime/startup.h"
#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"

static bool overlay_open;
static int overlay_draws;

// Attached at once, so that no frame of the loop waits for the toolkit.
void overlay_init(SDL_Window *w, SDL_Renderer *r) {
    ui_attach(w, r);
    printf("overlay init\n");
}
bool overlay_is_open(void) { return overlay_open; }
void overlay_toggle(void) {
    overlay_open = !overlay_open;
    printf("overlay %s\n", overlay_open ? "open" : "closed");
}
// The overlay types with A; other keys go on to the window.
bool overlay_event(const SDL_Event *e) {
    return overlay_open && (e->type == SDL_KEYDOWN || e->type == SDL_KEYUP) &&
           e->key.keysym.scancode == SDL_SCANCODE_A;
}
void overlay_draw(int in_window_pixels) {
    // Drawn in window pixels: the logical presentation is off meanwhile.
    int lw, lh;
    SDL_RenderGetLogicalSize(SDL_GetRenderer(the_window()), &lw, &lh);
    if (overlay_draws++ == 0) printf("overlay draw %d logical %dx%d\n", in_window_pixels, lw, lh);
    ui_overlay_begin();
    ui_frame("Options", 300, 200, 200, 200);  // a black frame in the window's middle
    ui_overlay_end();
}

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
    static uint8_t frame[320 * 200];
    static uint32_t pal[256];
    for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i;
    platform_submit_frame(frame, 320, 200, 320, pal);
    platform_take_frame(r);
    push_button(SDL_BUTTON_LEFT, true, 576, 360);  // held while the overlay opens
    push_key(SDL_SCANCODE_O, true, KMOD_LALT);
    push_key(SDL_SCANCODE_O, false, KMOD_LALT);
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

class OverlayWindow : public testing::Test {
protected:
    static int pid;
    static std::string display;
    static void SetUpTestSuite() { pid = xvfb_start(&display); }
    static void TearDownTestSuite() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    void SetUp() override {
        XVFB_REQUIRE(pid, display);
        setenv("DISPLAY", display.c_str(), 1);
    }
};
int OverlayWindow::pid;
std::string OverlayWindow::display;

TEST_F(OverlayWindow, ReleasesButtonsAndTakesTheShots) {
    std::string dir = test_tmpdir("overlay");
    write_text(dir + "/s.txt", "0.2 shot open\n0.5 options\n0.7 shot closed\n0.9 quit\n");
    std::string out;
    EXPECT_EQ(run_forked(overlay_run, &dir, &out), 0) << out;
    EXPECT_NE(out.find("overlay init\n"), std::string::npos) << out;
    EXPECT_NE(out.find("overlay draw 1 logical 0x0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("logical 320x200\n"), std::string::npos) << out;  // restored
    // The button held when the overlay opened is released for the game; the
    // key the overlay took never reaches it.
    size_t down = out.find("ptr a0 100 1\n");
    ASSERT_NE(down, std::string::npos) << out;
    EXPECT_NE(out.find("rel 0 0 0\n", down), std::string::npos) << out;
    EXPECT_EQ(out.find("key 1e "), std::string::npos) << out;
    // While open, shots go through the overlay's capture: the whole window
    // with the overlay on it. Once closed, straight from the game's frame.
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/open.png", &w, &h, &px)) << out;
    EXPECT_EQ(w, 1152);  // the window, not the 320 x 200 frame
    uint32_t mid = px[(size_t)(h / 2) * w + w / 2];  // the frame's inside, (13, 15, 18)
    EXPECT_NEAR(mid >> 16 & 255, 13, 2);
    EXPECT_NEAR(mid >> 8 & 255, 15, 2);
    EXPECT_NEAR(mid & 255, 18, 2);
    std::string ls;
    run_command("ls '" + dir + "'", &ls);
    EXPECT_NE(ls.find("Kilnbrook II "), std::string::npos) << ls;
    ASSERT_TRUE(png_read_back(dir + "/closed.png", &w, &h, &px)) << out;
    EXPECT_EQ(w, 320);
}
