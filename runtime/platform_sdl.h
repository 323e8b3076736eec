// SDL side of the game window: the frame slot between the guest thread and
// the main thread, the take and the draw of the newest frame.
#ifndef KLB_PLATFORM_SDL_H
#define KLB_PLATFORM_SDL_H

#include <stdint.h>

#include "runtime/video.h"

struct SDL_Renderer;

// Creates the frame lock and the taken condition; the window's start does it
// first, in windowed and headless mode alike.
void platform_slot_init(void);

// Guest thread.
uint32_t *platform_map_begin(int32_t w, int32_t h);
void platform_frame_map(const FrameMap *m);
void platform_frame_shift(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *mask,
                          float dx, float dy);
void platform_submit_frame(const uint8_t *src, int32_t w, int32_t h, int32_t pitch,
                           const uint32_t palette[256]);
int platform_frames_taken(void);
bool platform_wait_taken(int32_t count, int32_t ms);
bool platform_shift_useful(void);
int platform_display_hz(void);
void platform_set_title(const char *text);

// Main thread.
// Takes a waiting frame into the textures; false when none was waiting.
bool platform_take_frame(SDL_Renderer *r);
// Black, then the map, the frame and the shift layer, in frame coordinates.
void platform_draw_frame(SDL_Renderer *r);
void platform_draw_map_bg(SDL_Renderer *r, float ox, float oy, float sx, float sy);
void platform_draw_map_layer(SDL_Renderer *r, float ox, float oy, float sx, float sy);
// The frame statistics box in the frame's corner, just before the present.
void platform_draw_stats(SDL_Renderer *r);
// Size of the frame texture, 0 x 0 before the first take.
void platform_frame_size(int *w, int *h);
// The pending window title, once: false when none is waiting.
bool platform_take_title(char out[96]);
// Live values the main loop publishes each pass.
void platform_set_scale_pct(int pct);
void platform_set_display_hz(int hz);

// What the slot holds, for tests and screenshots; call with the slot locked.
struct FrameSlotView {
    int32_t w, h;
    const uint32_t *pixels;
    bool is_new;
    bool map_on;
    int32_t map_w, map_h;
    const uint32_t *map_px;
    FrameShift shift;
    const uint32_t *layer;
};
void platform_slot_lock(void);
void platform_slot_unlock(void);
FrameSlotView platform_slot_view(void);

#endif
