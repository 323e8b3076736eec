#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devices/platform_sdl.h"

// A software renderer on a surface: the take and the draw run as in the
// window, and the drawn pixels can be read back.
class SlotTest : public ::testing::Test {
protected:
    // The slot keeps its textures like the window keeps its renderer: one
    // renderer serves every test.
    static SDL_Surface *surf;
    static SDL_Renderer *ren;
    uint32_t pal[256];
    static void SetUpTestSuite() {
        platform_slot_init();
        surf = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
        ren = SDL_CreateSoftwareRenderer(surf);
    }
    void SetUp() override {
        ASSERT_TRUE(ren);
        for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i << 16 | (uint32_t)(255 - i);
        platform_frame_map(nullptr);
        platform_frame_shift(0, 0, 0, 0, nullptr, 0, 0);
        platform_take_frame(ren);  // drop what an earlier test left
    }
    void submit_fill(uint8_t value, int w = 16, int h = 12) {
        std::vector<uint8_t> px((size_t)w * h, value);
        platform_submit_frame(px.data(), w, h, w, pal);
    }
    uint32_t at(int x, int y) {
        return ((uint32_t *)surf->pixels)[(size_t)y * surf->pitch / 4 + x] | 0xFF000000u;
    }
    FrameSlotView view() {
        platform_slot_lock();
        FrameSlotView v = platform_slot_view();
        platform_slot_unlock();
        return v;
    }
};

SDL_Surface *SlotTest::surf;
SDL_Renderer *SlotTest::ren;

TEST_F(SlotTest, LatestFrameWins) {
    int taken = platform_frames_taken();
    submit_fill(1);
    submit_fill(2);
    EXPECT_EQ(view().pixels[0], pal[2]);
    EXPECT_TRUE(platform_take_frame(ren));
    EXPECT_FALSE(platform_take_frame(ren));
    EXPECT_EQ(platform_frames_taken(), taken + 1);
    int w, h;
    platform_frame_size(&w, &h);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 12);
    platform_draw_frame(ren);
    EXPECT_EQ(at(10, 10), pal[2]);  // 16 x 12 scaled into 64 x 48
}

TEST_F(SlotTest, ConversionHonoursThePitch) {
    uint8_t src[3 * 8] = {};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 8; x++) src[y * 8 + x] = (uint8_t)(y * 10 + x);
    platform_submit_frame(src, 5, 3, 8, pal);
    FrameSlotView v = view();
    EXPECT_EQ(v.w, 5);
    EXPECT_EQ(v.pixels[2 * 5 + 4], pal[24]);
    EXPECT_EQ(v.pixels[1 * 5 + 0], pal[10]);
}

TEST_F(SlotTest, ModeChangeRecreatesTextureAndPresentation) {
    submit_fill(3, 1024, 768);
    platform_take_frame(ren);
    int lw, lh;
    SDL_RenderGetLogicalSize(ren, &lw, &lh);
    EXPECT_EQ(lw, 1024);
    submit_fill(3, 640, 480);
    platform_take_frame(ren);
    SDL_RenderGetLogicalSize(ren, &lw, &lh);
    EXPECT_EQ(lw, 640);
    EXPECT_EQ(lh, 480);
    int w, h;
    platform_frame_size(&w, &h);
    EXPECT_EQ(w, 640);
}

static FrameMap placement(int x, int y, int w, int h, int mw, int mh, uint8_t fresh,
                          const uint8_t *mask) {
    return {x, y, w, h, mw, mh, 0, 0, (float)mw, (float)mh, fresh, mask};
}

// The map shows where the frame's alpha is 0; its picture is drawn under the
// frame with the fractional source rectangle.
TEST_F(SlotTest, MapPunchOutAndDraw) {
    uint8_t mask[8 * 6];
    for (int i = 0; i < 8 * 6; i++) mask[i] = i % 8 < 4;  // left half of the view
    uint32_t *mp = platform_map_begin(4, 4);
    ASSERT_TRUE(mp);
    for (int i = 0; i < 16; i++) mp[i] = 0xFF00FF00u;
    FrameMap fm = placement(4, 2, 8, 6, 4, 4, 1, mask);
    platform_frame_map(&fm);
    submit_fill(9);
    FrameSlotView v = view();
    ASSERT_TRUE(v.map_on);
    EXPECT_EQ(v.pixels[2 * 16 + 4], 0u);
    EXPECT_EQ(v.pixels[2 * 16 + 8], pal[9]);
    EXPECT_EQ(v.pixels[1 * 16 + 4], pal[9]);  // above the view
    EXPECT_EQ(v.map_px[0], 0xFF00FF00u);
    EXPECT_EQ(v.map_px, mp);  // the filled buffer went to the slot
    EXPECT_NE(platform_map_begin(4, 4), mp);  // and the guest fills another one

    platform_take_frame(ren);
    platform_draw_frame(ren);
    EXPECT_EQ(at(4 * 4 + 2, 2 * 4 + 2), 0xFF00FF00u);  // map through the hole
    EXPECT_EQ(at(8 * 4 + 2, 2 * 4 + 2), pal[9]);       // frame over the map
    EXPECT_EQ(at(1, 1), pal[9]);

    // The next frame without a new picture keeps the one in the slot.
    fm.new_picture = 0;
    platform_frame_map(&fm);
    submit_fill(7);
    EXPECT_TRUE(view().map_on);
    EXPECT_EQ(view().map_px[5], 0xFF00FF00u);

    // A picture of another size that never arrived: no map, opaque frame.
    FrameMap other = placement(4, 2, 8, 6, 8, 8, 0, mask);
    platform_frame_map(&other);
    submit_fill(7);
    v = view();
    EXPECT_FALSE(v.map_on);
    EXPECT_EQ(v.pixels[2 * 16 + 4], pal[7]);
}

// Every texel of the map shows in its own place, the last row and column
// too: the software renderer's geometry would spread the picture over one
// texel less.
TEST_F(SlotTest, MapDrawsEveryTexel) {
    uint8_t mask[16 * 12];
    memset(mask, 1, sizeof mask);
    uint32_t *mp = platform_map_begin(4, 4);
    ASSERT_TRUE(mp);
    for (int i = 0; i < 16; i++) mp[i] = 0xFF000000u | (uint32_t)(i * 16) << 8 | (uint32_t)(255 - i * 16);
    std::vector<uint32_t> texels(mp, mp + 16);
    // The whole picture, then its middle 2 x 2 texels, over the 64 x 48 surface.
    struct Case {
        float sx, sy, sw, sh;
    } cases[] = {{0, 0, 4, 4}, {1, 1, 2, 2}};
    for (const Case &c : cases) {
        FrameMap fm = placement(0, 0, 16, 12, 4, 4, 1, mask);
        fm.src_x = c.sx, fm.src_y = c.sy, fm.src_w = c.sw, fm.src_h = c.sh;
        platform_frame_map(&fm);
        submit_fill(9);
        platform_take_frame(ren);
        platform_draw_frame(ren);
        int bw = (int)(64 / c.sw), bh = (int)(48 / c.sh);
        for (int ty = 0; ty < (int)c.sh; ty++)
            for (int tx = 0; tx < (int)c.sw; tx++)
                EXPECT_EQ(at(tx * bw + bw / 2, ty * bh + bh / 2),
                          texels[(size_t)(ty + (int)c.sy) * 4 + tx + (int)c.sx])
                    << "source " << c.sx << "," << c.sy << " texel " << tx << "," << ty;
        mp = platform_map_begin(4, 4);
        ASSERT_TRUE(mp);
        memcpy(mp, texels.data(), 16 * 4);
    }
}


TEST_F(SlotTest, RejectedPlacements) {
    uint8_t mask[9 * 6];
    memset(mask, 1, sizeof mask);
    uint32_t *mp = platform_map_begin(2, 2);
    ASSERT_TRUE(mp);
    FrameMap fm = placement(8, 0, 9, 6, 2, 2, 1, mask);  // one pixel past the frame
    platform_frame_map(&fm);
    submit_fill(5);
    FrameSlotView v = view();
    EXPECT_FALSE(v.map_on);
    for (int i = 0; i < 16 * 12; i++) ASSERT_EQ(v.pixels[i], pal[5]) << i;

    FrameMap no_mask = placement(0, 0, 4, 4, 2, 2, 0, nullptr);
    FrameMap empty = placement(0, 0, 0, 4, 2, 2, 0, mask);
    FrameMap no_pic = placement(0, 0, 4, 4, 0, 2, 0, mask);
    for (FrameMap *m : {&no_mask, &empty, &no_pic}) {
        platform_frame_map(m);
        submit_fill(5);
        EXPECT_FALSE(view().map_on);
    }
    EXPECT_EQ(platform_map_begin(0, 4), nullptr);
}

TEST_F(SlotTest, ShiftLayerCutAndDrawnMoved) {
    uint8_t src[16 * 12];
    for (int i = 0; i < 16 * 12; i++) src[i] = (uint8_t)(i % 16 < 8 ? 20 : 200);
    uint8_t mask[4 * 4];
    memset(mask, 1, sizeof mask);
    mask[0] = 0;
    platform_frame_shift(6, 4, 4, 4, mask, 1.0f, 0);
    platform_submit_frame(src, 16, 12, 16, pal);
    FrameSlotView v = view();
    EXPECT_EQ(v.shift.w, 4.0f);
    EXPECT_EQ(v.layer[0], 0u);
    EXPECT_EQ(v.layer[1], pal[20]);
    EXPECT_EQ(v.layer[3], pal[200]);
    platform_take_frame(ren);
    platform_draw_frame(ren);
    // The layer's source starts one pixel in: column 7 shows column 8's colour.
    EXPECT_EQ(at(7 * 4 + 1, 5 * 4 + 1), pal[200]);
    EXPECT_EQ(at(5 * 4 + 1, 5 * 4 + 1), pal[20]);  // outside the layer

    // Width 0 clears the staged shift: no layer, nothing drawn.
    platform_frame_shift(6, 4, 0, 4, mask, 1.0f, 0);
    platform_submit_frame(src, 16, 12, 16, pal);
    EXPECT_EQ(view().shift.dx, 0.0f);
    platform_take_frame(ren);
    platform_draw_frame(ren);
    EXPECT_EQ(at(7 * 4 + 1, 5 * 4 + 1), pal[20]);

    // A rectangle reaching past the frame is left out.
    platform_frame_shift(14, 4, 4, 4, mask, 0.5f, 0);
    platform_submit_frame(src, 16, 12, 16, pal);
    EXPECT_EQ(view().shift.w, 0.0f);
}

TEST_F(SlotTest, WaitTaken) {
    int n = platform_frames_taken();
    EXPECT_TRUE(platform_wait_taken(n - 1, 1000));  // already moved: at once
    EXPECT_FALSE(platform_wait_taken(n, 1));
    submit_fill(1);
    std::thread t([&] { platform_take_frame(ren); });
    EXPECT_TRUE(platform_wait_taken(n, 5000) || platform_frames_taken() != n);
    t.join();
    EXPECT_EQ(platform_frames_taken(), n + 1);
}

TEST_F(SlotTest, ScaleAndTitle) {
    platform_set_scale_pct(149);
    EXPECT_FALSE(platform_shift_useful());
    platform_set_scale_pct(150);
    EXPECT_TRUE(platform_shift_useful());
    char title[96];
    platform_set_title(std::string(200, 'x').c_str());
    ASSERT_TRUE(platform_take_title(title));
    EXPECT_EQ(strlen(title), 95u);
    EXPECT_FALSE(platform_take_title(title));
}

// A producer thread submits numbered frames while the main thread takes:
// every take shows one whole frame, newer than the one before, and the last
// take shows the last frame.
TEST_F(SlotTest, LatestWinsAcrossThreads) {
    const int frames = 400;
    std::atomic<bool> done{false};
    int taken0 = platform_frames_taken();
    std::thread producer([&] {
        std::vector<uint8_t> px(64 * 48);
        for (int f = 1; f <= frames; f++) {
            memset(px.data(), f & 0xFF, px.size());
            px[0] = (uint8_t)(f >> 8);
            uint32_t p2[256];
            for (int i = 0; i < 256; i++) p2[i] = 0xFF000000u | (uint32_t)i;
            platform_submit_frame(px.data(), 64, 48, 64, p2);
        }
        done = true;
    });
    int last = 0, takes = 0;
    for (;;) {
        bool finished = done.load();
        if (!platform_take_frame(ren)) {
            if (finished) break;
        } else {
            takes++;
            // What was taken is what the texture shows.
            platform_draw_frame(ren);
            int f = (int)(at(0, 0) & 0xFF) << 8 | (int)(at(1, 0) & 0xFF);
            for (int i = 1; i < 64 * 48; i++) ASSERT_EQ(at(i % 64, i / 64), at(1, 0)) << i;
            EXPECT_GT(f, last);
            last = f;
        }
    }
    producer.join();
    EXPECT_EQ(last, frames);
    EXPECT_EQ(platform_frames_taken() - taken0, takes);
}
