// SDL side of the game window: the frame slot between the guest thread and
// the main thread, the take and the draw of the newest frame.
#ifndef KLB_PLATFORM_SDL_H
#define KLB_PLATFORM_SDL_H

#include <stdint.h>

#include "devices/video.h"

struct SDL_Renderer;

struct SDL_Window;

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
    // Where the map shows: the view in frame pixels and its source in the map.
    int32_t view_x, view_y, view_w, view_h;
    float src_x, src_y, src_w, src_h;
};
void platform_slot_lock(void);
void platform_slot_unlock(void);
FrameSlotView platform_slot_view(void);


// ---- the window and the main loop ----
//
// The main loop runs the timed input script of "--script F" after every
// present; its line format and commands are in devices/script.h and README.md.

// Opens the window (or, headless, only publishes the desktop size of
// KLB_DESKTOP), once, on the main thread after the video and input devices.
void platform_init(void);
// The main loop; returns 0 when the window is closed, "--quit-after" is
// reached or the script says "quit", and 128 + the signal when SIGINT or
// SIGTERM arrived (see host_catch_stop_signals).
int platform_run(void);

extern "C" {
// The primary display's desktop size in pixels.
extern int desktop_w, desktop_h;
void platform_set_fullscreen(int on);
void platform_set_smooth(int on);
void platform_output_size(int *w, int *h);
void platform_display_size(int *w, int *h);
int platform_display_scale_pct(void);
}
void platform_set_icon(SDL_Window *window);
// Host and script mouse buttons: bit 0 left, bit 1 right, bit 2 middle.
extern int mouse_buttons;
// Script "resize": the window, or headless the live sizes.
void platform_script_resize(int w, int h);
// SDL's preference folder for "Kilnbrook2", ending in "/"; "" for none.
void platform_pref_dir(char *out, int size);

// PC set-1 scan code of an SDL scancode, 100h added for E0 keys; 0 for none.
int platform_pc_scancode(int sdl_scancode);
// Window size for a desktop of W x H screen units (0 x 0: none known).
void platform_window_size(int W, int H, int *w, int *h);
// The wheel's whole steps out of the kept fraction plus y.
int platform_wheel_steps(float *acc, float y);

#endif
