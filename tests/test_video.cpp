/*
 * Drives the video BIOS calls, ports, bank switching, frame pacing, map overlay and map shift
 * against a simulated host, and checks what reaches the output hooks. The fixture installs hooks
 * that write what they are given into one global record; its clock moves only when a test, a sleep
 * or a wait for the main thread moves it. Guest writes go to the bank window or straight to the
 * shadow, and a completed frame flushes the window and submits the shadow. Hooks and guest memory
 * must be in place before video_init runs. The last test puts the real output back and follows a
 * frame into an SDL surface.
 */
#include "tests/video_fixture.h"

#include <SDL.h>

#include <atomic>
#include <thread>

#include "cpu.h"
#include "devices/platform_sdl.h"
#include "runtime/startup.h"

// The hooks in SetUp capture nothing, so they share their state through this one object. Replacing
// it resets clock, counters and switches together.
Rec rec;
// Guest memory is mapped once and shared by the suites that derive from this fixture. Nothing in
// the fixture clears it between tests, so a test fills the ranges it is going to compare.
uint8_t *VideoTest::mem;
VideoHost VideoTest::saved_host;
VideoOut VideoTest::saved_out;

static void quiet_log(int, const char *, ...) {}

void VideoTest::SetUpTestSuite() {
    // The derived suites run this function again; the check keeps the first mapping and the first
    // saved hooks.
    if (mem) return;
    saved_host = video_host;
    saved_out = video_out;
    // 4 GiB plus 64 KiB: a 64 KiB block that starts at the highest 32-bit address still ends
    // inside the mapping. With MAP_NORESERVE untouched pages cost no memory, and they read as
    // zero.
    void *p = mmap(nullptr, 0x100010000ull, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    mem = (uint8_t *)p;
}

// Some tests call this again inside a loop to start a case afresh, so it has to rebuild everything
// a case may have changed, not only what the constructor left.
void VideoTest::SetUp() {
    rec = Rec();
    VideoHost h = {};
    h.mem = mem;
    h.now_us = [] { return rec.now; };
    // Sleeping moves the clock by exactly the requested time, so waits end at once in real time.
    // The longest single sleep is kept to check that waits are cut into short slices.
    h.sleep_us = [](uint64_t us) {
        rec.now += us;
        rec.slept += us;
        if (us > rec.max_slice) rec.max_slice = us;
    };
    h.irq_pending = &rec.irq_word;
    // Clearing the word acknowledges the interrupt; left set, it would stay pending and be
    // serviced again.
    h.service_irq = [] {
        rec.irq_services++;
        rec.irq_word = 0;
    };
    // Keys other than these two get the caller's default, so a new setting does not disturb the
    // tests.
    h.setting = [](const char *key, int def) {
        if (!strcmp(key, "max_fps")) return rec.max_fps;
        if (!strcmp(key, "display_pace")) return rec.display_pace;
        return def;
    };
    h.log = quiet_log;
    video_host = h;
    opt_headless = false;
    VideoOut o = {};
    o.frames_taken = [] { return rec.taken; };
    o.map_begin = [](int32_t w, int32_t hh) {
        rec.map_begins++;
        // The buffer belongs to the record and its pointer holds until the next map_begin. Zero
        // filling makes pixels that the conversion skips show up as 0.
        rec.map_px.assign((size_t)w * hh, 0);
        return rec.map_px.data();
    };
    // A null pointer means that the frame has no map. The mask is copied so that a test can read
    // it after the call, whatever happens to the source buffer.
    o.frame_map = [](const FrameMap *m) {
        rec.map_on = m != nullptr;
        if (m) {
            rec.map = *m;
            rec.map_mask.assign(m->mask, m->mask + (size_t)m->w * m->h);
        }
    };
    o.frame_shift = [](int32_t, int32_t, int32_t w, int32_t hh, const uint8_t *mask, float dx,
                       float dy) {
        // A null mask means no shift. The offsets are recorded even then, and the mask of the last
        // real shift stays, so tests look at shift_on first.
        rec.shift_on = mask != nullptr;
        rec.shift_dx = dx;
        rec.shift_dy = dy;
        if (mask) rec.shift_mask.assign(mask, mask + (size_t)w * hh);
    };
    // The border is inclusive: 150 percent is useful, 149 is not.
    o.shift_useful = [] { return rec.scale_pct >= 150; };
    o.submit = [](const uint8_t *src, int32_t w, int32_t hh, int32_t pitch, const uint32_t *) {
        rec.submits++;
        rec.sub_w = w;
        rec.sub_h = hh;
        rec.sub_pitch = pitch;
        // Only the first row is kept; tests that care about later rows look at the shadow in guest
        // memory.
        rec.sub_first_row.assign(src, src + w);
    };
    // One wait costs 1 ms of simulated time. With take_on_wait = n the waits from the n-th on each
    // count one taken frame, counted since a test last zeroed waits; 0 means the main thread never
    // takes a frame.
    o.wait_taken = [](int32_t, int32_t) {
        rec.waits++;
        rec.now += 1000;
        if (rec.take_on_wait && rec.waits >= rec.take_on_wait) rec.taken++;
        return true;
    };
    o.display_hz = [] { return rec.hz; };
    o.set_title = [](const char *t) { rec.title = t; };
    o.game_frame = [](uint64_t w, uint64_t c) {
        rec.game_frames++;
        rec.work = w;
        rec.colours = c;
    };
    o.headless_tick = [] {};
    video_out = o;
    // Tests change these globals and the callback, so they go back to a known size here before the
    // module starts.
    video_custom_w = 1280;
    video_custom_h = 1024;
    video_set_custom_mode_cb(nullptr);
    // Comes last because it already works on the guest memory and hooks set above.
    video_init();
}

void VideoTest::TearDown() {
    video_host = saved_host;
    video_out = saved_out;
}

HleRegs VideoTest::int10(uint32_t ax, uint32_t bx, uint32_t cx, uint32_t dx, uint32_t di,
                         uint16_t es) {
    HleRegs r = {};
    r.es = es;
    // The marker in the upper half of EAX shows whether a call touches more than AX: a successful
    // VBE call must return ABCD004Fh, not 0000004Fh.
    r.eax = 0xABCD0000u | ax;
    r.ebx = bx;
    r.ecx = cx;
    r.edx = dx;
    r.edi = di;
    r.real_mode = 1;
    video_int10(&r);
    return r;
}

static const VideoDevice &dev() { return *video_device(); }

// ---- modes ----

TEST_F(VideoTest, StartsInTextModeWithTheVbeTexts) {
    EXPECT_EQ(dev().cur_mode, 3);
    EXPECT_FALSE(dev().graphics);
    EXPECT_EQ(video_width(), 640);
    EXPECT_EQ(video_height(), 480);
    EXPECT_STREQ((char *)g(0xC0000), "Kilnbrook II VBE");
    EXPECT_STREQ((char *)g(0xC0040), "native framebuffer");
    static const uint8_t list[] = {0, 1, 1, 1, 3, 1, 5, 1, 7, 1, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(g(0xC0080), list, sizeof list), 0);
    EXPECT_EQ(*g(0x449), 3);
    EXPECT_EQ(g(0x44A)[0] | g(0x44A)[1] << 8, 80);
    EXPECT_EQ(dev().pal32[255], 0xFFFFFFFFu);
    // Entry 4 starts at DAC level 1 of 63, which widens to 04h in each channel.
    EXPECT_EQ(dev().pal32[4], 0xFF040404u);
}

TEST_F(VideoTest, VbeModeSets) {
    // One marker in the shadow and one in the window: a clearing mode set has to wipe both.
    g(VIDEO_SHADOW + 5)[0] = 7;
    g(VIDEO_WINDOW)[0] = 7;
    // C105h is mode 105h with bit 15 (keep memory) and bit 14 (linear framebuffer) set.
    HleRegs r = int10(0x4F02, 0xC105);  // keep memory
    EXPECT_EQ(r.eax, 0xABCD004Fu);
    EXPECT_EQ(dev().cur_mode, 0x105);
    EXPECT_TRUE(dev().lfb_mode);
    EXPECT_EQ(g(VIDEO_SHADOW + 5)[0], 7);
    EXPECT_EQ(video_width(), 1024);
    EXPECT_EQ(video_height(), 768);
    EXPECT_EQ(rec.title, "Die Hollmer II (1024x768) - Kilnbrook II");
    EXPECT_EQ(*g(0x449), 0x13);
    r = int10(0x0F00);
    // AH holds the 80 columns (50h). AL holds 13h, the number under which a VBE mode appears to
    // the old BIOS call and in the byte at 449h.
    EXPECT_EQ(r.eax & 0xFFFF, 0x5013u);
    r = int10(0x4F03);
    // The linear bit is part of the reported mode, the keep-memory bit is not: C105h comes back as
    // 4105h.
    EXPECT_EQ(r.ebx & 0xFFFF, 0x4105u);

    r = int10(0x4F02, 0x4105);  // clears
    EXPECT_EQ(g(VIDEO_SHADOW + 5)[0], 0);
    EXPECT_EQ(g(VIDEO_WINDOW)[0], 0);

    // A mode that is not offered fails with AH = 01h and must leave the current mode running.
    r = int10(0x4F02, 0x0111);
    EXPECT_EQ(r.eax & 0xFFFF, 0x014Fu);
    EXPECT_EQ(dev().cur_mode, 0x105);
    // The VBE call also accepts plain BIOS mode numbers.
    r = int10(0x4F02, 0x0013);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    EXPECT_EQ(dev().cur_mode, 0x13);
    EXPECT_EQ(dev().scr_w, 320);
    int10(0x0003);
    EXPECT_FALSE(dev().graphics);
    // Text pitch counts bytes: 80 columns of a character and an attribute byte.
    EXPECT_EQ(dev().scr_pitch, 160);
    EXPECT_EQ(rec.title, "Die Hollmer II (80x25) - Kilnbrook II");
}

// ---- VBE blocks ----

TEST_F(VideoTest, ControllerBlockGoldenBytes) {
    memcpy(g(0x20000), "VBE2", 4);
    // The filler EEh marks bytes that the call has not written, which gives away a block that is
    // too short or too long.
    memset(g(0x20004), 0xEE, 600);
    HleRegs r = int10_at(0x2000, 0, 0x4F00);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    static const uint8_t want[0x22] = {
        'V', 'E', 'S', 'A', 0x00, 0x02, 0x00, 0x00, 0x00, 0xC0, 0, 0,    0,    0,    0x80, 0x00, 0x00,
        0xC0, 0x00, 0x02, 0x00, 0x01, 0x20, 0x00, 0x00, 0xC0, 0x40, 0x00, 0x00, 0xC0, 0x60, 0x00, 0x00, 0xC0};
    EXPECT_EQ(memcmp(g(0x20000), want, sizeof want), 0);
    // The rest of the block has to be zeroed, not left as it was. ASSERT stops at the first wrong
    // byte instead of reporting hundreds.
    for (int i = 0x22; i < 512; i++) ASSERT_EQ(g(0x20000)[i], 0) << i;
    EXPECT_EQ(g(0x20000)[512], 0xEE);  // a "VBE2" block is 512 bytes

    // This also overwrites the signature, so the second call sees a caller that did not ask for
    // the larger block.
    memset(g(0x20000), 0xEE, 600);
    int10_at(0x2000, 0, 0x4F00);
    EXPECT_EQ(g(0x20000)[255], 0);
    EXPECT_EQ(g(0x20000)[256], 0xEE);  // otherwise 256
}

TEST_F(VideoTest, ModeBlockGoldenBytes) {
    memset(g(0x20000), 0xEE, 300);
    HleRegs r = int10_at(0x2000, 0, 0x4F01, 0, 0x101, 0);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    static const uint8_t want[0x2C] = {
        0x9B, 0x00, 0x07, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x0F, 0x00,
        0xC0, 0x80, 0x02, 0x80, 0x02, 0xE0, 0x01, 0x08, 0x10, 0x01, 0x08, 0x01, 0x04, 0x00, 108,
        0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xE0};
    EXPECT_EQ(memcmp(g(0x20000), want, sizeof want), 0);
    for (int i = 0x2C; i < 256; i++) ASSERT_EQ(g(0x20000)[i], 0) << i;
    EXPECT_EQ(g(0x20000)[256], 0xEE);

    // The pages byte is the number of whole pictures in the 32 MiB shadow, less one. For 640 x 400
    // that is 33,554,432 / 256,000 = 131, so 130; for 1024 x 768 it is 42 - 1 = 41.
    struct {
        uint32_t mode;
        int w, h;
        uint8_t pages;
    } cases[] = {{0x100, 640, 400, 130}, {0x103, 800, 600, 68}, {0x105, 1024, 768, 41}};
    for (auto &c : cases) {
        r = int10_at(0x2000, 0, 0x4F01, 0, c.mode, 0);
        EXPECT_EQ(g(0x20012)[0] | g(0x20012)[1] << 8, c.w);
        EXPECT_EQ(g(0x20014)[0] | g(0x20014)[1] << 8, c.h);
        EXPECT_EQ(g(0x2001D)[0], c.pages) << std::hex << c.mode;
    }
    // Refill the buffer so that a refused query can be told from one that wrote something before
    // failing.
    memset(g(0x20000), 0xEE, 300);
    r = int10_at(0x2000, 0, 0x4F01, 0, 0x111, 0);
    EXPECT_EQ(r.eax & 0xFFFF, 0x014Fu);
    EXPECT_EQ(g(0x20000)[0], 0xEE);  // untouched
}

static void custom_1080(HleRegs *) {
    video_custom_w = 1920;
    video_custom_h = 1080;
}

TEST_F(VideoTest, CustomModeTakesItsSizeFromTheCallback) {
    video_set_custom_mode_cb(custom_1080);
    // SetUp left 1280 x 1024 in the globals, so 1920 x 1080 in the block shows that the query ran
    // the callback before it read the size.
    HleRegs r = int10_at(0x2000, 0, 0x4F01, 0, 0x107, 0);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    EXPECT_EQ(g(0x20012)[0] | g(0x20012)[1] << 8, 1920);
    EXPECT_EQ(g(0x20014)[0] | g(0x20014)[1] << 8, 1080);
    // 33,554,432 / 2,073,600 gives 16 whole pictures, less one.
    EXPECT_EQ(g(0x2001D)[0], 15);
    int10(0x4F02, 0x107);
    EXPECT_EQ(dev().scr_w, 1920);
    EXPECT_EQ(dev().scr_pitch, 1920);
}

// A custom size that is empty or whose picture does not fit the shadow is
// refused like an unknown mode.
TEST_F(VideoTest, CustomModeRejectsBadSizes) {
    // 8192 x 4096 is exactly 32 MiB and fits; one more row does not. 70000 x 100 is only 7,000,000
    // bytes, but the width is beyond a 16-bit field and is refused all the same.
    struct {
        int w, h;
        bool ok;
    } cases[] = {{0, 1024, false},   {1280, 0, false},    {-5, 100, false}, {8192, 4097, false},
                 {70000, 100, false}, {6144, 3840, true}, {8192, 4096, true}};
    for (auto &c : cases) {
        video_custom_w = c.w;
        video_custom_h = c.h;
        memset(g(0x20000), 0xEE, 4);
        HleRegs r = int10_at(0x2000, 0, 0x4F01, 0, 0x107, 0);
        EXPECT_EQ(r.eax & 0xFFFF, c.ok ? 0x004Fu : 0x014Fu) << c.w << "x" << c.h;
        // Setting the mode must reach the same verdict as querying it, because a guest may set a
        // mode without asking first.
        r = int10(0x4F02, 0x8107);
        EXPECT_EQ(r.eax & 0xFFFF, c.ok ? 0x004Fu : 0x014Fu) << c.w << "x" << c.h;
        EXPECT_EQ(dev().cur_mode == 0x107, c.ok);
        // Back to text, so that mode 107h from an accepted size cannot pass for the result of the
        // next case.
        int10(0x0003);
    }
}

// ---- display start, scan lines ----

TEST_F(VideoTest, DisplayStartReportAndBound) {
    int10(0x4F02, 0x8103);  // 800 x 600
    HleRegs r = int10(0x4F07, 0x00, 10, 20);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    // The start is kept as a byte offset: 20 * 800 + 10 = 16,010. The report below has to split it
    // into column and line again.
    EXPECT_EQ(dev().display_start, 20u * 800 + 10);
    r = int10(0x4F07, 0x01);
    EXPECT_EQ(r.ecx & 0xFFFF, 10u);
    EXPECT_EQ(r.edx & 0xFFFF, 20u);
    r = int10(0x4F06);
    EXPECT_EQ(r.ebx & 0xFFFF, 800u);
    EXPECT_EQ(r.ecx & 0xFFFF, 800u);
    // 33,554,432 / 800 = 41,943 whole scan lines in the shadow.
    EXPECT_EQ(r.edx & 0xFFFF, (32u << 20) / 800);

    // The last start whose picture still fits, then one line further.
    uint32_t last_line = (32u << 20) / 800 - 600;
    r = int10(0x4F07, 0x80, 0, last_line);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    EXPECT_EQ(dev().display_start, last_line * 800);
    r = int10(0x4F07, 0x00, 0, last_line + 1);
    EXPECT_EQ(r.eax & 0xFFFF, 0x014Fu);
    // A refused start leaves the old one in force.
    EXPECT_EQ(dev().display_start, last_line * 800);
    // Both values at their 16-bit limit: the offset alone is 52,493,535, far beyond the shadow.
    r = int10(0x4F07, 0x00, 0xFFFF, 0xFFFF);
    EXPECT_EQ(r.eax & 0xFFFF, 0x014Fu);
}

// ---- palette ----

TEST_F(VideoTest, DacPortsAndPaletteGeneration) {
    // The generation counter tells users of the palette that a colour has changed, so it is
    // compared before and after the writes.
    uint32_t gen = dev().pal_gen;
    video_port_out(0x3C8, 255);
    // Components are cut to 6 bits, so 7Fh reads back as 3Fh. Widening to 8 bits repeats the top
    // bits at the bottom: 20h becomes 80h + 02h = 82h, and 3Fh becomes FFh.
    for (uint8_t c : {0x7F, 0x00, 0x20}) video_port_out(0x3C9, c);
    EXPECT_EQ(video_port_in(0x3C8), 0);  // wrapped
    EXPECT_EQ(dev().pal32[255], 0xFFFF0082u);
    // Three port writes make one colour and count as one change.
    EXPECT_EQ(dev().pal_gen, gen + 1);
    // Reading has the same automatic step as writing: after three components of entry 255 it goes
    // on with entry 0.
    video_port_out(0x3C7, 255);
    EXPECT_EQ(video_port_in(0x3C9), 0x3F);
    EXPECT_EQ(video_port_in(0x3C9), 0x00);
    EXPECT_EQ(video_port_in(0x3C9), 0x20);
    EXPECT_EQ(video_port_in(0x3C9), 0);  // entry 0, red
    EXPECT_EQ(video_port_in(0x3CC), 0xE3);

    int10(0x1010, 7, 0x0203, 0x0100);  // red 1, green 2, blue 3
    EXPECT_EQ(dev().pal32[7], 0xFF04080Cu);
    // Writing an equal colour must not raise the counter, or the converted map picture would be
    // thrown away for nothing; the map tests rely on this.
    gen = dev().pal_gen;
    int10(0x1010, 7, 0x0203, 0x0100);  // the same colour again
    EXPECT_EQ(dev().pal_gen, gen);
    HleRegs r = int10(0x1015, 7);
    EXPECT_EQ(r.edx & 0xFFFF, 0x0100u);
    EXPECT_EQ(r.ecx & 0xFFFF, 0x0203u);

    uint8_t tab[6] = {63, 0, 0, 0, 63, 0};
    memcpy(g(0x3000), tab, 6);
    // Two entries starting at 255: the second wraps to entry 0. Reading the block back below wraps
    // the same way.
    r = int10(0x1012, 255, 2, 0x3000);
    EXPECT_EQ(dev().pal32[255], 0xFFFF0000u);
    EXPECT_EQ(dev().pal32[0], 0xFF00FF00u);
    r = int10(0x1017, 255, 2, 0x3010);
    EXPECT_EQ(memcmp(g(0x3010), tab, 6), 0);
}

TEST_F(VideoTest, VbePaletteSetAndRead) {
    uint8_t set[8] = {10, 20, 30, 0, 0xFF, 0xFF, 0xFF, 0};  // blue, green, red, pad
    memcpy(g(0x4000), set, 8);
    // Start entry 255 and count 2 wrap to entry 0 here too. The FFh bytes are cut to 6 bits and
    // are stored as 63.
    HleRegs r = int10_at(0x400, 0, 0x4F09, 0x00, 2, 255);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    // The DAC table is in red, green, blue order, the reverse of the guest's buffer.
    EXPECT_EQ(dev().dac[255][0], 30);
    EXPECT_EQ(dev().dac[255][2], 10);
    EXPECT_EQ(dev().dac[0][1], 63);

    // BL = 01h reads into the buffer and leaves the palette alone.
    memset(g(0x4100), 0xEE, 8);
    r = int10_at(0x400, 0x100, 0x4F09, 0x01, 2, 255);
    EXPECT_EQ(r.eax & 0xFFFF, 0x004Fu);
    static const uint8_t want[8] = {10, 20, 30, 0, 63, 63, 63, 0};
    EXPECT_EQ(memcmp(g(0x4100), want, 8), 0);
    EXPECT_EQ(dev().dac[255][0], 30);
    EXPECT_EQ(dev().dac[0][0], 63);
}

TEST_F(VideoTest, UnsupportedFunctions) {
    HleRegs r = int10(0x4F04);
    // Unknown VBE functions report failure in AX, with the upper half of EAX kept.
    EXPECT_EQ(r.eax, 0xABCD014Fu);
    r = int10(0x4F0A);
    EXPECT_EQ(r.eax & 0xFFFF, 0x014Fu);
    r = int10(0x4F08);
    // BH = 6 is the DAC width in bits per colour.
    EXPECT_EQ(r.ebx & 0xFFFF, 0x0600u);
    // A call outside the known functions leaves the registers and carry as they came, without a
    // VBE status.
    r = int10(0x1234, 1, 2, 3);
    EXPECT_EQ(r.eax, 0xABCD1234u);
    EXPECT_EQ(r.ebx, 1u);
    EXPECT_EQ(r.cf, 0u);
}

// ---- retrace ----

TEST_F(VideoTest, RetraceFollowsTheClock) {
    // 1200 us of retrace (9) at the start of each period; after it the
    // display-disabled bit follows bit 5 of the clock.
    struct {
        uint16_t mode;
        uint64_t t;
        uint8_t want;
    } cases[] = {
        {0x13, 14286000, 9},  {0x13, 14287199, 9},  {0x13, 14287200, 1}, {0x13, 14287232, 0},
        {0x13, 14288000, 0},  {0x13, 14288032, 1},  {0x101, 16667000, 9}, {0x101, 16668199, 9},
        {0x101, 16668200, 1}, {0x101, 16668232, 0}, {0x101, 16669032, 1},
        {0x101, 14286100, 0},  // a 70 Hz retrace time is none at 60 Hz
        {0x03, 16667000, 9},   // text modes run at 60 Hz too
    };
    for (auto &c : cases) {
        if (c.mode < 0x100)
            int10(c.mode);
        else
            int10(0x4F02, 0x8000 | c.mode);
        // The answer depends on the absolute time alone, so the cases may jump back and forth.
        // 14,286,000 is 1000 periods of 14,286 us. At 14,287,200 the 1200 us are over and
        // 14,287,200 / 32 = 446,475 is odd, which gives 1; 32 us later it is even and gives 0.
        rec.now = c.t;
        EXPECT_EQ(video_port_in(0x3DA), c.want) << std::hex << c.mode << " " << std::dec << c.t;
        // The monochrome address of the status port gives the same answer.
        EXPECT_EQ(video_port_in(0x3BA), c.want);
    }
}

// ---- banks ----

TEST_F(VideoTest, BankSwitchCopiesThroughTheShadow) {
    int10(0x4F02, 0x8101);
    rec.now = 5000000;
    memset(g(VIDEO_WINDOW), 0x11, 0x10000);
    // A switch first writes the window back to the old bank, then loads the new one. Without the
    // write-back the 11h bytes would be lost.
    int10(0x4F05, 0, 0, 1);
    EXPECT_EQ(g(VIDEO_SHADOW)[0xFFFF], 0x11);
    memset(g(VIDEO_WINDOW), 0x22, 0x10000);
    // BH = 01h asks for the current bank instead of setting one.
    HleRegs r = int10(0x4F05, 0x0100);
    EXPECT_EQ(r.edx & 0xFFFF, 1u);
    // The shadow has 512 banks of 64 KiB. Bank 1 is still written back on leaving, so its 22h
    // bytes reach the shadow, and the window keeps its contents.
    int10(0x4F05, 0, 0, 0x300);  // beyond the shadow: recorded, nothing copied
    EXPECT_EQ(dev().bank, 0x300u);
    EXPECT_EQ(g(VIDEO_SHADOW + 0x10000)[0], 0x22);
    EXPECT_EQ(g(VIDEO_WINDOW)[0], 0x22);
    // The current bank has no place in the shadow, so these bytes are dropped at the next switch
    // and must not turn up in bank 0 or 1.
    memset(g(VIDEO_WINDOW), 0x33, 0x10000);
    int10(0x4F05, 0, 0, 0);
    EXPECT_EQ(g(VIDEO_WINDOW)[0], 0x11);  // bank 0 back in the window
    EXPECT_EQ(g(VIDEO_SHADOW + 0x10000)[0], 0x22);
}

TEST_F(VideoTest, WindowFunctionOnTheCpuRecord) {
    int10(0x4F02, 0x8101);
    // This entry point works on the CPU record instead of an int 10h register block: reg[3]
    // supplies BX and reg[2] DX. The upper halves hold junk that must not affect the bank.
    cpu.reg[3] = 0xFFFF0000u;  // BH = 0
    cpu.reg[2] = 0xAAAA0005u;
    video_vbe_window_fn();
    EXPECT_EQ(dev().bank, 5u);
    cpu.reg[3] = 0x0100;
    cpu.reg[2] = 0xAAAA0000u;
    video_vbe_window_fn();
    // Only the low half receives the bank number.
    EXPECT_EQ(cpu.reg[2], 0xAAAA0005u);
    EXPECT_EQ(dev().bank, 5u);
}

TEST_F(VideoTest, BankWrapCompletesFrames) {
    struct {
        const char *name;
        uint32_t mode;  // 4F02h word, 0x13 through AH = 00h
        bool marked;
        int want;
    } cases[] = {{"101h", 0x8101, false, 1},
                 {"101h after a mark", 0x8101, true, 0},
                 {"13h", 0x13, false, 0},
                 {"text", 0x03, false, 0}};
    for (auto &c : cases) {
        // A full restart, so that a mark or bank left by one case cannot decide the next.
        SetUp();
        rec.display_pace = 0;
        if (c.mode < 0x100)
            int10(c.mode);
        else
            int10(0x4F02, c.mode);
        rec.now = 10000000;
        // An explicit frame end tells the module that the game marks its own frames; for a while
        // wraps then no longer complete frames, or pictures would be submitted twice.
        if (c.marked) video_frame_end();
        int before = rec.submits;
        rec.now += 200000;  // still within 250 ms of the mark
        // Only the return from a higher bank to 0 is a wrap. The first switch goes from 0 to 0 and
        // must not count, hence one frame and not two.
        for (uint32_t b : {0, 1, 2, 3, 0}) {
            int10(0x4F05, 0, 0, b);
        }
        EXPECT_EQ(rec.submits - before, c.want) << c.name;
    }
    // 250 ms after the mark the wrap completes frames again.
    SetUp();
    rec.display_pace = 0;
    int10(0x4F02, 0x8101);
    video_frame_end();
    int before = rec.submits;
    // The limit is inclusive: exactly 250,000 us after the mark is late enough.
    rec.now += 250000;
    int10(0x4F05, 0, 0, 1);
    int10(0x4F05, 0, 0, 0);
    EXPECT_EQ(rec.submits - before, 1);
}

TEST_F(VideoTest, FrameEndFlushesTheWindowAndSubmitsTheShadow) {
    int10(0x4F02, 0x8101);
    int10(0x4F05, 0, 0, 2);
    // These bytes are only in the window; the frame end has to copy them to bank 2 at 20000h
    // before it submits.
    memset(g(VIDEO_WINDOW), 0x44, 0x10000);
    g(VIDEO_SHADOW)[0] = 9;
    video_frame_end();
    EXPECT_EQ(rec.submits, 1);
    EXPECT_EQ(g(VIDEO_SHADOW + 0x20000)[5], 0x44);
    EXPECT_EQ(rec.sub_w, 640);
    EXPECT_EQ(rec.sub_h, 480);
    EXPECT_EQ(rec.sub_first_row[0], 9);
    // Not in mode 13h nor a linear mode.
    int10(0x4F02, 0xC101);
    // A frame end in linear mode 101h or in mode 13h submits nothing, so the count stays at 1.
    video_frame_end();
    int10(0x0013);
    video_frame_end();
    EXPECT_EQ(rec.submits, 1);
}

// ---- pacing ----

TEST(FramePacing, IntervalTable) {
    // Automatic pacing waits n refresh periods less a tenth of one: 60 Hz gives 16,666 - 1,666 =
    // 15,000. n rises while five times the cost exceeds four times n periods, and falls while it
    // is below three times n - 1 periods. A cost between the bounds keeps n, which stops it from
    // flipping back and forth.
    struct {
        bool paced;
        int max_fps;
        uint64_t periods, cost;
        int hz;
        uint64_t want, want_periods;
    } cases[] = {
        {true, 0, 1, 10000, 60, 15000, 1},   // 16,666 - 1,666
        {true, 0, 1, 14000, 60, 31666, 2},   // 70,000 > 66,664
        {true, 0, 2, 9000, 60, 15000, 1},    // 45,000 < 49,998
        {true, 0, 2, 11000, 60, 31666, 2},   // between the two bounds: stays
        {true, 0, 1, 100000, 60, 4 * 16666 - 1666, 4},  // capped at four periods
        {true, 0, 4, 1000, 60, 15000, 1},    // falls back step by step
        {true, 0, 1, 4000, 0, 15000, 1},     // unknown rate counts as 60
        {true, 0, 1, 4000, 29, 15000, 1},
        {true, 0, 1, 4000, 30, 33333 - 3333, 1},
        {true, 0, 1, 1000, 144, 6944 - 694, 1},
        {true, 0, 1, 500, 500, 2777 - 277, 1},  // capped at 360 Hz
        {true, 20, 1, 4000, 144, 16666, 1},  // treated as 60
        {true, 500, 1, 4000, 60, 2777, 1},
        {true, 75, 3, 90000, 60, 13333, 3},  // a fixed rate keeps the periods
        {false, 0, 1, 4000, 144, 16667, 1},
    };
    for (auto &c : cases) {
        // The periods go in as the starting value and are updated by the call, so each case needs
        // a fresh object.
        FramePace p = {c.paced, c.max_fps, c.periods};
        EXPECT_EQ(frame_interval(&p, c.cost, c.hz), c.want)
            << c.paced << " " << c.max_fps << " " << c.cost << " " << c.hz;
        EXPECT_EQ(p.periods, c.want_periods);
    }
}

TEST(FramePacing, CostAverage) {
    // A sample moves the average by a sixteenth of the difference: 4000 + 16,000 / 16 = 5000.
    // Samples of 100,000 us or more are ignored, so a pause or a loading screen does not slow the
    // pacing.
    struct {
        uint64_t cost, sample, want;
    } cases[] = {{4000, 4000, 4000},  {4000, 20000, 5000}, {4000, 99999, 9999},
                 {4000, 100000, 4000}, {4000, 150000, 4000}, {16, 0, 15}};
    for (auto &c : cases) EXPECT_EQ(frame_cost_update(c.cost, c.sample), c.want);
}

TEST_F(VideoTest, FirstCompletionAndLongGapsKeepTheCost) {
    int10(0x4F02, 0x8101);
    rec.take_on_wait = 1;
    video_frame_end();
    // The first completion has no predecessor to measure from, so no frame time is reported and
    // the cost stays at its starting value.
    EXPECT_EQ(rec.game_frames, 0);
    EXPECT_EQ(dev().frame_cost, 4000u);
    rec.now += 150000;
    video_frame_end();
    EXPECT_EQ(rec.game_frames, 1);
    // Work is counted from the end of the previous completion, so the time spent waiting there is
    // not part of it. The long gap is reported but kept out of the average.
    EXPECT_EQ(rec.work, 150000u);
    EXPECT_EQ(dev().frame_cost, 4000u);
    rec.now += 20000;
    video_frame_end();
    EXPECT_EQ(dev().frame_cost, 5000u);
}

// The wait ends at the deadline once the main thread took the frame; without
// a take it gives up 100 ms after the completion's start; interrupts are
// serviced meanwhile and the sleeps are short.
TEST_F(VideoTest, WaitLoopOnAFakeClock) {
    int10(0x4F02, 0x8101);
    rec.take_on_wait = 1;
    video_frame_end();  // deadline chain starts at this completion
    // This field holds the deadline of the last completion, not the time at which its wait ended.
    uint64_t start = dev().last_banked_frame;
    rec.irq_word = 1;
    // The count starts again, as take_on_wait is compared with it.
    rec.waits = 0;
    rec.take_on_wait = 1;
    uint64_t t0 = rec.now;
    video_frame_end();
    // 60 Hz, cost 4000: interval 15,000 after the previous deadline.
    EXPECT_EQ(dev().last_banked_frame, start + 15000);
    // The simulated wait moves in steps of 1 ms, so the loop may overshoot the deadline by up to
    // one step.
    EXPECT_GE(rec.now, start + 15000);
    EXPECT_LT(rec.now, start + 15000 + 1000 + 1);
    EXPECT_LE(rec.max_slice, 500u);
    EXPECT_GE(rec.irq_services, 1);
    (void)t0;

    // No take: the guest waits until 100 ms after the start of the completion.
    rec.take_on_wait = 0;
    rec.waits = 0;
    uint64_t t1 = rec.now;
    video_frame_end();
    EXPECT_GE(rec.now, t1 + 100000);
    EXPECT_LE(rec.now, t1 + 101000);
    // The wait is made of many short ones; a single long wait would leave interrupts unserved.
    EXPECT_GT(rec.waits, 50);

    // Not paced: no wait for the main thread, only the 16,667 us deadline.
    rec.display_pace = 0;
    rec.now += 2000000;  // the settings are read again after a second
    // This completion picks up the new setting and starts the deadline chain again after the gap;
    // the next one is measured.
    video_frame_end();
    rec.waits = 0;
    uint64_t t2 = rec.now;
    video_frame_end();
    EXPECT_EQ(rec.waits, 0);
    EXPECT_LE(rec.now - t2, 16667u);
}

TEST_F(VideoTest, FallingBehindBuildsNoDebt) {
    int10(0x4F02, 0x8101);
    rec.take_on_wait = 1;
    video_frame_end();
    rec.now += 500000;
    uint64_t t0 = rec.now;
    video_frame_end();
    // At 500 ms the old deadline plus one interval is long past. The chain restarts at the current
    // time, otherwise the following frames would run without a wait until they had caught up.
    EXPECT_EQ(dev().last_banked_frame, t0);
}

// ---- fallback tick ----

TEST_F(VideoTest, FallbackTick) {
    rec.now = 10000000;
    video_frame_tick();  // text mode: only the time moves
    EXPECT_EQ(rec.submits, 0);
    EXPECT_EQ(dev().last_present, 10000000u);

    int10(0x0013);
    g(VIDEO_WINDOW)[0] = 42;
    // One microsecond short of the 16,000 us between fallback frames.
    rec.now += 15999;
    video_frame_tick();
    EXPECT_EQ(rec.submits, 0);
    rec.now += 1;
    video_frame_tick();
    EXPECT_EQ(rec.submits, 1);
    EXPECT_EQ(video_tick_due(), rec.now + 16000);  // when the frame thread comes back
    EXPECT_EQ(rec.sub_w, 320);
    EXPECT_EQ(rec.sub_first_row[0], 42);
    EXPECT_EQ(rec.sub_pitch, 320);
    // A second tick at the same time is not due and does nothing.
    video_frame_tick();
    EXPECT_EQ(rec.submits, 1);

    // The same picture is not presented again; a pixel or a colour that
    // changed is.
    struct Step {
        const char *what;
        int pixel, colour;  // -1: left alone
        int submits;
    } steps[] = {
        {"nothing changed", -1, -1, 1},
        {"a pixel", 320 * 199 + 319, -1, 2},
        {"nothing again", -1, -1, 2},
        {"a colour", -1, 9, 3},
    };
    // The steps build on each other and the expected counts are totals. The pixel step sets the
    // last byte of the 320 x 200 picture to 9, which shows that the comparison covers all of it;
    // the colour step then changes entry 9.
    for (const Step &st : steps) {
        rec.now += 16000;
        if (st.pixel >= 0) g(VIDEO_WINDOW)[st.pixel] = 9;
        if (st.colour >= 0) {
            video_port_out(0x3C8, (uint32_t)st.colour);
            for (uint8_t c : {0x3F, 0x00, 0x00}) video_port_out(0x3C9, c);
        }
        video_frame_tick();
        EXPECT_EQ(rec.submits, st.submits) << st.what;
    }
    // Start the banked part from a known count; its frame end brings it to 2.
    rec.submits = 1;

    // Banked: only when no completion came for 100 ms after its deadline.
    int10(0x4F02, 0x8101);
    rec.take_on_wait = 1;
    video_frame_end();
    EXPECT_EQ(video_tick_due(), dev().last_banked_frame + 100000);
    // Still within the 100 ms that a banked game has for its next completion, so the tick leaves
    // the screen to the game.
    rec.now += 50000;
    video_frame_tick();
    EXPECT_EQ(rec.submits, 2);
    // Exactly at the limit the tick steps in.
    rec.now = dev().last_banked_frame + 100000;
    memset(g(VIDEO_WINDOW), 7, 16);
    video_frame_tick();
    EXPECT_EQ(rec.submits, 3);
    EXPECT_EQ(rec.sub_first_row[0], 7);  // the window was flushed first
}

// ---- map layer ----

class MapTest : public VideoTest {
public:
    // The request that the tests modify. The module works on its own copy, so a change here takes
    // effect with the next video_frame_map call.
    MapLayer m = {};
    void SetUp() override {
        VideoTest::SetUp();
        int10(0x4F02, 0x8100);  // 640 x 400
        rec.take_on_wait = 1;
        // Screen: key colour 5 in a 20 x 10 view at (100, 50), one pixel of 6.
        for (int y = 50; y < 60; y++) memset(g(VIDEO_SHADOW + y * 640 + 100), 5, 20);
        // At column 3, row 2 of the view; the one place where the mask must be 0 without any hole.
        g(VIDEO_SHADOW + 52 * 640 + 103)[0] = 6;
        // Picture: 8 x 4 with pitch 12 at 300000h.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 12; x++) g(0x300000 + y * 12 + x)[0] = (uint8_t)(y * 8 + x);
        m.x = 100;
        m.y = 50;
        m.w = 20;
        m.h = 10;
        m.pixels = 0x300000;
        m.map_w = 8;
        m.map_h = 4;
        m.pitch = 12;
        m.src_x = 0.5f;
        m.src_w = 7.25f;
        m.src_h = 4;
        m.key = 5;
        // A completion flushes the window over the shadow, and rows 50 to 59 (offsets 32,000 to
        // 38,399) lie in bank 0. A stale window would wipe out what was just drawn there.
        sync_window();
    }
    // Coordinates count from the corner of the view, not of the screen.
    int set(int x, int y) { return rec.map_mask[(size_t)y * m.w + x]; }
};

TEST_F(MapTest, ConvertsOnlyWhenThePictureChanges) {
    video_frame_map(&m);
    video_frame_end();
    ASSERT_TRUE(rec.map_on);
    // Tells the output that the pixels are new; later frames with the same picture send the map
    // again with 0 here.
    EXPECT_EQ(rec.map.new_picture, 1);
    EXPECT_EQ(rec.map_begins, 1);
    EXPECT_EQ(rec.map_px[1 * 8 + 3], dev().pal32[11]);  // pitch honoured
    EXPECT_EQ(rec.map.src_x, 0.5f);
    EXPECT_EQ(set(0, 0), 1);
    EXPECT_EQ(set(3, 2), 0);
    EXPECT_FALSE(rec.shift_on);

    // Offset 9 falls in the four spare bytes after row 0, so it is no part of the picture; offset
    // 12 + 7 is the last pixel of row 1. The changes add up from case to case.
    struct {
        const char *what;
        void (*change)(MapTest *);
        bool converted;
    } cases[] = {
        {"nothing", [](MapTest *) {}, false},
        {"a byte outside the rows", [](MapTest *t) { t->g(0x300000 + 9)[0] ^= 1; }, false},
        {"a picture byte", [](MapTest *t) { t->g(0x300000 + 12 + 7)[0] ^= 1; }, true},
        {"an unchanged colour", [](MapTest *) { video_port_out(0x3C8, 3); for (int i = 0; i < 3; i++) video_port_out(0x3C9, 0); }, false},
        {"a palette entry", [](MapTest *) { video_port_out(0x3C8, 3); for (int i = 0; i < 3; i++) video_port_out(0x3C9, 40); }, true},
        {"the size", [](MapTest *t) { t->m.map_h = 3; video_frame_map(&t->m); }, true},
    };
    for (auto &c : cases) {
        int begins = rec.map_begins;
        c.change(this);
        rec.now += 20000;
        // The request stands from frame to frame; only the size case hands in a new one.
        video_frame_end();
        EXPECT_EQ(rec.map_begins - begins, c.converted ? 1 : 0) << c.what;
        EXPECT_EQ(rec.map.new_picture, c.converted ? 1 : 0) << c.what;
    }
    // A frame without a map forgets the cache.
    video_frame_map(nullptr);
    video_frame_end();
    EXPECT_FALSE(rec.map_on);
    video_frame_map(&m);
    int begins = rec.map_begins;
    video_frame_end();
    EXPECT_EQ(rec.map_begins - begins, 1);
}

TEST_F(MapTest, PackedPictureComparesAsOneBlock) {
    // With pitch equal to width the rows have no gaps and the picture is one run of 32 bytes.
    m.pitch = 8;
    video_frame_map(&m);
    video_frame_end();
    int begins = rec.map_begins;
    video_frame_end();
    EXPECT_EQ(rec.map_begins, begins);
    // Offset 31: a comparison that stops one byte early would miss it.
    g(0x300000 + 31)[0] ^= 1;  // the last byte
    video_frame_end();
    EXPECT_EQ(rec.map_begins, begins + 1);
}

TEST_F(MapTest, HolesClearTheMask) {
    // Holes are in screen coordinates and are clipped to the view: the one at (90, 40) sized 12 x
    // 12 covers only columns 100-101 and rows 50-51, so 4 bytes. Overlapping holes clear a shared
    // pixel once, and a count of 7 is cut to the 4 entries there are.
    struct {
        const char *what;
        int used;
        MapHole holes[4];
        int cleared;  // mask bytes cleared
    } cases[] = {
        {"none", 0, {}, 0},
        {"inside", 1, {{102, 51, 3, 2}}, 6},
        {"clipped at the top left", 1, {{90, 40, 12, 12}}, 2 * 2},
        {"right of the view", 1, {{120, 50, 5, 5}}, 0},
        {"zero width", 1, {{105, 52, 0, 5}}, 0},
        {"negative height", 1, {{105, 52, 4, -3}}, 0},
        {"the whole view", 1, {{0, 0, 640, 400}}, 200},
        {"overlapping pair", 2, {{100, 50, 2, 1}, {101, 50, 2, 1}}, 3},
        {"count above four", 7, {{100, 50, 1, 1}, {101, 50, 1, 1}, {102, 50, 1, 1}, {103, 50, 1, 1}}, 4},
    };
    for (auto &c : cases) {
        m.holes_used = c.used;
        memcpy(m.holes, c.holes, sizeof m.holes);
        video_frame_map(&m);
        video_frame_end();
        ASSERT_TRUE(rec.map_on) << c.what;
        int lit = 0;
        for (uint8_t b : rec.map_mask) lit += b;
        // One pixel of the view never shows the map (not the key colour); a
        // hole over it clears nothing more there.
        int base = 199;
        bool over_6 = false;
        for (int i = 0; i < (c.used < 4 ? c.used : 4); i++) {
            const MapHole &h = c.holes[i];
            if (103 >= h.x && 103 < h.x + h.w && 52 >= h.y && 52 < h.y + h.h) over_6 = true;
        }
        // The 3 x 2 hole covers six pixels, among them the one at (103, 52) that was already 0, so
        // the sum drops from 199 by only 5.
        EXPECT_EQ(base - lit, c.cleared - (over_6 ? 1 : 0)) << c.what;
    }
}

TEST_F(MapTest, ViewOutsideTheScreenGivesNoMap) {
    // One pixel too far on each side of the 640 x 400 screen: 621 + 20 = 641 and 391 + 10 = 401.
    struct {
        int x, y, w, h;
    } cases[] = {{621, 0, 20, 10}, {0, 391, 20, 10}, {-1, 0, 20, 10}, {0, -1, 20, 10}};
    for (auto &c : cases) {
        m.x = c.x;
        m.y = c.y;
        video_frame_map(&m);
        // The position is judged when the frame completes, not here: the request is stored first,
        // and the completion then gives no map.
        ASSERT_EQ(dev().map_layer.pixels, 0x300000u);
        video_frame_end();
        EXPECT_FALSE(rec.map_on) << c.x << "," << c.y;
    }
    // A request without a picture or size is no request.
    MapLayer bad = m;
    bad.x = 0;
    // An empty picture is already refused at the request, which also ends the one that was
    // standing.
    bad.map_w = 0;
    video_frame_map(&bad);
    EXPECT_EQ(dev().map_layer.pixels, 0u);
    video_frame_map(&m);
    int10(0x4F02, 0x8100);  // a mode set ends the request
    EXPECT_EQ(dev().map_layer.pixels, 0u);
}

// ---- map shift ----

class ShiftTest : public VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        int10(0x4F02, 0x8100);
        rec.take_on_wait = 1;
        // The game's own copy of a 10 x 8 area at (40, 30), pitch 16.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++) g(0x310000 + y * 16 + x)[0] = (uint8_t)(x + 3 * y);
        draw_from(0x310000, 16, 0);
    }
    // Draws the copy onto the screen with the first `wrong` pixels changed.
    void draw_from(uint32_t src, int pitch, int wrong) {
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 10; x++) {
                uint8_t b = g(src + y * pitch + x)[0];
                // Flipping the top bit guarantees a difference, whatever the pixel was.
                if (y * 10 + x < wrong) b ^= 0x80;
                g(VIDEO_SHADOW + (30 + y) * 640 + 40 + x)[0] = b;
            }
        // The area lies in bank 0, and the next completion copies the window over it.
        sync_window();
    }
    void request(float dx, float dy) { video_frame_shift(40, 30, 10, 8, dx, dy, 0x310000, 16); }
};

TEST_F(ShiftTest, DifferenceThreshold) {
    // A quarter of the area may differ: 20 of 80 pixels pass, 21 do not. Sprites drawn over the
    // map make up such differences.
    struct {
        int wrong;
        bool shown;
    } cases[] = {{0, true}, {20, true}, {21, false}, {80, false}};
    for (auto &c : cases) {
        SetUp();
        draw_from(0x310000, 16, c.wrong);
        request(0.25f, 0);
        video_frame_end();
        EXPECT_EQ(rec.shift_on, c.shown) << c.wrong;
        if (c.shown) {
            EXPECT_EQ(rec.shift_dx, 0.25f);
            int lit = 0;
            for (uint8_t b : rec.shift_mask) lit += b;
            // The mask is 1 only where screen and copy agree, so pixels that differ are not
            // shifted.
            EXPECT_EQ(lit, 80 - c.wrong);
        }
        EXPECT_EQ(dev().shift.dx, 0.0f);  // a request lasts one frame
    }
}

TEST_F(ShiftTest, PreviousBufferGivesThePreviousOffsets) {
    request(0.5f, 0.25f);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    // The game now has a new copy but the screen still shows the old one.
    std::vector<uint8_t> old(g(0x310000), g(0x310000) + 128);
    // All 128 bytes change, so the screen can now match only the copy remembered from the frame
    // before, and that frame's offsets apply instead of 0.75.
    for (int i = 0; i < 128; i++) g(0x310000 + i)[0] ^= 0x40;
    request(0.75f, 0);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    EXPECT_EQ(rec.shift_dx, 0.5f);
    EXPECT_EQ(rec.shift_dy, 0.25f);
    // Neither copy matches: no shift, but the new copy is remembered.
    for (int y = 0; y < 8; y++) memset(g(VIDEO_SHADOW + (30 + y) * 640 + 40), 0xFF, 10);
    sync_window();
    request(0.125f, 0);
    video_frame_end();
    EXPECT_FALSE(rec.shift_on);
    // The screen gets the copy from the failed frame, and then the game's buffer moves on. The
    // offset 0.125 can only come from what that frame remembered.
    draw_from(0x310000, 16, 0);
    for (int i = 0; i < 128; i++) g(0x310000 + i)[0] ^= 0x11;
    request(0.3f, 0);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    EXPECT_EQ(rec.shift_dx, 0.125f);
}

TEST_F(ShiftTest, SmallScaleForgetsThePreviousBuffer) {
    request(0.5f, 0);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    rec.scale_pct = 149;
    // The request is dropped at this scale, and the remembered copy with it.
    request(0.5f, 0);
    video_frame_end();
    EXPECT_FALSE(rec.shift_on);
    rec.scale_pct = 150;
    for (int i = 0; i < 128; i++) g(0x310000 + i)[0] ^= 0x40;  // screen shows the old copy
    request(0.5f, 0);
    video_frame_end();
    EXPECT_FALSE(rec.shift_on);  // last_ok was dropped
}

TEST_F(ShiftTest, InvalidRequestsGiveNoShift) {
    // Both offsets zero, no source and no width are no request at all. The others leave the 640 x
    // 400 screen by one pixel: 631 + 10 = 641 and 393 + 8 = 401.
    struct {
        int x, y, w, h;
        float dx, dy;
        uint32_t src;
    } cases[] = {{40, 30, 10, 8, 0, 0, 0x310000},  {40, 30, 10, 8, 0.5f, 0, 0},
                 {40, 30, 0, 8, 0.5f, 0, 0x310000}, {631, 30, 10, 8, 0.5f, 0, 0x310000},
                 {-1, 30, 10, 8, 0.5f, 0, 0x310000}, {40, 393, 10, 8, 0, 0.5f, 0x310000}};
    for (auto &c : cases) {
        video_frame_shift(c.x, c.y, c.w, c.h, c.dx, c.dy, c.src, 16);
        video_frame_end();
        EXPECT_FALSE(rec.shift_on) << c.x << " " << c.w;
    }
}

// A standing map takes precedence and leaves the shift history alone.
TEST_F(ShiftTest, MapAndShiftExcludeEachOther) {
    request(0.5f, 0);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    MapLayer m = {};
    m.x = m.y = 0;
    m.w = m.h = 4;
    m.pixels = 0x300000;
    m.map_w = m.map_h = m.pitch = 4;
    video_frame_map(&m);
    // Both are requested for the same frame, and the map wins.
    request(0.5f, 0);
    video_frame_end();
    EXPECT_TRUE(rec.map_on);
    EXPECT_FALSE(rec.shift_on);
    video_frame_map(nullptr);
    for (int i = 0; i < 128; i++) g(0x310000 + i)[0] ^= 0x40;  // screen shows the old copy
    // The offset 0.75 differs from the earlier 0.5, so the result shows whether the copy from
    // before the map was still remembered.
    request(0.75f, 0);
    video_frame_end();
    ASSERT_TRUE(rec.shift_on);
    EXPECT_EQ(rec.shift_dx, 0.5f);
}

// The overlay reads the screen size on the main thread while the guest sets
// modes; the values it sees are whole sizes of some mode.
TEST_F(VideoTest, ScreenSizeReadAcrossThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int32_t w = video_width(), h = video_height();
            // Width and height come from two separate reads and may belong to different modes, so
            // each is checked alone and not as a pair.
            if (w != 640 && w != 1024 && w != 320) odd++;
            if (h != 480 && h != 768 && h != 200 && h != 400) odd++;
        }
    });
    for (int i = 0; i < 200; i++) {
        int10(0x4F02, 0x8105);
        // 93h is mode 13h with bit 7 set, the BIOS way to keep memory.
        int10(0x0093);  // mode 13h, memory kept
        int10(0x4F02, 0x8100);
    }
    // Must come before the join, or the reader would never leave its loop.
    stop = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

// The whole road of one frame: the game draws through the bank window and
// sets colours, the wrap completes the frame, the slot converts it with the
// map punched out, and the main thread's take and draw show frame and map.
TEST_F(VideoTest, FrameReachesTheWindow) {
    // The host stays simulated, but frames now go to the real platform slot.
    video_out = saved_out;
    platform_slot_init();
    // The take comes later on this same thread, so a completion that waited for it would wait in
    // vain.
    rec.display_pace = 0;
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 640, 480, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer *r = SDL_CreateSoftwareRenderer(s);
    ASSERT_TRUE(r);
    // The counter may have run on from earlier use, so the check below compares with its value
    // here.
    int taken = platform_frames_taken();
    int10(0x4F02, 0x0101);
    video_port_out(0x3C8, 1);
    // The index moves on after three components, so the nine writes fill entries 1, 2 and 3.
    for (uint8_t c : {63, 0, 0, 0, 0, 63, 0, 63, 0}) video_port_out(0x3C9, c);  // red, blue, green
    MapLayer m = {};
    m.x = 0;
    m.y = 200;
    m.w = 640;
    m.h = 100;
    m.pixels = 0x300000;
    m.map_w = m.map_h = m.pitch = 2;
    m.src_w = m.src_h = 2;
    // Entry 2 is the blue that bank 1 is filled with, so inside the view the map replaces bank 1's
    // pixels and no others.
    m.key = 2;
    memset(g(0x300000), 3, 4);  // a green map picture
    video_frame_map(&m);
    // Rows 0..101 are bank 0; row 204 lies in bank 1 (204 * 640 = 130560).
    for (uint32_t bank : {0u, 1u, 2u, 3u, 4u}) {
        // 640 x 480 takes 307,200 bytes, which is four full banks and part of a fifth. A switch
        // stores the previous fill in the shadow.
        int10(0x4F05, 0, 0, bank);
        memset(g(VIDEO_WINDOW), bank == 1 ? 2 : 1, 0x10000);
    }
    // Writes back bank 4 as well, then completes the frame.
    int10(0x4F05, 0, 0, 0);  // the wrap
    ASSERT_TRUE(platform_take_frame(r));
    EXPECT_EQ(platform_frames_taken(), taken + 1);
    platform_draw_frame(r);
    // The surface pitch is in bytes, hence the division by 4. Alpha is forced on so that only the
    // colours are compared.
    auto px = [&](int x, int y) { return ((uint32_t *)s->pixels)[y * s->pitch / 4 + x] | 0xFF000000u; };
    EXPECT_EQ(px(10, 10), 0xFFFF0000u);   // bank 0: red
    EXPECT_EQ(px(10, 150), 0xFF0000FFu);  // bank 1 outside the view: blue
    EXPECT_EQ(px(10, 204), 0xFF00FF00u);  // bank 1 inside the view: the map shows
    // Row 206 starts at 131,840, past the end of bank 1 at 131,072.
    EXPECT_EQ(px(10, 206), 0xFFFF0000u);  // bank 2 in the view, not the key colour
    // The renderer draws into the surface, so it goes first.
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(s);
}
