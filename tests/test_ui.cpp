/*
 * Checks the UI toolkit from its pure rules up to whole pictures. Layout, text decoding and
 * texture generation are called directly; the Ui tests draw into a hidden window with the software
 * renderer, feed events to ui_event and look at the pixels, the returned values or the shared ui
 * state. Input goes in before a frame begins, and its effect shows while the frame is built or
 * when it ends. The last part compares screenshots with golden pictures and repeats the drawing in
 * a real window under Xvfb, in forked children that start SDL anew.
 */
#include <SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/ui.h"
#include "frontend/ui_local.h"
#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/uicheck.h"
#include "tests/uishow.h"
#include "tests/xvfb.h"

// ---- rules without a target ----

TEST(UiRules, ScaleRule) {
    // The normal layout fits 800 x 600 units into the window and centres them: 1366 x 768 gives
    // min(1.7075, 1.28) = 1.28, and (1366 - 1024) / 2 = 171 pixels on the left. The compact one
    // fixes the height at 400 units and lets the width follow: 1170 / (2532 / 400) is 184.8, cut
    // to 184.
    struct Case {
        int W, H;
        bool compact;
        float scale, ox, oy, dw;
    } cases[] = {
        {800, 600, false, 1, 0, 0, 800},         {1600, 900, false, 1.5f, 200, 0, 800},
        {1280, 720, false, 1.2f, 160, 0, 800},   {1920, 1200, false, 2, 160, 0, 800},
        {800, 800, false, 1, 0, 100, 800},       {1366, 768, false, 1.28f, 171, 0, 800},
        {700, 600, false, 0.875f, 0, 37, 800},   {7680, 4320, false, 7.2f, 960, 0, 800},
        {1170, 2532, true, 6.33f, 0, 0, 184},    {800, 400, true, 1, 0, 0, 800},
        {2400, 1080, true, 2.7f, 0, 0, 888},
    };
    for (const Case &c : cases) {
        UiLayout l = ui_layout_for(c.W, c.H, c.compact);
        EXPECT_NEAR(l.scale, c.scale, 0.001) << c.W << "x" << c.H;
        EXPECT_EQ(l.ox, c.ox) << c.W << "x" << c.H;
        EXPECT_EQ(l.oy, c.oy) << c.W << "x" << c.H;
        EXPECT_EQ(l.design_w, c.dw) << c.W << "x" << c.H;
        EXPECT_EQ(l.design_h, c.compact ? 400 : 600) << c.W << "x" << c.H;
    }
}

TEST(UiRules, GlyphIndexAndDecoding) {
    // 0x20 to 0x7E take indices 0 to 94, 0xA0 to 0xFF take 95 to 190, and a few extra characters
    // follow from 191. Whatever has no glyph maps to 31, the index of "?".
    struct Glyph {
        uint32_t c;
        int index;
    } glyphs[] = {
        {0x20, 0},     {'A', 33},     {0x7E, 94},    {0x7F, 31},    {0x1F, 31},
        {0xA0, 95},    {0xE9, 168},   {0xFF, 190},   {0x100, 31},   {0x2018, 191},
        {0x201E, 196}, {0x20AC, 198}, {0x2022, 199}, {0x2013, 31},  {0x1F600, 31},
    };
    for (const Glyph &g : glyphs) EXPECT_EQ(ui_glyph_index(g.c), g.index) << std::hex << g.c;

    // The broken sequences are split into two literals because a hex escape would otherwise
    // swallow the letter after it.
    struct Text {
        const char *bytes;
        std::vector<uint32_t> codepoints;
    } texts[] = {
        {"a\xC3\xA9", {'a', 0xE9}},
        {"\xE2\x82\xAC\xE2\x80\xA2", {0x20AC, 0x2022}},
        {"\xF0\x9F\x98\x80!", {0x1F600, '!'}},
        {"\xC3", {'?'}},             // cut at the end: the run stops at the NUL
        {"\xC3" "A", {'?', 'A'}},    // decoding resumes at the byte that broke it
        {"\xE2\x82" "x", {'?', 'x'}},
    };
    for (const Text &t : texts) {
        std::vector<uint32_t> got;
        // ui_decode moves the pointer itself. It must not step over the NUL, or this loop would
        // run past the end of the string.
        for (const char *p = t.bytes; *p;) got.push_back(ui_decode(&p));
        EXPECT_EQ(got, t.codepoints) << t.bytes;
    }
}

// A 64-bit hash that depends on byte order, so moved pixels change it too. Overflow wraps, as
// unsigned arithmetic does. The pinned values in TexturesArePinned depend on these constants.
static uint64_t fnv(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

TEST(UiTexture, BandsAreQuantilesOfTheTexture) {
    // The last number of a stop is the share of pixels up to which its colour is used. With q =
    // 0.70, 21000 of the 30000 pixels should have the first colour, give or take 60.
    const int w = 200, h = 150, n = w * h;
    std::vector<uint8_t> px((size_t)n * 4);
    auto count = [&](uint8_t red) {
        int k = 0;
        for (int i = 0; i < n; i++) k += px[(size_t)i * 4] == red && px[(size_t)i * 4 + 3] == 255;
        return k;
    };
    ColourStop one[] = {{9, 8, 7, 255, 0.3f}};
    // A single stop fills the whole texture although its share is just 0.3: the last colour takes
    // whatever remains.
    ASSERT_TRUE(ui_mottled_pixels(px.data(), w, h, one, 1, 5, 3.5f));
    EXPECT_EQ(count(9), n);
    for (float q : {0.70f, 0.80f, 0.25f}) {
        ColourStop two[] = {{1, 0, 0, 255, q}, {2, 0, 0, 255, 1.0f}};
        ASSERT_TRUE(ui_mottled_pixels(px.data(), w, h, two, 2, 5, 3.5f));
        EXPECT_NEAR(count(1), q * n, n * 0.002) << q;
        // No pixel may fall outside the two bands or have an alpha other than 255.
        EXPECT_EQ(count(1) + count(2), n);
    }
    // Finer grain with a shorter period: neighbours differ more often.
    auto changes = [&](float period) {
        ColourStop two[] = {{1, 0, 0, 255, 0.5f}, {2, 0, 0, 255, 1.0f}};
        ui_mottled_pixels(px.data(), w, h, two, 2, 37, period);
        int k = 0;
        // Counts colour changes between pixels that follow each other in memory; a fine grain
        // changes more often.
        for (int i = 1; i < n; i++) k += px[(size_t)i * 4] != px[(size_t)(i - 1) * 4];
        return k;
    };
    EXPECT_GT(changes(1.5f), 3 * changes(9.0f));
}

// The five textures are the same bytes on every machine.
TEST(UiTexture, TexturesArePinned) {
    struct Case {
        int w, h;
        uint32_t seed;
        float period;
        std::vector<ColourStop> stops;
        uint64_t hash;
    } cases[] = {
        {512, 96, 11, 3.5f,
         {{0, 24, 32, 255, 0.70f}, {4, 44, 32, 255, 0.83f}, {12, 56, 24, 255, 0.87f},
          {32, 69, 24, 255, 0.97f}, {69, 81, 44, 255, 1.0f}},
         0x6380c8314be3c4c2ull},
        {512, 32, 37, 1.5f,
         {{142, 146, 117, 255, 0.25f}, {174, 174, 150, 255, 0.70f}, {195, 199, 178, 255, 1.0f}},
         0xe0a480950f67fd99ull},
        {640, 480, 41, 9.0f,
         {{26, 27, 33, 255, 0.55f}, {32, 34, 41, 255, 0.82f}, {39, 41, 49, 255, 0.96f},
          {49, 52, 61, 255, 1.0f}},
         0xe9d6b507008a1153ull},
    };
    for (const Case &c : cases) {
        // Generated twice from the same seed: equal buffers show that a call does not depend on
        // the one before, and the hash ties the bytes to the pinned ones. On a mismatch the new
        // hash is printed in hex.
        std::vector<uint8_t> a((size_t)c.w * c.h * 4), b(a.size());
        ASSERT_TRUE(ui_mottled_pixels(a.data(), c.w, c.h, c.stops.data(), (int)c.stops.size(),
                                      c.seed, c.period));
        ASSERT_TRUE(ui_mottled_pixels(b.data(), c.w, c.h, c.stops.data(), (int)c.stops.size(),
                                      c.seed, c.period));
        EXPECT_EQ(a, b);
        EXPECT_EQ(fnv(a.data(), a.size()), c.hash) << std::hex << fnv(a.data(), a.size());
    }
}

// ---- on SDL's software renderer ----

// A hidden window of w x h pixels with the software renderer, attached.
static SDL_Window *g_win;
static SDL_Renderer *g_ren;

// The order matters: ui_close lets go of what the toolkit made with the old renderer, then the
// renderer goes, then its window. Without a target the program aborts, since none of the drawing
// tests could go on.
static void open_target(int w, int h) {
    ui_close();
    if (g_ren) SDL_DestroyRenderer(g_ren);
    if (g_win) SDL_DestroyWindow(g_win);
    g_win = SDL_CreateWindow("ui", 0, 0, w, h, SDL_WINDOW_HIDDEN);
    g_ren = g_win ? SDL_CreateRenderer(g_win, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    if (!g_ren) {
        fprintf(stderr, "no target: %s\n", SDL_GetError());
        abort();
    }
    ui_attach(g_win, g_ren);
    ui_reset_input();
}

// Resizes the target the way a user does: through the window's events.
static void resize_target(int w, int h) {
    // SDL reports the new size as an event, and the toolkit learns of it when ui_event sees that
    // event.
    SDL_SetWindowSize(g_win, w, h);
    SDL_PumpEvents();
    for (SDL_Event e; SDL_PollEvent(&e);) ui_event(&e);
}

class Ui : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The dummy driver needs no display. KLB_PHONE is removed because it would switch the
        // layout to compact.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("KLB_PHONE");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override {
        open_target(800, 600);
        // Restored before each test because ProgressBars puts its own clock here.
        ui_ticks_ms = SDL_GetTicks64;
    }
};

// Coordinates are window pixels. On the 800 x 600 target the scale is 1 with no margins, so they
// equal the design units used for drawing. The event goes straight to ui_event, bypassing SDL's
// queue.
static void mouse(Uint32 type, float x, float y, int button = SDL_BUTTON_LEFT) {
    SDL_Event e = {};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = (int)x;
        e.motion.y = (int)y;
    } else {
        e.button.button = (Uint8)button;
        e.button.x = (int)x;
        e.button.y = (int)y;
    }
    ui_event(&e);
}
static void press(float x, float y) { mouse(SDL_MOUSEBUTTONDOWN, x, y); }
static void release(float x, float y) { mouse(SDL_MOUSEBUTTONUP, x, y); }
static void move(float x, float y) { mouse(SDL_MOUSEMOTION, x, y); }

static void key(int k, Uint16 mod = 0) {
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    ui_event(&e);
}

TEST_F(Ui, LetterboxMargins) {
    // The check functions return an empty string when all is well and a description otherwise, so
    // a failure prints what was found.
    int sizes[][2] = {{800, 600}, {1600, 900}, {1280, 720}, {1920, 1200}, {800, 800},
                      {1366, 768}, {1000, 601}};
    for (auto &s : sizes) {
        open_target(s[0], s[1]);
        EXPECT_EQ(check_letterbox(), "") << s[0] << "x" << s[1];
    }
}

TEST_F(Ui, EdgeToEdgeControlsLeaveNoSeam) {
    // Fractional scales are the interesting ones here: 1096 / 800 is 1.37, so edges given in
    // design units fall between pixels.
    int sizes[][2] = {{1096, 822}, {1000, 700}, {1366, 768}, {700, 525}};
    for (auto &s : sizes) {
        open_target(s[0], s[1]);
        EXPECT_EQ(check_no_seams(), "") << s[0] << "x" << s[1] << " scale " << ui.scale;
    }
}

TEST_F(Ui, LabelsSitCentredInTheirButtons) {
    int sizes[][2] = {{800, 600}, {1000, 700}, {1280, 720}, {1920, 1200}, {3840, 2160}};
    for (auto &s : sizes) {
        open_target(s[0], s[1]);
        EXPECT_EQ(check_labels(), "") << s[0] << "x" << s[1];
    }
}

// Encodes up to three bytes, enough for the glyphs in use: 0xE9 becomes C3 A9. Code points above
// 0xFFFF must not be passed.
static std::string utf8(uint32_t c) {
    char b[4];
    if (c < 0x80) return std::string(1, (char)c);
    if (c < 0x800) {
        b[0] = (char)(0xC0 | c >> 6);
        b[1] = (char)(0x80 | (c & 63));
        return std::string(b, 2);
    }
    b[0] = (char)(0xE0 | c >> 12);
    b[1] = (char)(0x80 | (c >> 6 & 63));
    b[2] = (char)(0x80 | (c & 63));
    return std::string(b, 3);
}

// Each glyph drawn alone; a face's own glyphs must differ from the "?" that
// stands in for glyphs it lacks.
TEST_F(Ui, EveryGlyphOfEachFaceIsDrawn) {
    // Must stay in the order of the toolkit's glyph indices 191 to 199, because the loop below
    // looks them up by index - 191.
    const uint32_t extras[9] = {0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2026, 0x20AC, 0x2022};
    UiRect box = {0, 0, 120, 110};
    std::vector<std::string> lacking;
    for (int slot = 0; slot < UI_FONTS; slot++) {
        auto draw = [&](const std::string &s) {
            frame_over(0, 0, 0);
            ui_text(slot, 0xffffffffu, s.c_str(), 20, 10);
            Grab g = grab(box);
            ui_overlay_end();
            return g.px;
        };
        // References for this face: what a missing glyph looks like, and what no ink at all looks
        // like.
        std::vector<uint32_t> question = draw("?"), blank = draw(" ");
        for (int i = 0; i < UI_GLYPHS; i++) {
            // Reverses the index rule: 33 gives "A" (65), 95 gives 0xA0 and 190 gives 0xFF.
            uint32_t c = i < 95 ? i + 32 : i < 191 ? i + 65 : extras[i - 191];
            // The question mark equals its own reference and would be counted as missing.
            if (c == '?') continue;
            std::vector<uint32_t> got = draw(utf8(c));
            if (got == question) {
                lacking.push_back(std::to_string(slot) + ":" + utf8(c));
                continue;
            }
            // The space, the no-break space and the soft hyphen may be blank.
            if (c == 0x20 || c == 0xA0 || c == 0xAD) continue;
            EXPECT_NE(got, blank) << "slot " << slot << " U+" << std::hex << c << " has no ink";
        }
    }
    // UnifrakturCook has no division sign; every other glyph is there.
    EXPECT_EQ(lacking, (std::vector<std::string>{"3:÷", "5:÷"}));
}

// Each glyph as a text run draws against the same atlas box copied onto the
// same pixels: every texel row and column shows, none twice. Runs are placed
// so the quad starts on a whole pixel, where both agree on coverage.
TEST_F(Ui, GlyphsAreDrawnWhole) {
    // The comparison needs one atlas texel per pixel, which holds when the glyphs were rasterized
    // at the scale they are drawn with.
    ASSERT_EQ(ui.raster_scale, ui.scale);
    UiRect box = {0, 0, 180, 130};
    auto pixels = [&](auto draw) {
        frame_over(0, 0, 0);
        draw();
        Grab g = grab(box);
        ui_overlay_end();
        return g.px;
    };
    std::string bad;
    int compared = 0;
    for (int slot = 0; slot < UI_FONTS; slot++)
        for (int i = 0; i < UI_GLYPHS; i++) {
            const stbtt_packedchar &b = ui.fonts[slot].glyphs[i];
            // Glyphs with an empty box have nothing to compare, and those the face lacks are drawn
            // as "?" instead of from their own box.
            if (b.x1 <= b.x0 || ui.fonts[slot].lacks[i]) continue;
            float gx = 0, gy = 0;
            stbtt_aligned_quad q;
            // With the pen at 0,0 the quad's corner is the glyph's offset from the pen.
            // Subtracting it from 30,10 when placing the run makes the quad start exactly at pixel
            // 30,10, where the copy goes.
            stbtt_GetPackedQuad(ui.fonts[slot].glyphs, ui.atlas_size, ui.atlas_size, i, &gx, &gy, &q, 0);
            uint32_t c = i < 95 ? i + 32 : i < 191 ? i + 65 : 0;
            if (!c) continue;  // the extras are the same quads
            std::string text = utf8(c);
            std::vector<uint32_t> run = pixels([&] {
                ui_run(slot, 0xffffffffu, 0xffffffffu, text.c_str(), true, 30 - q.x0, 10 - q.y0, 0, 1);
            });
            std::vector<uint32_t> copy = pixels([&] {
                // Nearest sampling copies the texels unchanged. Linear is set again afterwards,
                // because the text runs of the following glyphs use the same atlas.
                SDL_SetTextureScaleMode(ui.atlas, SDL_ScaleModeNearest);
                SDL_Rect src = {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0};
                SDL_FRect dst = {30, 10, q.x1 - q.x0, q.y1 - q.y0};
                SDL_RenderCopyF(ui.renderer, ui.atlas, &src, &dst);
                SDL_RenderFlush(ui.renderer);  // the mode counts when drawing
                SDL_SetTextureScaleMode(ui.atlas, SDL_ScaleModeLinear);
            });
            compared++;
            for (size_t k = 0; k < run.size(); k++) {
                // White on black has equal red, green and blue, so the lowest byte alone gives the
                // coverage. A difference of up to 2 passes as rounding.
                int d = abs((int)(run[k] & 255) - (int)(copy[k] & 255));
                if (d > 2) {
                    char m[80];
                    snprintf(m, sizeof m, "slot %d U+%04X differs at %zu,%zu; ", slot, c,
                             k % box.w, k / box.w);
                    // The list stops growing at about 400 characters, so a general failure stays
                    // readable.
                    if (bad.size() < 400) bad += m;
                    break;
                }
            }
        }
    EXPECT_EQ(bad, "");
    // Guards against passing because nearly all glyphs were skipped.
    EXPECT_GT(compared, 7 * 180);
}

// Text drawn after a frame with the dimming layer and a sheet over it is the
// text of the frame before: nothing of the sheet stays in the renderer.
TEST_F(Ui, TextAfterADimmedSheet) {
    const char *line = "Gold Edition, H2.EXE, Each Linux LEH";
    auto page = [&] {
        ui_begin();
        ui_text(UI_FONT_BODY, UI_GREY, line, 40, 40);
        ui_text(UI_FONT_SMALL, UI_CREAM, line, 40, 70);
        ui_gold(UI_FONT_BUTTON, line, 40, 95);
    };
    UiRect box = ui_px(30, 30, 500, 100);
    page();
    // Grabbed before ui_end, while the frame's pixels are still in the target.
    Grab before = grab(box);
    ui_end();
    // The middle frame uses dimming, a textured frame, a button and a paragraph, so a colour,
    // blend or clip setting left behind by any of them would show in the third.
    page();
    ui_dim();
    float c = ui_frame_textured("Language", 200, 150, 400, 300);
    ui_button("English", 0, 240, c, 320, 32);
    ui_paragraph(UI_FONT_SMALL, UI_CREAM, line, 240, c + 50, 320);
    ui_end();
    page();
    Grab after = grab(box);
    ui_end();
    EXPECT_EQ(after.px, before.px);
}

// A texture window through the renderer layer shows each of its texels, in
// order, none skipped: a texture whose texel (x, y) holds x in red and y in
// green, at 1.25 pixels a texel (scale 1) and at 1 (scale 0.8).
TEST_F(Ui, TextureWindowsShowEveryTexel) {
    // At scale 1 a texel covers 1.25 pixels, so 10 pixels show 8 texels. Offsets wrap in the room
    // the window leaves: 4 of 64 texels shown leave 60, so 200 becomes 20; 56 shown leave 8, so 9
    // becomes 1.
    struct Case {
        int W, H;      // target
        UiRect r;      // pixels
        float u, v;    // window offsets in texels
        int x0, nx;    // the window's texels across
        int y0, ny;    // and down
    } cases[] = {
        {800, 600, {20, 20, 10, 10}, 0, 0, 0, 8, 0, 8},
        {800, 600, {21, 17, 40, 5}, 13, 7, 13, 32, 7, 4},
        {800, 600, {20, 20, 25, 50}, 30, 2, 30, 20, 2, 40},
        {800, 600, {20, 20, 5, 70}, 200, 9, 20, 4, 1, 56},  // offsets wrap in the room left
        {640, 480, {10, 30, 13, 13}, 15, 15, 15, 13, 15, 13},
        {640, 480, {10, 10, 60, 3}, 3, 60, 3, 60, 60, 3},
    };
    static uint32_t coords[64 * 64];
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) coords[y * 64 + x] = 0xff000000u | x << 16 | y << 8;
    for (const Case &c : cases) {
        // The target is not reopened for 800 x 600, so cases of that size have to come before the
        // smaller ones.
        if (c.W != 800) open_target(c.W, c.H);
        SDL_Texture *t = SDL_CreateTexture(ui.renderer, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_STATIC, 64, 64);
        ASSERT_NE(t, nullptr) << SDL_GetError();
        SDL_UpdateTexture(t, nullptr, coords, 64 * 4);
        frame_over(0, 0, 255);
        ui_textured(t, c.r, c.u, c.v, 64, 64);
        Grab g = grab(c.r);
        ui_overlay_end();
        SDL_DestroyTexture(t);
        // The texels met along the top row and down the left column.
        std::vector<int> across, down, want_across, want_down;
        for (int x = 0; x < g.w; x++) {
            int tx = (int)(g.px[x] >> 16 & 255);
            // A texel can cover two pixels, so repeats are collapsed. A skipped or misplaced texel
            // still breaks the sequence.
            if (across.empty() || across.back() != tx) across.push_back(tx);
        }
        for (int y = 0; y < g.h; y++) {
            int ty = (int)(g.px[(size_t)y * g.w] >> 8 & 255);
            if (down.empty() || down.back() != ty) down.push_back(ty);
        }
        for (int i = 0; i < c.nx; i++) want_across.push_back(c.x0 + i);
        for (int i = 0; i < c.ny; i++) want_down.push_back(c.y0 + i);
        std::string what = fmt("%gx%g pixels at scale %g", c.r.w, c.r.h, ui.scale);
        EXPECT_EQ(across, want_across) << what;
        EXPECT_EQ(down, want_down) << what;
    }
}

TEST_F(Ui, TextRunsAndTitles) {
    EXPECT_GT(ui_text_width(UI_FONT_BODY, "ab"), 10);
    // Measuring stops at the line end; the lines below check that a cut sequence, and a character
    // without a glyph, are as wide as "?".
    EXPECT_EQ(ui_text_width(UI_FONT_BODY, "ab\ncd"), ui_text_width(UI_FONT_BODY, "ab"));
    EXPECT_EQ(ui_text_width(UI_FONT_BODY, "x\xC3"), ui_text_width(UI_FONT_BODY, "x?"));
    EXPECT_EQ(ui_text_width(UI_FONT_BODY, "\xC4\x80"), ui_text_width(UI_FONT_BODY, "?"));
    // ui_text reports what it drew.
    frame_over(0, 0, 0);
    EXPECT_EQ(ui_text(UI_FONT_BODY, UI_CREAM, "ab\ncd", 10, 10), ui_text_width(UI_FONT_BODY, "ab"));
    ui_overlay_end();

    // A Roman numeral gets its own face when it is the last word after a space, so the expected
    // width is the sum of two runs. The other titles end in something else, or have no word before
    // the numeral, and stay in one face.
    float head = ui_text_width(UI_FONT_BIG, "Kilnbrook "), numeral = ui_text_width(UI_FONT_BIG_NUMERAL, "II");
    EXPECT_FLOAT_EQ(ui_title_width("Kilnbrook II"), head + numeral);
    EXPECT_FLOAT_EQ(ui_title_width("Kilnbrook IIa"), ui_text_width(UI_FONT_BIG, "Kilnbrook IIa"));
    EXPECT_FLOAT_EQ(ui_title_width("Kilnbrook II "), ui_text_width(UI_FONT_BIG, "Kilnbrook II "));
    EXPECT_FLOAT_EQ(ui_title_width("XIV"), ui_text_width(UI_FONT_BIG, "XIV"));
    // A head longer than 95 bytes is cut there, never inside a character.
    std::string longer(94, 'a');
    // The two bytes of "é" would be bytes 95 and 96, so the limit falls inside it and the whole
    // character is dropped, leaving 94 letters.
    longer += "é more";
    EXPECT_FLOAT_EQ(ui_title_width(longer.c_str()), ui_text_width(UI_FONT_BIG, std::string(94, 'a').c_str()));
}

TEST_F(Ui, ParagraphWrapping) {
    // Half a unit on either side of the width of "one two" decides whether both words share a
    // line: two lines with the larger width, three with the smaller.
    float L = ui_line_height(UI_FONT_BODY);
    float two = ui_text_width(UI_FONT_BODY, "one two");
    std::string run3000(3000, 'a'), words;
    for (int i = 0; i < 600; i++) words += "ab ";
    // In the last two cases a width of 1e7 rules out wrapping by width, so the breaks come from
    // the size of the line buffer.
    struct Case {
        std::string text;
        float width;
        int lines;
    } cases[] = {
        {"", 100, 1},
        {"a\n", 100, 2},
        {"a\n\nb", 100, 3},
        {"one two three", 1000, 1},
        {"one two three", two + 0.5f, 2},
        {"one two three", two - 0.5f, 3},
        {"üüü", 1, 3},   // one character a line, never half of one
        {"x üüü", 1, 4},
        {run3000, 1e7f, 3},  // the line buffer is flushed, not overrun
        {words, 1e7f, 2},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(ui_paragraph_height(UI_FONT_BODY, c.text.c_str(), c.width), c.lines * L)
            << c.text.substr(0, 20) << " / " << c.width;
        frame_over(0, 0, 0);
        // Drawing has to return the height that measuring announced, since callers reserve space
        // by the one and continue below the other.
        EXPECT_FLOAT_EQ(ui_paragraph(UI_FONT_BODY, UI_CREAM, c.text.c_str(), 10, 10, c.width), c.lines * L);
        ui_overlay_end();
    }
    // A word cut into pieces keeps every byte: the pieces measure the word.
    const char *word = "Donaudampfschifffahrtsgesellschaftskapitänsmütze";
    float w = ui_text_width(UI_FONT_BODY, word);
    // Exact thirds would need three lines. Room lost at the line ends, where the next character
    // does not fit, may add up to two.
    int lines = (int)lroundf(ui_paragraph_height(UI_FONT_BODY, word, w / 3) / L);
    EXPECT_GE(lines, 3);
    EXPECT_LE(lines, 5);
}

// Counts pixel rows with some gold or bright pixel. The coordinates passed to at() are those of
// the target, not relative to the grabbed box.
static int ink_rows(UiRect r) {
    Grab g = grab(r);
    int rows = 0;
    for (int y = r.y; y < r.y + r.h; y++) {
        bool any = false;
        for (int x = r.x; x < r.x + r.w; x++) any = any || gold(g.at(x, y)) || g.at(x, y) > 0x808080;
        rows += any;
    }
    return rows;
}

TEST_F(Ui, AtlasFollowsTheScale) {
    // atlas_builds counts rebuilds, which is how the test can tell a reused atlas from one built
    // again with the same result.
    int builds = ui.atlas_builds, first = ui.atlas_size;
    EXPECT_EQ(ui.raster_scale, 1);
    ui_rescale();
    ui_rescale();
    EXPECT_EQ(ui.atlas_builds, builds);  // same scale, same atlas

    resize_target(3200, 2400);
    EXPECT_EQ(ui.scale, 4);
    EXPECT_EQ(ui.atlas_builds, builds + 1);
    EXPECT_GT(ui.atlas_size, first);
    EXPECT_EQ(ui.raster_scale, 4);

    // Far too big for one texture: the glyphs come from a smaller raster and
    // are drawn scaled up; the layout keeps its design sizes.
    float body = ui_line_height(UI_FONT_BODY), width = ui_text_width(UI_FONT_BODY, "Kilnbrook");
    // The scale is min(7680 / 800, 4320 / 600) = 7.2, too large for glyphs rasterized at full size
    // within 4096 texels.
    resize_target(7680, 4320);
    EXPECT_NEAR(ui.scale, 7.2, 0.001);
    EXPECT_LT(ui.raster_scale, ui.scale);
    EXPECT_LE(ui.atlas_size, 4096);
    EXPECT_NEAR(ui_line_height(UI_FONT_BODY), body, 0.01);
    // The raster differs from the one used before, so the width may shift by up to 3%.
    EXPECT_NEAR(ui_text_width(UI_FONT_BODY, "Kilnbrook"), width, width * 0.03);
    frame_over(0, 0, 0);
    ui_title("Kilnbrook II", 10, 10);
    UiRect title = ui_px(10, 10, ui_title_width("Kilnbrook II"), 70);
    // Shows that the scaled glyphs really reach the screen: more than a third of the rows must
    // have ink.
    EXPECT_GT(ink_rows(title), title.h / 3);
    ui_overlay_end();

    resize_target(800, 600);
    EXPECT_EQ(ui.raster_scale, 1);
    EXPECT_EQ(ui.atlas_size, first);
}

// Two overlapping controls, A (100..200) and B (150..250), one frame after
// the input.
TEST_F(Ui, ControlFlags) {
    // NONE has all the index bits set, the mark of a control that got no number. The remaining
    // bits are flags and are compared separately.
    const uint64_t H = UI_HOVERED, P = UI_PRESSED, C = UI_CLICKED, NONE = UI_INDEX;
    // A and B share x 150 to 200, and a click there reaches both: the controls do not hide one
    // another. happened is true when a left press was followed by a release, even if the click
    // went nowhere.
    struct Case {
        const char *what;
        void (*input)(void);
        bool disable_a, block;
        uint64_t a, b;   // flags, or NONE for a control that takes no part
        bool happened;   // what the frame's end reports
    } cases[] = {
        {"pointer over A", [] { move(120, 120); }, false, false, H, 0, false},
        {"held in A", [] { press(120, 120); }, false, false, H | P, 0, false},
        {"held in A, pointer gone", [] { press(120, 120); move(400, 400); }, false, false, 0, 0, false},
        {"click in A", [] { press(120, 120); release(130, 125); }, false, false, H | C, 0, true},
        {"pressed on A, released on B", [] { press(120, 120); move(230, 120); release(230, 120); },
         false, false, 0, H, true},
        {"click where both overlap", [] { press(170, 120); release(170, 120); }, false, false, H | C,
         H, true},
        {"A disabled", [] { press(170, 120); release(170, 120); }, true, false, NONE, H | C, true},
        {"blocked", [] { press(170, 120); release(170, 120); }, false, true, NONE, NONE, true},
        {"scripted click", [] { ui_click(120, 120); }, false, false, H | C, 0, true},
        {"right button", [] { mouse(SDL_MOUSEBUTTONDOWN, 120, 120, SDL_BUTTON_RIGHT);
                              mouse(SDL_MOUSEBUTTONUP, 120, 120, SDL_BUTTON_RIGHT); },
         false, false, 0, 0, false},
        {"release without a press", [] { release(120, 120); }, false, false, 0, 0, false},
    };
    for (const Case &c : cases) {
        ui_reset_input();
        c.input();
        ui_overlay_begin();
        ui_block(c.block);
        // Applies to the controls declared while it is on, so it is switched off again before B.
        ui_disabled(c.disable_a);
        uint64_t a = ui_control(100, 100, 200, 140);
        ui_disabled(false);
        uint64_t b = ui_control(150, 100, 250, 140);
        bool happened = ui_overlay_end();
        // Numbers go to the controls that take part, in order of declaration. With A disabled, B
        // becomes number 0 instead of 1.
        uint64_t index_a = c.a == NONE ? NONE : 0, index_b = c.b == NONE ? NONE : c.a == NONE ? 0 : 1;
        EXPECT_EQ(a & UI_INDEX, index_a) << c.what;
        EXPECT_EQ(b & UI_INDEX, index_b) << c.what;
        EXPECT_EQ(a & ~UI_INDEX, c.a == NONE ? 0 : c.a) << c.what;
        EXPECT_EQ(b & ~UI_INDEX, c.b == NONE ? 0 : c.b) << c.what;
        EXPECT_EQ(happened, c.happened) << c.what;
    }
}

// The focus moves over the controls of the previous frame; activation keys
// click the focused one.
TEST_F(Ui, KeyboardFocus) {
    // focus, ring and queued are read right after the input, before another frame runs; clicked
    // comes from the frame after it.
    struct Case {
        const char *what;
        int controls;
        void (*input)(void);
        int focus;
        bool ring;
        int clicked;  // control clicked in the next frame, -1 none
        std::vector<int> queued;
    } cases[] = {
        {"Tab", 5, [] { key(SDLK_TAB); }, 0, true, -1, {}},
        {"Shift+Tab without focus", 5, [] { key(SDLK_TAB, KMOD_LSHIFT); }, 4, true, -1, {}},
        {"Shift+Tab, Tab wraps", 5, [] { key(SDLK_TAB, KMOD_LSHIFT); key(SDLK_TAB); }, 0, true, -1, {}},
        {"three Tabs", 5, [] { key(SDLK_TAB); key(SDLK_TAB); key(SDLK_TAB); }, 2, true, -1, {}},
        {"Shift+Tab back from 0", 3, [] { key(SDLK_TAB); key(SDLK_TAB, KMOD_RSHIFT); }, 2, true, -1, {}},
        {"Tab without controls", 0, [] { key(SDLK_TAB); }, -1, false, -1, {SDLK_TAB}},
        {"Tab, Return", 3, [] { key(SDLK_TAB); key(SDLK_RETURN); }, 0, true, 0, {}},
        {"Tab, Tab, Space", 3, [] { key(SDLK_TAB); key(SDLK_TAB); key(SDLK_SPACE); }, 1, true, 1, {}},
        {"Tab, keypad Enter", 3, [] { key(SDLK_TAB); key(SDLK_KP_ENTER); }, 0, true, 0, {}},
        {"Return after a press", 3, [] { key(SDLK_TAB); press(700, 500); key(SDLK_RETURN); }, 0,
         false, -1, {SDLK_RETURN}},
        {"Tab after a press shows the old focus", 3,
         [] { key(SDLK_TAB); key(SDLK_TAB); press(700, 500); key(SDLK_TAB); }, 1, true, -1, {}},
        {"Return without focus", 3, [] { key(SDLK_RETURN); }, -1, false, -1, {SDLK_RETURN}},
        {"Back key is Escape", 3, [] { key(SDLK_AC_BACK); }, -1, false, -1, {SDLK_ESCAPE}},
        {"scripted keys", 3, [] { ui_press(SDLK_TAB); ui_press(SDLK_RETURN); }, 0, true, 0, {}},
    };
    for (const Case &c : cases) {
        ui_reset_input();
        // Keys move the focus among the controls of the frame before, so frames with the buttons
        // have to run before the input arrives.
        for (int frame = 0; frame < 2; frame++) {
            ui_overlay_begin();
            for (int i = 0; i < c.controls; i++) ui_button("b", 0, 10, 10 + i * 40, 100, 30);
            ui_overlay_end();
        }
        c.input();
        EXPECT_EQ(ui.focus, c.focus) << c.what;
        EXPECT_EQ(ui.show_focus, c.ring) << c.what;
        // Keys that moved the focus or clicked a control are used up; the rest stay queued for the
        // page. After a pointer press the ring is hidden, so Return is queued instead of clicking.
        std::vector<int> queued(ui.keys, ui.keys + ui.nkeys);
        EXPECT_EQ(queued, c.queued) << c.what;
        for (int k : {SDLK_RETURN, SDLK_TAB, SDLK_ESCAPE})
            EXPECT_EQ(ui_key(k), std::count(c.queued.begin(), c.queued.end(), k) > 0) << c.what;
        // The activation key shows as a click on the focused button when that button is drawn.
        ui_overlay_begin();
        int clicked = -1;
        for (int i = 0; i < c.controls; i++)
            if (ui_button("b", 0, 10, 10 + i * 40, 100, 30)) clicked = i;
        ui_overlay_end();
        EXPECT_EQ(clicked, c.clicked) << c.what;
    }
}

TEST_F(Ui, KeyQueueAndFocusLifetime) {
    // One key more than the queue holds: the seventeenth is dropped and the first sixteen stay.
    for (int i = 0; i < 17; i++) key('a' + i);
    EXPECT_EQ(ui.nkeys, 16);
    EXPECT_TRUE(ui_key('a' + 15));
    EXPECT_FALSE(ui_key('a' + 16));
    ui_overlay_begin();
    ui_block(true);
    EXPECT_FALSE(ui_key('a'));  // hidden under a modal...
    EXPECT_TRUE(ui_overlay_end());
    EXPECT_EQ(ui.nkeys, 0);     // ...and still gone at the frame's end

    // A page switch (another number of controls) drops the focus.
    auto frame = [](int n) {
        ui_overlay_begin();
        for (int i = 0; i < n; i++) ui_button("b", 0, 10, 10 + i * 40, 100, 30);
        ui_overlay_end();
    };
    frame(3);
    key(SDLK_TAB);
    key(SDLK_TAB);
    // The same number of controls as before, so the focus survives. The next frame has two, which
    // counts as another page.
    frame(3);
    EXPECT_EQ(ui.focus, 1);
    frame(2);
    EXPECT_EQ(ui.focus, -1);
    // A disabled control is skipped.
    ui_overlay_begin();
    ui_button("a", 0, 10, 10, 100, 30);
    ui_disabled(true);
    EXPECT_FALSE(ui_button("b", 0, 10, 50, 100, 30));
    ui_disabled(false);
    ui_button("c", 0, 10, 90, 100, 30);
    ui_overlay_end();
    // The disabled button is left out of the count, so Tab passes over it.
    EXPECT_EQ(ui.last_nbuttons, 2);

    // Wheel: flipped devices count the other way.
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = 1;
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    ui_event(&e);
    EXPECT_EQ(ui.wheel_steps, -1);
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    e.wheel.preciseY = 2.5f;
    ui_event(&e);
    // Steps add up between frames and keep their fraction: -1 + 2.5 = 1.5.
    EXPECT_EQ(ui.wheel_steps, 1.5f);
}

// The one-line entry: typing, a paste, Backspace over whole characters, in
// the order they came; nothing while blocked; never more than its buffer.
TEST_F(Ui, TextEntry) {
    // TYPE sends a text event, PASTE fills the clipboard and presses Ctrl+V, and BACKSPACE presses
    // the key; its text is unused.
    struct Step {
        enum { TYPE, PASTE, BACKSPACE } kind;
        const char *text;
    };
    struct Case {
        const char *start;
        std::vector<Step> steps;
        // The buffer size including the NUL. With 9, "abcdef" has room for two more bytes: "g"
        // takes one, and "ü" no longer fits.
        size_t size;
        bool blocked;
        const char *end;
        bool changed;
    } cases[] = {
        {"", {{Step::TYPE, "/home/"}, {Step::TYPE, "Spieler"}}, 64, false, "/home/Spieler", true},
        {"/gämes", {{Step::BACKSPACE, ""}, {Step::BACKSPACE, ""}, {Step::BACKSPACE, ""}}, 64, false, "/gä", true},
        {"/gä", {{Step::BACKSPACE, ""}}, 64, false, "/g", true},  // ä is two bytes
        {"ab", {{Step::BACKSPACE, ""}, {Step::TYPE, "c"}}, 64, false, "ac", true},
        {"ab", {{Step::TYPE, "c"}, {Step::BACKSPACE, ""}}, 64, false, "ab", true},
        {"", {{Step::BACKSPACE, ""}}, 64, false, "", false},
        // A pasted text loses its line ends; a broken sequence is left out.
        {"/x", {{Step::PASTE, "/Die Hollmer\r\n"}}, 64, false, "/x/Die Hollmer", true},
        {"", {{Step::TYPE, "a\xc3" "b\xe2\x82" "c"}}, 64, false, "abc", true},
        // Only whole characters fit: "ü" would need two bytes where one is left.
        {"abcdef", {{Step::TYPE, "gü"}}, 9, false, "abcdefg", true},
        {"abcdefgh", {{Step::TYPE, "i"}}, 9, false, "abcdefgh", false},
        {"ab", {{Step::TYPE, "c"}, {Step::BACKSPACE, ""}}, 64, true, "ab", false},
    };
    // The input is not reset between cases; each case ends with a frame that uses up or drops what
    // was typed. For the blocked case, the second entry call shows that nothing comes through
    // later.
    for (const Case &c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%s", c.start);
        for (const Step &st : c.steps) {
            if (st.kind == Step::TYPE) {
                SDL_Event e = {};
                e.type = SDL_TEXTINPUT;
                snprintf(e.text.text, sizeof e.text.text, "%s", st.text);
                ui_event(&e);
            } else if (st.kind == Step::PASTE) {
                SDL_SetClipboardText(st.text);
                key(SDLK_v, KMOD_LCTRL);
            } else {
                key(SDLK_BACKSPACE);
            }
        }
        ui_begin();
        ui_block(c.blocked);
        bool changed = ui_entry(text, c.size, 100, 100, 400, 34);
        EXPECT_TRUE(ui_end());  // typing asks for the next frame at once
        EXPECT_STREQ(text, c.end) << &c - cases;
        // The difference of the two addresses is the number of the case, printed when it fails.
        EXPECT_EQ(changed, c.changed) << &c - cases;
        // What was typed belongs to that frame only.
        ui_begin();
        EXPECT_FALSE(ui_entry(text, c.size, 100, 100, 400, 34));
        ui_end();
    }
}

TEST_F(Ui, ClickedOutside) {
    // The rectangle covers x 100 up to but excluding 300: a click at 100 is inside and one at 300
    // outside. Both the press and the release have to be outside.
    struct Case {
        const char *what;
        void (*input)(void);
        bool block, taken;
        bool outside;
    } cases[] = {
        {"beside it", [] { press(50, 50); release(50, 50); }, false, false, true},
        {"on its right edge", [] { press(300, 150); release(300, 150); }, false, false, true},
        {"on its left edge", [] { press(100, 150); release(100, 150); }, false, false, false},
        {"pressed inside", [] { press(150, 150); release(50, 50); }, false, false, false},
        {"released inside", [] { press(50, 50); release(150, 150); }, false, false, false},
        {"no click", [] { press(50, 50); }, false, false, false},
        {"blocked", [] { press(50, 50); release(50, 50); }, true, false, false},
        {"taken by a control", [] { press(50, 50); release(50, 50); }, false, true, false},
    };
    for (const Case &c : cases) {
        ui_reset_input();
        c.input();
        ui_overlay_begin();
        // Covers the point 50,50 and is declared before the question is asked, so the click
        // already belongs to it.
        if (c.taken) ui_control(0, 0, 90, 90);
        ui_block(c.block);
        EXPECT_EQ(ui_clicked_outside(100, 100, 200, 100), c.outside) << c.what;
        EXPECT_FALSE(ui_clicked_outside(100, 100, 200, 100)) << c.what;  // taken once
        ui_overlay_end();
    }
}

// A scroll area (100, 100, 300, h) over magenta with one button inside the
// content at content y 20 (30 high, full width); returns whether it clicked.
static bool scroll_frame(UiScroll *s, float h, float content, bool block = false) {
    frame_over(255, 0, 255);
    ui_block(block);
    // Has to come before the button: wheel and drag change s->offset here, and the button's
    // position below uses the new value.
    ui_scroll_begin(s, 100, 100, 300, h, content);
    bool clicked = ui_button("in", 0, 100, 120 - s->offset, 300, 30);
    ui_scroll_end();
    ui_overlay_end();
    return clicked;
}

// Rows of the bar column taken by the thumb, the first of them, and whether
// a track is drawn at all.
static void thumb_rows(float h, int *rows, int *first, bool *track) {
    // x 394 lies in the bar at the right edge of the area, which ends at 400.
    Grab g = grab({394, 100, 1, (int)h});
    *rows = 0;
    *first = -1;
    *track = false;
    for (int y = 100; y < 100 + (int)h; y++) {
        uint32_t p = g.at(394, y);
        int r = p >> 16 & 255, gr = p >> 8 & 255, b = p & 255;
        bool is_track = gr < 30 && r > 40 && r < 120 && b > 40 && b < 120, magenta = p == 0xFF00FF;
        *track = *track || is_track;
        // What is neither track nor magenta background counts as thumb. Without a bar the button's
        // own pixels would be counted too, so the caller ignores the numbers then.
        if (!is_track && !magenta) {
            if (*first < 0) *first = y;
            ++*rows;
        }
    }
}

TEST_F(Ui, ScrollArea) {
    // The thumb is h * h / content high but at least 32: 200 * 200 / 400 = 100. Its top is 100 +
    // offset / (content - h) * (h - thumb), so offset 100 of 200 puts it at 150. A wheel step is
    // 48 units: 200 - 2 * 48 = 104.
    struct Case {
        const char *what;
        float h, content, start;
        // Press, move and release come in separate frames for the drags, because the area follows
        // the pointer from frame to frame. Dragging the thumb by 25 scrolls 25 * 200 / 100 = 50,
        // while dragging the content by 20 scrolls 20.
        std::vector<void (*)(void)> steps;  // one frame after each
        float offset;
        bool clicked;
        int thumb, thumb_top;  // pixel rows and first row; thumb 0: no bar
        bool block;
    } cases[] = {
        {"half shown", 200, 400, 100, {[] {}}, 100, false, 100, 150},
        {"long content keeps a 32-unit thumb", 200, 10000, 0, {[] {}}, 0, false, 32, 100},
        {"content no taller: no bar", 200, 150, 0, {[] { ui_wheel(200, 150, -3); }}, 0, false, 0, -1},
        {"two steps up, clamped", 200, 400, 50, {[] { ui_wheel(200, 150, 2); }}, 0, false, 100, 100},
        {"two steps up", 200, 400, 200, {[] { ui_wheel(200, 150, 2); }}, 104, false, 100, 152},
        {"three steps down, clamped", 200, 400, 100, {[] { ui_wheel(200, 150, -3); }}, 200, false,
         100, 200},
        {"wheel beside the area", 200, 400, 100, {[] { ui_wheel(450, 150, 2); }}, 100, false, 100, 150},
        {"wheel while blocked", 200, 400, 100, {[] { ui_wheel(200, 150, 2); }}, 100, false, 100, 150,
         true},
        {"thumb drag", 200, 400, 0, {[] { press(394, 150); }, [] { move(394, 175); }}, 50, false, 100,
         125},
        {"thumb as tall as the box does not drag", 30, 400, 0,
         {[] { press(394, 110); }, [] { move(394, 125); }}, 0, false, 32, 100},
        {"content drag in a short box", 30, 400, 0, {[] { press(200, 110); }, [] { move(200, 90); }},
         20, false, 32, 100},
        {"content drag of 20 scrolls and clicks nothing", 200, 400, 0,
         {[] { press(150, 130); }, [] { move(150, 110); }, [] { release(150, 110); }}, 20, false, 100,
         110},
        {"content drag of 6 clicks", 200, 400, 0,
         {[] { press(150, 130); }, [] { move(150, 124); }, [] { release(150, 124); }}, 0, true, 100,
         100},
        {"click beside the clip", 200, 400, 0, {[] { press(392, 135); release(392, 135); }}, 0, false,
         100, 100},
        {"click in the full-width clip", 200, 150, 0, {[] { press(392, 135); release(392, 135); }}, 0,
         true, 0, -1},
        {"drag while blocked", 200, 400, 0, {[] { press(150, 130); }, [] { move(150, 90); }}, 0, false,
         100, 100, true},
    };
    for (const Case &c : cases) {
        ui_reset_input();
        UiScroll s = {};
        s.offset = c.start;
        bool clicked = false;
        for (auto step : c.steps) {
            step();
            // The call stands before the ||, so the frame is drawn even when an earlier step has
            // already clicked.
            clicked = scroll_frame(&s, c.h, c.content, c.block) || clicked;
        }
        EXPECT_FLOAT_EQ(s.offset, c.offset) << c.what;
        EXPECT_EQ(clicked, c.clicked) << c.what;
        // The last frame again, to look at its bar.
        scroll_frame(&s, c.h, c.content, c.block);
        int rows, first;
        bool track;
        thumb_rows(c.h, &rows, &first, &track);
        // A thumb as tall as the box covers the track completely, and content that fits has no
        // bar.
        EXPECT_EQ(track, c.thumb > 0 && c.thumb < c.h) << c.what;
        if (c.thumb == 0) continue;
        // The smallest thumb, 32, is cut off by a box of 30.
        EXPECT_NEAR(rows, fminf(c.thumb, c.h), 1) << c.what;
        EXPECT_NEAR(first, c.thumb_top, 1) << c.what;
    }
}

static Uint64 g_clock;
// Stands in for SDL's clock, so the moving bar is measured at exact times.
static Uint64 test_clock(void) { return g_clock; }

// The bar's columns on row y: first and one past the last yellow pixel.
static void bar_span(int y, int *x0, int *x1) {
    Grab g = grab({0, y, 400, 1});
    *x0 = *x1 = -1;
    for (int x = 0; x < 400; x++) {
        uint32_t p = g.at(x, y);
        // Strong red with little blue picks out the yellow of the bar against black and the bevel.
        if ((p >> 16 & 255) > 180 && (p & 255) < 40) {
            if (*x0 < 0) *x0 = x;
            *x1 = x + 1;
        }
    }
}

TEST_F(Ui, ProgressBars) {
    ui_ticks_ms = test_clock;
    // (100, 100, 200, 20) at scale 1: bevel 1, the bar runs in 102 .. 298.
    struct Case {
        // Fractions are limited to 0 .. 1 of the 196 units inside: 0.5 ends at 102 + 98 = 200. A
        // negative one shows a block a quarter as wide, 49, that runs to the right end and back in
        // about 2513 ms; at 628 ms it is halfway, at 175.
        float fraction;
        Uint64 clock;
        int x0, x1;
    } cases[] = {
        {1.7f, 0, 102, 298}, {1, 0, 102, 298},      {0.5f, 0, 102, 200}, {0, 0, -1, -1},
        {-1, 0, 102, 151},   {-1, 628, 175, 224},   {-1, 1257, 249, 298}, {-1, 2513, 102, 151},
    };
    for (const Case &c : cases) {
        g_clock = c.clock;
        frame_over(0, 0, 0);
        ui_progress(100, 100, 200, 20, c.fraction);
        int x0, x1;
        bar_span(110, &x0, &x1);
        ui_overlay_end();
        EXPECT_EQ(x0, c.x0) << c.fraction << " at " << c.clock;
        EXPECT_EQ(x1, c.x1) << c.fraction << " at " << c.clock;
    }
}

TEST_F(Ui, FramesDimAndPictures) {
    frame_over(255, 255, 255);
    // The frame returns the y where its content starts. Without a title that is 19 below its top;
    // a title adds its line height and some room.
    EXPECT_FLOAT_EQ(ui_frame("", 10, 20, 300, 200), 39);
    EXPECT_FLOAT_EQ(ui_frame_textured("", 10, 20, 300, 200), 39);
    float lh = ui_line_height(UI_FONT_TITLE);
    EXPECT_FLOAT_EQ(ui_frame("Title", 10, 20, 300, 200), 20 + 5 + lh + 24);
    EXPECT_FLOAT_EQ(ui_frame_textured("Kilnbrook II", 10, 20, 300, 200), 20 + 5 + lh + 24);
    ui_dim();
    Grab g = grab();
    // 255 * (255 - 154) / 255 = 101, which is 0x65.
    EXPECT_EQ(g.at(700, 500), 0x656565u);  // white under 154/255 black
    ui_overlay_end();

    // The panel tile fills textured frames; an unusable one leaves it.
    uint32_t blue[4] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
    ui_panel_tile(blue, 2, 2);
    // A zero width and a null pointer must be refused without losing the blue tile set before.
    ui_panel_tile(blue, 0, 2);
    ui_panel_tile(nullptr, 2, 2);
    frame_over(0, 0, 0);
    ui_frame_textured("", 100, 100, 200, 100);
    EXPECT_EQ(grab().at(200, 150), 0x0000FFu);
    ui_overlay_end();

    // The backdrop covers the page background where it is placed.
    uint32_t picture[6] = {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000};
    ui_backdrop(picture, 3, 2);
    ui_backdrop_at(0, 0, 800, 600);
    ui_begin();
    EXPECT_EQ(grab().at(400, 300), 0xFF0000u);
    ui_end();
    // The picture now covers a small square, so the points inside and outside it tell the
    // placement apart.
    ui_backdrop_at(200, 200, 100, 100);
    ui_begin();
    g = grab();
    EXPECT_EQ(g.at(250, 250), 0xFF0000u);
    EXPECT_NE(g.at(100, 100), 0xFF0000u);
    EXPECT_NE(g.at(100, 100), 0u);  // the stone shows around it
    ui_end();
    ui_backdrop(nullptr, 0, 0);
    ui_begin();
    EXPECT_NE(grab().at(250, 250), 0xFF0000u);
    ui_end();
    // Puts the placement back to the whole page, because it is toolkit state that would outlive
    // this test.
    ui_backdrop_at(0, 0, 800, 600);
}

TEST_F(Ui, CompactLayout) {
    // Read while the target is opened, so it can be removed right after; the layout stays compact
    // until the next open_target.
    setenv("KLB_PHONE", "abc", 1);
    open_target(1170, 2532);
    unsetenv("KLB_PHONE");
    EXPECT_TRUE(ui_compact());
    EXPECT_NEAR(ui.scale, 6.33, 0.001);
    EXPECT_EQ(ui_width(), 184);
    EXPECT_EQ(ui_height(), 400);
    // A check box takes clicks 10 units above and below its row.
    float L = fmaxf(ui_line_height(UI_FONT_BODY), 20);
    // The row starts at 100 and is L high, so clicks count from 90 to 110 + L. The cases lie one
    // unit on either side of each limit.
    struct Case {
        float y;
        bool toggles;
    } cases[] = {{91, true}, {89, false}, {100 + L + 9, true}, {100 + L + 11, false}};
    for (const Case &c : cases) {
        bool v = false;
        ui_reset_input();
        ui_click(50, c.y);
        ui_overlay_begin();
        ui_checkbox("tick", &v, 20, 100, 150);
        ui_overlay_end();
        EXPECT_EQ(v, c.toggles) << c.y;
    }
    open_target(800, 600);
    EXPECT_FALSE(ui_compact());
    bool v = false;
    // Five units above the row: inside the compact margin, but a miss in the normal layout.
    ui_click(50, 95);
    ui_overlay_begin();
    ui_checkbox("tick", &v, 20, 100, 150);
    ui_overlay_end();
    EXPECT_FALSE(v);
}

// SDL 2 turns pointer positions into the renderer's logical coordinates
// while a logical size is set (the game's frame); the toolkit undoes that.
TEST_F(Ui, PointerUnderALogicalSize) {
    struct Case {
        int W, H, lw, lh, x, y;
    } cases[] = {{800, 600, 400, 300, 400, 300}, {1000, 600, 320, 200, 612, 333},
                 {1280, 720, 640, 480, 100, 700}};
    for (const Case &c : cases) {
        open_target(c.W, c.H);
        SDL_RenderSetLogicalSize(g_ren, c.lw, c.lh);
        SDL_Event e = {};
        e.type = SDL_MOUSEMOTION;
        // SDL finds the renderer whose logical size applies through the window of the event.
        e.motion.windowID = SDL_GetWindowID(g_win);
        e.motion.x = c.x;
        e.motion.y = c.y;
        SDL_PumpEvents();
        // Empties the queue, so the motion polled below is the one pushed here. Going through the
        // queue is needed because SDL does its conversion there; calling ui_event directly would
        // skip it.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        SDL_Event got = {};
        while (SDL_PollEvent(&got) && got.type != SDL_MOUSEMOTION) {
        }
        ASSERT_EQ(got.type, (Uint32)SDL_MOUSEMOTION);
        ui_event(&got);
        // SDL rounds to whole logical pixels, so undoing the conversion can be off by about one of
        // them. For 800 pixels on 400 at scale 1 that is 2 units, plus 1 for rounding.
        float step = (float)c.W / c.lw / ui.scale + 1;  // one logical pixel in design units
        EXPECT_NEAR(ui.mouse_x, (c.x - ui.ox) / ui.scale, step) << c.W << " " << c.x;
        EXPECT_NEAR(ui.mouse_y, (c.y - ui.oy) / ui.scale, step) << c.H << " " << c.y;
        // Removed again so that the next target starts with plain window coordinates.
        SDL_RenderSetLogicalSize(g_ren, 0, 0);
    }
}

// ---- screenshots ----

static void shots_child(void *arg) {
    // Runs in a forked child and reports through stdout; Screenshots searches for these exact
    // words, so both have to change together.
    std::string dir = (const char *)arg;
    frame_over(255, 0, 255);
    ui_frame("Shot", 100, 100, 300, 200);
    // A request: the picture is taken when the frame ends, and therefore contains what is drawn
    // until then.
    ui_shot((dir + "/frame.png").c_str());
    ui_overlay_end();
    // A path of 1099 bytes is taken, one of 1100 refused rather than cut.
    for (size_t total : {1099u, 1100u}) {
        // Builds a path of exactly total bytes. Directories of 200 characters fill most of it,
        // which leaves a file name short enough for the file system; the slash and ".png" are the
        // 5 bytes subtracted below.
        std::string p = dir;
        while (p.size() + 1 + 200 < total - 4) {
            p += "/" + std::string(200, 'd');
            mkdir(p.c_str(), 0755);
        }
        p += "/" + std::string(total - p.size() - 5, 's') + ".png";
        frame_over(0, 0, 0);
        ui_shot(p.c_str());
        ui_overlay_end();
        printf("%zu %s\n", total, access(p.c_str(), F_OK) == 0 ? "written" : "missing");
        // For the refused path this looks for a file under its first 1099 bytes, which is where a
        // silently shortened name would have ended up.
        printf("cut %s\n", access(p.substr(0, 1099).c_str(), F_OK) == 0 ? "exists" : "missing");
    }
    // A request taken back is no longer fulfilled; one that does not fit the
    // caller's buffer stays.
    char back[16];
    ui_shot((dir + "/taken.png").c_str());
    // Four bytes cannot hold the path, so the call has to return 0 and keep the request for the
    // next one.
    printf("small %d ", ui_take_shot(back, 4));
    char full[1100];
    bool taken = ui_take_shot(full, sizeof full);
    printf("taken %d %d ", taken, strcmp(full, (dir + "/taken.png").c_str()));
    printf("again %d ", ui_take_shot(full, sizeof full));
    // A frame after the request was taken back: no file may appear.
    frame_over(0, 0, 0);
    ui_overlay_end();
    printf("%s\n", access((dir + "/taken.png").c_str(), F_OK) == 0 ? "written" : "not written");
    // _exit does not flush stdio, so the report would be lost without this. _exit itself keeps the
    // child from running the test program's exit handlers.
    fflush(stdout);
    _exit(0);
}

TEST_F(Ui, Screenshots) {
    std::string dir = test_tmpdir("uishot"), out;
    EXPECT_EQ(run_forked(shots_child, (void *)dir.c_str(), &out), 0) << out;
    EXPECT_NE(out.find("1099 written\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1100 missing\ncut missing\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot save the screenshot"), std::string::npos) << out;
    EXPECT_NE(out.find("small 0 taken 1 0 again 0 not written\n"), std::string::npos) << out;
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/frame.png", &w, &h, &px));
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_EQ(px[10 * 800 + 10] & 0xFFFFFF, 0xFF00FFu);    // what was under it
    EXPECT_EQ(px[200 * 800 + 250] & 0xFFFFFF, 0x0D0F12u);  // the frame's inside, over black
}

// ---- the showcase and the golden pictures ----

// Compares two PNGs channel by channel; "" when every channel is within 2.
static std::string png_diff(const std::string &a, const std::string &b) {
    int wa, ha, wb, hb;
    std::vector<uint32_t> pa, pb;
    if (!png_read_back(a, &wa, &ha, &pa)) return "cannot read " + a;
    if (!png_read_back(b, &wb, &hb, &pb)) return "cannot read " + b;
    if (wa != wb || ha != hb) return fmt("sizes %gx%g and %gx%g", wa, ha, wb, hb);
    int bad = 0, worst = 0, at = -1;
    for (size_t i = 0; i < pa.size(); i++) {
        int d = 0;
        // Covers the three colour bytes; alpha is not compared.
        for (int s = 0; s < 24; s += 8) {
            int e = abs((int)(pa[i] >> s & 255) - (int)(pb[i] >> s & 255));
            d = e > d ? e : d;
        }
        // Remembers the first pixel that differs, while bad counts them all and worst keeps the
        // largest difference.
        if (d > 2 && bad++ == 0) at = (int)i;
        worst = d > worst ? d : worst;
    }
    if (!bad) return "";
    return fmt("%g pixels differ by up to %g, the first at %g,%g", bad, worst, at % wa, at / wa);
}

// The golden pictures live compressed in the source tree; KLB_UPDATE_GOLDEN
// rewrites them from this run.
static std::string against_golden(const std::string &png, const char *name) {
    std::string golden = source_path("tests/golden/") + name;
    // The comparison below runs after a rewrite as well, so a golden picture that was packed
    // wrongly is noticed at once.
    if (getenv("KLB_UPDATE_GOLDEN")) {
        std::string dir = test_tmpdir("golden");
        // The script joins the compressed data chunks, packs them again at the highest level and
        // computes new checksums. The other chunks are copied, so the picture stays the same.
        write_text(dir + "/pack.py", R"(import sys, struct, zlib
d = open(sys.argv[1], 'rb').read(); pos, idat, out = 8, b'', []
while pos < len(d):
    n, = struct.unpack('>I', d[pos:pos+4]); t = d[pos+4:pos+8]; c = d[pos+8:pos+8+n]
    if t == b'IDAT': idat += c
    elif t != b'IEND': out.append((t, c))
    pos += 12 + n
def chunk(t, c): return struct.pack('>I', len(c)) + t + c + struct.pack('>I', zlib.crc32(t + c))
open(sys.argv[2], 'wb').write(d[:8] + b''.join(chunk(t, c) for t, c in out) +
    chunk(b'IDAT', zlib.compress(zlib.decompress(idat), 9)) + chunk(b'IEND', b''))
)");
        if (run_command("python3 '" + dir + "/pack.py' '" + png + "' '" + golden + "'") != 0)
            return "cannot write " + golden;
    }
    return png_diff(png, golden);
}

static std::string showcase_dir(void) {
    std::string dir = binary_path("ui-showcase");
    run_command("mkdir -p '" + dir + "'");
    return dir;
}

// The tag keeps the pictures of different drivers apart, so two of them can be compared with each
// other.
static std::string showcase_png(const char *tag, int w, int h) {
    return showcase_dir() + "/" + tag + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
}

// The showcase on a fresh target of w x h; its PNG path.
static std::string render_showcase(const char *tag, int w, int h) {
    open_target(w, h);
    std::string p = showcase_png(tag, w, h);
    showcase(ui_begin, ui_end, p.c_str());
    return p;
}

static void offscreen_showcase(void *) {
    // The child inherits the parent's SDL and has to take it down before it can start with another
    // driver. The pointers are cleared because open_target would otherwise destroy them a second
    // time.
    ui_close();
    SDL_DestroyRenderer(g_ren);
    SDL_DestroyWindow(g_win);
    g_ren = nullptr;
    g_win = nullptr;
    SDL_Quit();
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    // The exit code 3 reaches the parent through run_forked and fails its assertion.
    if (SDL_Init(SDL_INIT_VIDEO) != 0) _exit(3);
    printf("driver %s\n", SDL_GetCurrentVideoDriver());
    render_showcase("offscreen", 800, 600);
    fflush(stdout);
    _exit(0);
}

TEST_F(Ui, ShowcaseMatchesTheGolden) {
    std::string p = render_showcase("dummy", 800, 600);
    // The golden picture is compared first; the offscreen driver then has to match the picture
    // just drawn, not the golden one.
    EXPECT_EQ(against_golden(p, "ui_showcase.png"), "");
    std::string out;
    ASSERT_EQ(run_forked(offscreen_showcase, nullptr, &out), 0) << out;
    EXPECT_NE(out.find("driver offscreen"), std::string::npos) << out;
    EXPECT_EQ(png_diff(showcase_png("offscreen", 800, 600), p), "");
}

static bool g_tick = true;

// A second screen: a dialog over a backdrop picture, with a panel tile and
// the dimming layer, at a fractional scale.
static void dialog_screen(void) {
    // The largest values, 63 * 4 = 252 and 47 * 5 = 235, stay within a byte. The tile gets lighter
    // diagonals where row + column is a multiple of 4.
    static uint32_t picture[64 * 48], tile[16 * 16];
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            picture[y * 64 + x] = 0xFF000000u | (uint32_t)(x * 4) << 16 | (uint32_t)(y * 5) << 8 | 0x40;
    for (int i = 0; i < 256; i++) tile[i] = (i / 16 + i % 16) % 4 ? 0xFF20402Au : 0xFF305a3cu;
    ui_backdrop(picture, 64, 48);
    ui_panel_tile(tile, 16, 16);
    ui_begin();
    // The page under a dialog is blocked, then dimmed.
    ui_block(true);
    ui_button("Behind the dialog", 0, 40, 40, 220, 36);
    ui_checkbox("A tick behind it", &g_tick, 40, 90, 220);
    ui_dim();
    // Unblocked before the dialog's own controls are declared, which would be dead otherwise. The
    // frame is left open on return: the caller asks for the screenshot and then ends it.
    ui_block(false);
    float c = ui_frame_textured("Turn on a game patch?", 150, 160, 500, 280);
    ui_paragraph(UI_FONT_BODY, UI_CREAM,
                 "This patch changes how the game plays and takes effect at once, in the "
                 "running game and in loaded ones. Save first if the game matters to you.",
                 178, c + 6, 444);
    ui_button("Cancel", 1, 178, 160 + 280 - 24 - 32, 180, 32);
    // The right edge, 650, less a margin of 28 and the width of 180: the mirror image of "Cancel",
    // which starts 28 from the left edge at 150.
    ui_button("Turn on", 0, 650 - 28 - 180, 160 + 280 - 24 - 32, 180, 32);
}

TEST_F(Ui, DialogMatchesTheGolden) {
    open_target(1280, 720);
    std::string p = showcase_png("dialog", 1280, 720);
    ui_reset_input();
    dialog_screen();
    ui_shot(p.c_str());
    ui_end();
    // The backdrop belongs to the toolkit, not to the frame, so it is taken away for the tests
    // that follow.
    ui_backdrop(nullptr, 0, 0);
    ui_backdrop_at(0, 0, 800, 600);
    EXPECT_EQ(against_golden(p, "ui_dialog.png"), "");
}

// ---- the toolkit's own window under Xvfb ----

class UiWindow : public XvfbSuite<> {
protected:
    static void SetUpTestSuite() {
        // Starts the X server first. The parent itself keeps drawing on the dummy driver; the
        // children switch to x11.
        XvfbSuite::SetUpTestSuite();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("KLB_PHONE");
        SDL_Init(SDL_INIT_VIDEO);
    }
};

// Used by the children and the parent alike, so the parent looks for the pictures the children
// wrote.
static const int window_sizes[3][2] = {{800, 600}, {1280, 720}, {1920, 1200}};

// In a forked child: SDL again, on the X display, with ui_open's window.
static void open_real_window(const char *render_driver) {
    ui_close();
    if (g_ren) SDL_DestroyRenderer(g_ren);
    if (g_win) SDL_DestroyWindow(g_win);
    g_ren = nullptr;
    g_win = nullptr;
    SDL_Quit();
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // The hint counts when the renderer is created, so it has to be set before ui_open. With null,
    // SDL chooses.
    if (render_driver) SDL_SetHint(SDL_HINT_RENDER_DRIVER, render_driver);
    if (!ui_open("Kilnbrook II")) _exit(3);
    SDL_RendererInfo info;
    SDL_GetRendererInfo(ui.renderer, &info);
    // The parent looks for this line or prints it, so its form matters.
    printf("renderer %s, window \"%s\"\n", info.name, SDL_GetWindowTitle(ui_window()));
}

// Resizes the real window and follows its events until the size arrived.
static void window_size(int w, int h) {
    SDL_SetWindowSize(ui_window(), w, h);
    // The X server changes the size some time after the request. The loop waits up to 300 * 10 ms,
    // about 3 seconds, and then continues with whatever size there is.
    for (int i = 0; i < 300; i++) {
        SDL_PumpEvents();
        for (SDL_Event e; SDL_PollEvent(&e);) ui_event(&e);
        int pw, ph;
        ui_pixel_size(&pw, &ph);
        if (pw == w && ph == h) break;
        SDL_Delay(10);
    }
    ui_rescale();
}

static void software_window(void *) {
    open_real_window("software");
    for (auto &s : window_sizes) {
        window_size(s[0], s[1]);
        showcase(ui_begin, ui_end, showcase_png("xvfb", s[0], s[1]).c_str());
    }
    fflush(stdout);
    _exit(0);
}

TEST_F(UiWindow, ShowcaseAsOffscreen) {
    std::string out;
    // Set before the fork, so the child inherits it.
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_EQ(run_forked(software_window, nullptr, &out), 0) << out;
    EXPECT_NE(out.find("renderer software, window \"Kilnbrook II\""), std::string::npos) << out;
    for (auto &s : window_sizes) {
        // The parent draws the same sizes on the dummy driver; the pictures must agree channel by
        // channel within the tolerance of png_diff.
        std::string here = render_showcase("dummy", s[0], s[1]);
        EXPECT_EQ(png_diff(showcase_png("xvfb", s[0], s[1]), here), "") << s[0] << "x" << s[1];
    }
    EXPECT_EQ(against_golden(showcase_png("xvfb", 800, 600), "ui_showcase.png"), "");
}

// With the renderer SDL picks for the display (OpenGL here) sampling and
// filtering differ, so the structure is checked instead of the pixels.
static void chosen_renderer_window(void *) {
    open_real_window(nullptr);
    for (auto &s : window_sizes) {
        window_size(s[0], s[1]);
        // A passed check prints nothing after the colon, which is what the parent searches for.
        printf("%dx%d letterbox: %s\n", s[0], s[1], check_letterbox().c_str());
        printf("%dx%d seams: %s\n", s[0], s[1], check_no_seams().c_str());
        printf("%dx%d labels: %s\n", s[0], s[1], check_labels().c_str());
        showcase(ui_begin, ui_end, showcase_png("xvfb-chosen", s[0], s[1]).c_str());
    }
    window_size(7680, 4320);
    // Without a path no picture is written; the frame is drawn just to exercise the largest size.
    showcase(ui_begin, ui_end, nullptr);
    printf("huge: scale %.1f, glyphs at %.2f, atlas %d\n", ui.scale, ui.raster_scale, ui.atlas_size);
    fflush(stdout);
    _exit(0);
}

TEST_F(UiWindow, ChosenRendererKeepsTheStructure) {
    std::string out;
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_EQ(run_forked(chosen_renderer_window, nullptr, &out), 0) << out;
    // Shows in the test log which renderer SDL picked, as this depends on the machine.
    printf("%s", out.substr(0, out.find('\n') + 1).c_str());
    for (auto &s : window_sizes)
        for (const char *what : {"letterbox", "seams", "labels"}) {
            // The line break directly after the colon and space makes a match impossible when the
            // check reported something.
            std::string line = std::to_string(s[0]) + "x" + std::to_string(s[1]) + " " + what + ": \n";
            EXPECT_NE(out.find(line), std::string::npos) << line << out;
        }
    EXPECT_NE(out.find("huge: scale 7.2, glyphs at "), std::string::npos) << out;
    // The glyphs must have been rasterized below the full scale of 7.2 and drawn enlarged.
    EXPECT_EQ(out.find("glyphs at 7.20"), std::string::npos) << out;
}
