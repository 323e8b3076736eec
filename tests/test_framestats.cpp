#include <SDL.h>
#include <gtest/gtest.h>
#include <stdarg.h>

#include <string>
#include <vector>

#include "devices/framestats.h"
#include "devices/platform_sdl.h"
#include "runtime/startup.h"
#include "devices/video.h"

static uint64_t fake_now;
static int show_fps;
static std::vector<std::pair<int, std::string>> logged;

static void record_log(int level, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logged.push_back({level, buf});
}

class StatsTest : public ::testing::Test {
protected:
    VideoHost saved;
    void SetUp() override {
        saved = video_host;
        video_host.now_us = [] { return fake_now; };
        video_host.log = record_log;
        video_host.setting = [](const char *key, int def) {
            return std::string(key) == "show_fps" ? show_fps : def;
        };
        fake_now = 5000000;
        show_fps = 0;
        opt_fps = false;
        logged.clear();
        stats_reset();
    }
    void TearDown() override {
        video_host = saved;
        opt_fps = false;
    }
    std::string line(int i) {
        char l[3][80];
        stats_lines(l);
        return l[i];
    }
};

TEST_F(StatsTest, OneSecondWindow) {
    stats_present(0, false, 60);  // opens the window
    for (int i = 0; i < 60; i++) {
        stats_game_frame(3000 + i, 1000);
        fake_now += 16000;
        if (i < 59) stats_present(i % 2 ? 0 : 2000, i % 2 == 0, 60);
    }
    EXPECT_EQ(line(0), "");  // nothing before the first second is over
    fake_now = 5000000 + 1000000;
    stats_present(2000, true, 60);
    // 60 completions, 61 presents: 31 new, 30 again.
    EXPECT_EQ(line(0), "game  60 fps  work  3.0 ( 3.1) ms  colours  1.0 ( 1.0) ms");
    EXPECT_EQ(line(1), "screen  61/60 Hz  new  31  again  30");
    EXPECT_EQ(line(2), "upload  1.0 ( 2.0) ms  longest gap 56.0 ms");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].first, LOG_DEBUG);
    EXPECT_EQ(logged[1].second, "frames: screen  61/60 Hz  new  31  again  30");
}

TEST_F(StatsTest, AveragesLongGapsAndEmptyWindows) {
    stats_present(0, false, 60);
    stats_game_frame(12345, 678);
    fake_now += 2500000;  // a stall
    opt_fps = true;
    stats_present(0, false, 60);
    EXPECT_EQ(line(0), "game   0 fps  work 12.3 (12.3) ms  colours  0.7 ( 0.7) ms");
    EXPECT_EQ(line(2), "upload  0.0 ( 0.0) ms  longest gap 2500.0 ms");
    EXPECT_EQ(logged[0].first, LOG_INFO);  // "--fps"
    fake_now += 1000000;
    stats_present(0, false, 60);
    EXPECT_EQ(line(0), "game   0 fps  work  0.0 ( 0.0) ms  colours  0.0 ( 0.0) ms");
}

TEST_F(StatsTest, HeadlessTicksReportZeroHz) {
    stats_headless_tick();
    stats_game_frame(1000, 1000);
    fake_now += 999999;
    stats_headless_tick();
    EXPECT_EQ(line(1), "");
    fake_now += 1;
    stats_headless_tick();
    EXPECT_EQ(line(1), "screen   0/0 Hz  new   0  again   0");
}

// The box: black at alpha 192 over the frame, text in (255, 224, 96), only
// with "--fps" or the setting, and only after the first summary.
TEST_F(StatsTest, DrawsTheBoxWithItsOwnGlyphs) {
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 640, 400, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer *r = SDL_CreateSoftwareRenderer(s);
    ASSERT_TRUE(r);
    auto px = [&](int x, int y) { return ((uint32_t *)s->pixels)[y * s->pitch / 4 + x] & 0xFFFFFF; };
    auto clear = [&] {
        SDL_SetRenderDrawColor(r, 200, 200, 200, 255);
        SDL_RenderClear(r);
    };
    show_fps = 1;
    clear();
    platform_draw_stats(r);  // no summary yet
    EXPECT_EQ(px(1, 1), 0xC8C8C8u);

    stats_present(0, false, 60);
    fake_now += 1000000;
    show_fps = 0;  // read again at the summary
    stats_present(0, false, 60);
    clear();
    platform_draw_stats(r);
    EXPECT_EQ(px(1, 1), 0xC8C8C8u);

    opt_fps = true;
    clear();
    platform_draw_stats(r);
    // 200 * 63 / 255 = 49 (0x31), give or take rounding.
    uint32_t dim = px(1, 1);
    EXPECT_NEAR((int)(dim & 0xFF), 50, 2);
    // "g" of "game": the top row of its bowl, column 1 of cell 0 at (4, 4).
    int lit = 0;
    for (int y = 4; y < 11; y++)
        for (int x = 4; x < 12; x++) lit += px(x, y) == 0xFFE060u;
    EXPECT_GT(lit, 8);
    // The box ends 8 pixels after the longest line and 42 pixels down.
    int width = 8 + 8 * (int)std::max({line(0).size(), line(1).size(), line(2).size()});
    EXPECT_NEAR((int)(px(width - 1, 41) & 0xFF), 50, 2);
    EXPECT_EQ(px(width, 41), 0xC8C8C8u);
    EXPECT_EQ(px(1, 42), 0xC8C8C8u);
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(s);
}

// Text keeps its size in window pixels: double below 1400 pixels of height.
TEST_F(StatsTest, TextScaleFollowsTheOutputHeight) {
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 1600, 900, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer *r = SDL_CreateSoftwareRenderer(s);
    ASSERT_TRUE(r);
    SDL_RenderSetLogicalSize(r, 640, 480);
    opt_fps = true;
    stats_present(0, false, 60);
    fake_now += 1000000;
    stats_present(0, false, 60);
    SDL_SetRenderDrawColor(r, 200, 200, 200, 255);
    SDL_RenderClear(r);
    platform_draw_stats(r);
    // Letterboxed: 640 x 480 at 1.875 is 1200 wide, 200 pixels of bars left.
    auto px = [&](int x, int y) { return ((uint32_t *)s->pixels)[y * s->pitch / 4 + x] & 0xFFFFFF; };
    EXPECT_NE(px(200 + 1, 83), 0xC8C8C8u);  // the box is 84 pixels high
    EXPECT_EQ(px(200 + 1, 84), 0xC8C8C8u);
    EXPECT_EQ(px(199, 10), 0xC8C8C8u);  // and starts at the frame's corner
    float sx, sy;
    SDL_RenderGetScale(r, &sx, &sy);
    EXPECT_FLOAT_EQ(sx, 1.875f);  // the presentation's scale is back
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(s);
}
