// Emulated VGA/VBE video device, frame completion and display pacing.
//
// Everything here runs on the guest thread. The device reaches the rest of
// the runtime (guest memory, clock, interrupt delivery, settings, log) through
// the `video_host` record and the window side through `video_out`, so that it
// runs on a test buffer with a fake clock as well as in the game.
#ifndef KLB_VIDEO_H
#define KLB_VIDEO_H

#include <stdint.h>

#include "runtime/hle.h"
#include "runtime/log.h"

// Guest addresses of the two picture areas.
enum : uint32_t {
    VIDEO_WINDOW = 0xA0000,        // 64 KiB bank window
    VIDEO_SHADOW = 0xE0000000,     // linear shadow of the VBE modes
    VIDEO_SHADOW_SIZE = 32u << 20,
    VIDEO_SHADOW_BANKS = 0x200,
};

struct VideoHost {
    uint8_t *mem;                                   // host address of guest address 0 (GUEST_BASE)
    uint64_t (*now_us)(void);                       // host_time_us; none: the system's clock
    void (*sleep_us)(uint64_t us);                  // host_sleep_us; none: nanosleep
    void (*commit)(uint32_t addr, uint32_t size);   // mem_commit; none: memory is there
    uint32_t (*lin)(HleRegs *r, uint32_t seg, uint32_t off);  // regs_lin; none: real mode or flat
    volatile uint32_t *irq_pending;                 // rt_irq_pending; none: no delivery
    void (*service_irq)(void);                      // rt_service_irq
    int (*setting)(const char *key, int def);       // settings_get; none: the default
    void (*log)(int level, const char *fmt, ...);   // rt_log; none: dropped
};
extern VideoHost video_host;

uint64_t video_now(void);
void video_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int video_setting(const char *key, int def);

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MapHole {
    int32_t x, y, w, h;
} MapHole;

// Shared with separately compiled patch code: field order and widths fixed.
typedef struct MapLayer {
    int32_t x, y, w, h;
    uint32_t pixels;  // guest address of the 8-bit picture; 0 = off
    int32_t map_w, map_h, pitch;
    float src_x, src_y, src_w, src_h;
    uint8_t key;
    int32_t holes_used;
    MapHole holes[4];
} MapLayer;

typedef struct ShiftRequest {
    int32_t x, y, w, h;
    float dx, dy;
    uint32_t src;
    int32_t src_pitch;
} ShiftRequest;

typedef struct FrameMap {
    int32_t x, y, w, h;
    int32_t map_w, map_h;
    float src_x, src_y, src_w, src_h;
    uint8_t new_picture;
    const uint8_t *mask;
} FrameMap;

typedef struct FrameShift {
    float x, y, w, h;
    float dx, dy;
} FrameShift;

extern int video_custom_w, video_custom_h, video_dynamic_default;

void video_frame_map(const MapLayer *m);
void video_frame_shift(int32_t x, int32_t y, int32_t w, int32_t h, float dx, float dy,
                       uint32_t src, int32_t src_pitch);
void video_frame_end(void);
void video_set_panel_tile(uint32_t src, int32_t w, int32_t h);
void video_set_custom_mode_cb(void (*cb)(HleRegs *r));
// The VGA ports 3B0h to 3DFh, reached through the port routing.
uint8_t video_port_in(uint16_t port);
void video_port_out(uint16_t port, uint8_t value);
// The VBE window function on the CPU record: BH = 0 switches to bank DX,
// otherwise DX reports the bank.
void video_vbe_window_fn(void);

#ifdef __cplusplus
}
#endif

// What the device hands frames to; defaults are the platform's frame slot
// and the frame statistics.
struct VideoOut {
    int (*frames_taken)(void);
    uint32_t *(*map_begin)(int32_t w, int32_t h);
    void (*frame_map)(const FrameMap *m);
    void (*frame_shift)(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *mask,
                        float dx, float dy);
    bool (*shift_useful)(void);
    void (*submit)(const uint8_t *src, int32_t w, int32_t h, int32_t pitch,
                   const uint32_t palette[256]);
    bool (*wait_taken)(int32_t count, int32_t ms);
    int (*display_hz)(void);
    void (*set_title)(const char *text);
    void (*game_frame)(uint64_t work_us, uint64_t colours_us);
    void (*headless_tick)(void);
    void (*panel_tile)(const uint32_t *pixels, int32_t w, int32_t h);  // none: dropped
};
extern VideoOut video_out;

struct VbeMode {
    int32_t mode, width, height, bits_per_pixel;
};

// Pacing state of the frame interval; kept apart so the rule is a pure function.
struct FramePace {
    bool paced;
    int max_fps;
    uint64_t periods;  // display periods per game frame, 1 to 4
};

// The device state, read by tests and by the screenshot and overlay code.
struct VideoDevice {
    uint16_t cur_mode;
    bool graphics, lfb_mode;
    uint32_t bank, display_start;
    int32_t scr_w, scr_h, scr_pitch;
    uint8_t dac[256][3];
    uint32_t pal32[256];
    uint32_t pal_gen;
    uint8_t dac_write_idx, dac_comp, dac_read_idx, dac_read_comp;
    uint64_t last_marked_frame;
    // frame completion
    MapLayer map_layer;
    ShiftRequest shift;
    bool map_cache_valid;
    uint64_t frame_started, frame_cost;
    FramePace pace;
    bool pace_read;
    uint64_t checked;
    uint64_t last_banked_frame, last_present;
    uint32_t frames_done;  // completions since init
};
const VideoDevice *video_device(void);

// Resets the whole device and commits the shadow: once at start-up.
void video_init(void);
void video_int10(HleRegs *r);
void bank_switch(uint32_t n);
void set_mode(uint32_t mode_word, bool clear);
const VbeMode *vbe_find(int32_t mode);
int32_t video_width(void);   // any thread
int32_t video_height(void);  // any thread
void video_frame_tick(void);
// The host time from which video_frame_tick can present again (any thread).
uint64_t video_tick_due(void);
void banked_frame_done(void);

uint64_t frame_cost_update(uint64_t cost, uint64_t sample);
uint64_t frame_interval(FramePace *pace, uint64_t frame_cost, int display_hz);

#endif
