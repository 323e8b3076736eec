// A guest address space of its own, a fake clock and a recording frame slot
// for the video device tests.
#ifndef KLB_VIDEO_FIXTURE_H
#define KLB_VIDEO_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "devices/video.h"

struct Rec {
    uint64_t now = 1000000000;  // fake clock, far from 0
    uint64_t slept = 0, max_slice = 0;
    int taken = 0;
    int take_on_wait = 0;  // wait_taken calls after which the main thread "takes"
    int waits = 0;
    int hz = 60;
    int scale_pct = 200;
    int irq_services = 0;
    uint32_t irq_word = 0;
    int max_fps = 0, display_pace = 1;
    std::vector<uint32_t> map_px;
    int map_begins = 0;
    // last calls
    bool map_on = false;
    FrameMap map = {};
    std::vector<uint8_t> map_mask;
    bool shift_on = false;
    float shift_dx = 0, shift_dy = 0;
    std::vector<uint8_t> shift_mask;
    int submits = 0;
    int32_t sub_w = 0, sub_h = 0, sub_pitch = 0;
    std::vector<uint8_t> sub_first_row;
    int game_frames = 0;
    uint64_t work = 0, colours = 0;
    std::string title;
};
extern Rec rec;

class VideoTest : public ::testing::Test {
public:
    static uint8_t *mem;
    // The real tables, kept once: a test may run SetUp again for a fresh device.
    static VideoHost saved_host;
    static VideoOut saved_out;
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    uint8_t *g(uint32_t a) { return mem + a; }
    // The frame end flushes the bank window over bank 0 of the shadow: what a
    // test drew straight into the shadow goes into the window too.
    void sync_window() { memcpy(g(VIDEO_WINDOW), g(VIDEO_SHADOW), 0x10000); }
    // Runs INT 10h with AX and the given registers (real mode, ES = 0).
    HleRegs int10(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0,
                  uint32_t di = 0, uint16_t es = 0);
    // The same with a buffer at es:di.
    HleRegs int10_at(uint16_t es, uint32_t di, uint32_t ax, uint32_t bx = 0, uint32_t cx = 0,
                     uint32_t dx = 0) {
        return int10(ax, bx, cx, dx, di, es);
    }
};

#endif
