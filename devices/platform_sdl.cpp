// The frame slot is a one-frame mailbox: the guest thread converts each
// finished frame to 32-bit colour under the frame lock, punches out the map
// and cuts the shift layer; the main thread takes the newest one, uploads it
// and counts the take. A frame submitted before the previous one was taken
// replaces it.
#include "devices/platform_sdl.h"

#include <SDL.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "build/icon.h"
#include "devices/framestats.h"
#include "devices/input.h"
#include "frontend/overlay.h"
#include "frontend/ui.h"
#include "runtime/host_posix.h"
#include "runtime/irq.h"
#include "runtime/log.h"
#include "devices/script.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

// Where the map picture lies: x, y, w, h is the rectangle it fills in frame pixels, map_w by map_h
// the size of the whole picture, and src_* the part of it to show, in picture pixels with
// fractions. A value-initialised one has `on` false, which means no map.
struct MapPlacement {
    bool on;
    int32_t x, y, w, h, map_w, map_h;
    float src_x, src_y, src_w, src_h;
};

// Made by platform_slot_init. lock() and unlock() do nothing while it is null, so whatever runs
// before that call has no protection.
static SDL_mutex *frame_lock;
static SDL_cond *frame_taken;
// Raised under frame_lock but read without it, so a caller can note the count cheaply and later
// pass it to platform_wait_taken, which only asks whether it has changed.
static std::atomic<int> frames_taken{0};
static std::atomic<int> scale_pct{100};
static std::atomic<int> display_hz{0};

// Pending title, under frame_lock.
static char pending_title[96];
static bool title_new;

// Staging, guest thread only.
static MapPlacement next_map;
// The staged picture has not been moved into the slot yet. punch_map clears it on the swap, so
// later frames with the same placement reuse the picture already there.
static bool next_map_dirty;
static uint8_t *next_map_mask;
static size_t next_map_mask_cap;
static uint32_t *next_map_px;
// Counted in pixels, unlike the mask capacities, which are in bytes. It has to travel with its
// buffer when punch_map swaps the two.
static size_t next_map_cap;
static FrameShift next_shift;
static uint8_t *next_mask;
static size_t next_mask_size;

// The slot, under frame_lock.
static int32_t frame_w, frame_h;
static uint32_t *frame_pixels;
static bool frame_new;
// The main loop sleeps in SDL's event wait while nothing changes; a frame
// submitted meanwhile wakes it with an event of this type.
static bool main_waiting;
// SDL_RegisterEvents also returns (Uint32)-1 when it fails, so one test in platform_submit_frame
// covers both "not registered yet" and "no event type to be had".
static Uint32 wake_event = (Uint32)-1;
static MapPlacement frame_map;
static uint32_t *frame_map_px;
static size_t frame_map_cap;
static int32_t frame_map_w, frame_map_h;
// Stays set while frames without a map are taken; the upload then happens at the next take whose
// map is on.
static bool map_tex_new;
static FrameShift frame_shift;
static uint32_t *layer_pixels;
static size_t layer_size;
static bool layer_new;

// Shown state, main thread only.
static MapPlacement shown_map;
static FrameShift shown_shift;
static SDL_Texture *texture, *map_tex, *layer_tex;
static int tex_w, tex_h, map_tex_w, map_tex_h, layer_w, layer_h;
static bool tex_blend;

static void lock(void) {
    if (frame_lock) SDL_LockMutex(frame_lock);
}
static void unlock(void) {
    if (frame_lock) SDL_UnlockMutex(frame_lock);
}

void platform_slot_init(void) {
    if (!frame_lock) frame_lock = SDL_CreateMutex();
    if (!frame_taken) frame_taken = SDL_CreateCond();
}

void platform_slot_lock(void) { lock(); }
void platform_slot_unlock(void) { unlock(); }

// Takes no lock itself and hands out the slot's own buffers. Hold platform_slot_lock from this
// call until the last read of the pixels, since the next submit may free or swap them.
FrameSlotView platform_slot_view(void) {
    return {frame_w,         frame_h,         frame_pixels,    frame_new,       frame_map.on,
            frame_map_w,     frame_map_h,     frame_map_px,    frame_shift,     layer_pixels,
            frame_map.x,     frame_map.y,     frame_map.w,     frame_map.h,     frame_map.src_x,
            frame_map.src_y, frame_map.src_w, frame_map.src_h};
}

// Grows a buffer by dropping it and allocating anew; capacity 0 on failure.
static bool grow(void **p, size_t *cap, size_t n) {
    if (*cap >= n && *p) return true;
    free(*p);
    *p = malloc(n);
    *cap = *p ? n : 0;
    return *p != nullptr;
}

// ---- guest thread ----

uint32_t *platform_map_begin(int32_t w, int32_t h) {
    if (w < 1 || h < 1) return nullptr;
    size_t n = (size_t)w * (size_t)h;
    // The pointer handed out is good for one picture only: a submit that takes the picture swaps
    // this buffer for the slot's older one, which may be smaller or null. Ask again before drawing
    // each new picture, and expect no earlier contents.
    if (next_map_cap < n) {
        free(next_map_px);
        next_map_px = (uint32_t *)malloc(n * 4);
        next_map_cap = next_map_px ? n : 0;
    }
    return next_map_px;
}

void platform_frame_map(const FrameMap *m) {
    // A placement marked as a new picture (1) is accepted only when platform_map_begin has
    // supplied a buffer. With 0 the placement and mask change and the picture already in the slot
    // stays in use.
    if (m && m->mask && m->w >= 1 && m->h >= 1 && m->map_w >= 1 && m->map_h >= 1 &&
        (m->new_picture != 1 || next_map_px)) {
        size_t n = (size_t)m->w * (size_t)m->h;
        if (grow((void **)&next_map_mask, &next_map_mask_cap, n)) {
            memcpy(next_map_mask, m->mask, n);
            next_map = {true,     m->x,     m->y,     m->w,     m->h,    m->map_w,
                        m->map_h, m->src_x, m->src_y, m->src_w, m->src_h};
            next_map_dirty = m->new_picture;
            return;
        }
    }
    // Reached for a null or empty placement and when the mask finds no memory. Staging is not used
    // up by a submit: the map stays off, or on, for each following frame until the next call here.
    next_map = {};
    next_map_dirty = false;
}

void platform_frame_shift(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *mask,
                          float dx, float dy) {
    // A negative side counts as zero, and an empty area, a null mask or failed memory clears the
    // shift. Mask and rectangle are staged together, so cut_shift can step through the mask with
    // the rectangle's width.
    size_t n = (size_t)(w > 0 ? w : 0) * (size_t)(h > 0 ? h : 0);
    if (mask && n && grow((void **)&next_mask, &next_mask_size, n)) {
        memcpy(next_mask, mask, n);
        next_shift = {(float)x, (float)y, (float)w, (float)h, dx, dy};
        return;
    }
    next_shift = {};
}

// Runs under frame_lock on the freshly converted frame. Masked pixels become 0, fully transparent,
// so the map drawn beneath shows through them. The slot's placement has been cleared beforehand,
// and every early return leaves it off, so the frame is then shown opaque.
static void punch_map(void) {
    const MapPlacement &m = next_map;
    // A rectangle that leaves the frame is refused whole, not clipped: x 300 with w 40 ends at 340
    // and fails on a frame 320 wide. The sum is made in 64 bits so that a huge x cannot wrap and
    // pass.
    if (!m.on || !next_map_mask || m.x < 0 || m.y < 0 || (int64_t)m.x + m.w > frame_w ||
        (int64_t)m.y + m.h > frame_h)
        return;
    if (next_map_dirty && next_map_px) {
        // Swapped, not copied: the guest fills one buffer while the main
        // thread may upload the other.
        uint32_t *p = next_map_px;
        size_t c = next_map_cap;
        next_map_px = frame_map_px;
        next_map_cap = frame_map_cap;
        frame_map_px = p;
        frame_map_cap = c;
        frame_map_w = m.map_w;
        frame_map_h = m.map_h;
        map_tex_new = true;
        next_map_dirty = false;
    }
    // The src_* values refer to a picture of map_w by map_h, so a picture of another size left in
    // the slot must not be shown with this placement.
    if (!frame_map_px || frame_map_w != m.map_w || frame_map_h != m.map_h) return;
    for (int32_t r = 0; r < m.h; r++) {
        uint32_t *px = frame_pixels + (size_t)(m.y + r) * frame_w + m.x;
        const uint8_t *mk = next_map_mask + (size_t)r * m.w;
        for (int32_t c = 0; c < m.w; c++) px[c] = mk[c] ? 0 : px[c];
    }
    // Set last, once the holes exist. The main thread blends the frame over the map exactly when
    // this placement is on.
    frame_map = m;
}

// Copies the masked pixels of the staged rectangle into a layer of their own, 0 elsewhere, which
// the main thread can draw at a fraction of a frame pixel. The frame itself is left as it is.
static void cut_shift(void) {
    FrameShift &s = frame_shift;
    if (s.dx == 0 && s.dy == 0) return;
    int32_t x = (int32_t)s.x, y = (int32_t)s.y, w = (int32_t)s.w, h = (int32_t)s.h;
    if (w <= 0 || h <= 0) return;
    if (x < 0 || y < 0 || (int64_t)x + w > frame_w || (int64_t)y + h > frame_h) {
        video_log(LOG_DEBUG, "map shift %dx%d at %d,%d left out, the picture is %dx%d", w, h, x,
                  y, frame_w, frame_h);
        // Clearing the slot's shift, here and when memory runs out below, keeps the main thread
        // from drawing an older layer with this frame's offsets. The staged shift stays and is
        // tried again with the next frame.
        s = {};
        return;
    }
    size_t n = (size_t)w * (size_t)h;
    if (layer_size < n) {
        free(layer_pixels);
        layer_pixels = (uint32_t *)malloc(n * 4);
        layer_size = layer_pixels ? n : 0;
        if (!layer_pixels) {
            s = {};
            return;
        }
    }
    for (int32_t r = 0; r < h; r++) {
        const uint32_t *px = frame_pixels + (size_t)(y + r) * frame_w + x;
        const uint8_t *mk = next_mask + (size_t)r * w;
        uint32_t *o = layer_pixels + (size_t)r * w;
        for (int32_t c = 0; c < w; c++) o[c] = mk[c] ? px[c] : 0;
    }
    layer_new = true;
}

void platform_submit_frame(const uint8_t *src, int32_t w, int32_t h, int32_t pitch,
                           const uint32_t palette[256]) {
    if (w < 1 || h < 1) return;
    lock();
    // The buffer is replaced only when the size changes. Its rows are packed without gaps, so
    // frame_w alone is the row step wherever the slot is read.
    if (w != frame_w || h != frame_h || !frame_pixels) {
        free(frame_pixels);
        frame_pixels = (uint32_t *)malloc((size_t)w * (size_t)h * 4);
        if (!frame_pixels) {
            // Without a buffer there is nothing to show; the slot stays empty
            // until a frame fits.
            frame_w = frame_h = 0;
            frame_new = false;
            unlock();
            video_log(LOG_WARN, "no memory for a %dx%d frame", w, h);
            return;
        }
        frame_w = w;
        frame_h = h;
    }
    // The source rows are pitch bytes apart and may be wider than the picture. Palette entries are
    // copied unchanged into the ARGB texture format, alpha included, and that alpha counts once a
    // map is on and the frame is blended.
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *s = src + (size_t)y * pitch;
        uint32_t *d = frame_pixels + (size_t)y * w;
        for (int32_t x = 0; x < w; x++) d[x] = palette[s[x]];
    }
    // punch_map sets the placement only when it succeeds, so the previous frame's must go first.
    // cut_shift has to follow punch_map, because the layer is cut from the punched pixels and must
    // not carry what the map replaces.
    frame_map = {};
    punch_map();
    frame_new = true;
    frame_shift = next_shift;
    cut_shift();
    // Decided and cleared under the lock, so several frames submitted during one sleep push a
    // single event. The push itself waits until the lock is released, since SDL takes locks of its
    // own for its event queue.
    bool wake = main_waiting && wake_event != (Uint32)-1;
    main_waiting = false;
    unlock();
    if (wake) {
        SDL_Event e = {};
        e.type = wake_event;
        SDL_PushEvent(&e);
    }
}

int platform_frames_taken(void) { return frames_taken.load(); }

// `count` is an earlier result of platform_frames_taken. True means a frame has been taken since
// then, false that the wait ended without one. Before the slot exists the answer is true, so that
// a caller does not stall.
bool platform_wait_taken(int32_t count, int32_t ms) {
    if (!frame_lock) return true;
    SDL_LockMutex(frame_lock);
    // The count is raised under this same lock, so a take cannot slip in between the test and the
    // wait and leave its broadcast unheard. A take that came earlier skips the wait.
    if (frames_taken.load() == count) SDL_CondWaitTimeout(frame_taken, frame_lock, (Uint32)ms);
    bool moved = frames_taken.load() != count;
    SDL_UnlockMutex(frame_lock);
    return moved;
}

// The scale is window pixels per frame pixel in percent: a 320-wide frame shown 480 wide gives 150
// and just qualifies.
bool platform_shift_useful(void) { return scale_pct.load(std::memory_order_relaxed) >= 150; }
int platform_display_hz(void) { return display_hz.load(std::memory_order_relaxed); }
void platform_set_scale_pct(int pct) { scale_pct.store(pct, std::memory_order_relaxed); }
void platform_set_display_hz(int hz) { display_hz.store(hz, std::memory_order_relaxed); }

void platform_set_title(const char *text) {
    lock();
    // Cut to 95 characters and the closing zero. A title set before the main thread took the
    // previous one replaces it.
    snprintf(pending_title, sizeof pending_title, "%s", text);
    title_new = true;
    unlock();
}

bool platform_take_title(char out[96]) {
    lock();
    bool had = title_new;
    // `out` is written only when the result is true; the caller must not read it otherwise.
    if (had) memcpy(out, pending_title, sizeof pending_title);
    title_new = false;
    unlock();
    return had;
}

// ---- main thread ----

static SDL_ScaleMode scale_mode(int smooth) {
    return smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
}

// The shift layer is missing here because platform_take_frame sets its mode with each upload. The
// two textures here would otherwise keep the old mode until they are created anew.
static void set_scale_mode(int smooth) {
    SDL_ScaleMode mode = scale_mode(smooth);
    if (texture) SDL_SetTextureScaleMode(texture, mode);
    if (map_tex) SDL_SetTextureScaleMode(map_tex, mode);
}

static SDL_Texture *ensure(SDL_Renderer *r, SDL_Texture **tex, int *tw, int *th, int w, int h) {
    // The texture is kept while its size matches. A new one has neither the old pixels nor the old
    // blend and scale modes, so callers set those again. On failure the stored size becomes 0 by
    // 0, which makes the next call try once more.
    if (*tex && *tw == w && *th == h) return *tex;
    if (*tex) SDL_DestroyTexture(*tex);
    *tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    *tw = *tex ? w : 0;
    *th = *tex ? h : 0;
    return *tex;
}

bool platform_take_frame(SDL_Renderer *r) {
    // Read before the frame lock: it is never held together with another lock.
    int smooth = video_setting("smooth", 0);
    lock();
    if (!frame_new) {
        unlock();
        return false;
    }
    if (!texture || tex_w != frame_w || tex_h != frame_h) {
        if (ensure(r, &texture, &tex_w, &tex_h, frame_w, frame_h)) {
            SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
            tex_blend = false;
            set_scale_mode(smooth);
            // From here on the renderer works in frame pixels, with letterboxing, and SDL converts
            // mouse positions to the same units. It has to follow each change of the frame size.
            SDL_RenderSetLogicalSize(r, frame_w, frame_h);
        }
    }
    if (texture) {
        // tex_blend remembers the mode last set, so it changes only when the map goes on or off.
        // Without a map the frame is copied as it is, whatever alpha the palette holds.
        if (frame_map.on != tex_blend) {
            tex_blend = frame_map.on;
            SDL_SetTextureBlendMode(texture, tex_blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
        }
        SDL_UpdateTexture(texture, nullptr, frame_pixels, frame_w * 4);
    }
    // The frame counts as taken even when no texture could be made; otherwise a guest waiting for
    // the take would run into its timeout on every frame.
    frame_new = false;
    shown_map = frame_map;
    if (shown_map.on && map_tex_new && frame_map_px) {
        bool fresh = !map_tex || map_tex_w != frame_map_w || map_tex_h != frame_map_h;
        if (ensure(r, &map_tex, &map_tex_w, &map_tex_h, frame_map_w, frame_map_h)) {
            if (fresh) SDL_SetTextureScaleMode(map_tex, scale_mode(smooth));
            SDL_UpdateTexture(map_tex, nullptr, frame_map_px, frame_map_w * 4);
        }
        map_tex_new = false;
    }
    shown_shift = frame_shift;
    const FrameShift &s = shown_shift;
    if ((s.dx != 0 || s.dy != 0) && s.w > 0 && s.h > 0 && layer_new) {
        int w = (int)s.w, h = (int)s.h;
        bool fresh = !layer_tex || layer_w != w || layer_h != h;
        if (ensure(r, &layer_tex, &layer_w, &layer_h, w, h)) {
            if (fresh) SDL_SetTextureBlendMode(layer_tex, SDL_BLENDMODE_BLEND);
            SDL_SetTextureScaleMode(layer_tex, scale_mode(smooth));
            SDL_UpdateTexture(layer_tex, nullptr, layer_pixels, w * 4);
        }
        layer_new = false;
    }
    frames_taken.fetch_add(1);
    if (frame_taken) SDL_CondBroadcast(frame_taken);
    unlock();
    return true;
}

// Draws the part (sx, sy, sw, sh) of a tw x th texture, fractions allowed, onto
// dst. A source reaching past the texture is clipped and the destination
// shrunk with it, so a shifted layer shows moved rather than stretched.
static void draw_part(SDL_Renderer *r, SDL_Texture *tex, int tw, int th, SDL_FRect src,
                      SDL_FRect dst) {
    // Also keeps the divisions below from dividing by zero.
    if (src.w <= 0 || src.h <= 0) return;
    float kx = dst.w / src.w, ky = dst.h / src.h;
    // Example: a texture 100 wide, source x -10 and width 100, drawn to x 0 with width 200. kx is
    // 2 and the source is clipped to 0..90, so the destination runs from 20 to 200 and the texture
    // coordinate from 0 to 0.9. The part outside stays empty.
    float x0 = src.x < 0 ? 0 : src.x, y0 = src.y < 0 ? 0 : src.y;
    float x1 = src.x + src.w > tw ? tw : src.x + src.w;
    float y1 = src.y + src.h > th ? th : src.y + src.h;
    if (x1 <= x0 || y1 <= y0) return;
    float dx0 = dst.x + (x0 - src.x) * kx, dy0 = dst.y + (y0 - src.y) * ky;
    float dx1 = dst.x + (x1 - src.x) * kx, dy1 = dst.y + (y1 - src.y) * ky;
    float u0 = x0 / tw, v0 = y0 / th, u1 = x1 / tw, v1 = y1 / th;
    SDL_Color white = {255, 255, 255, 255};
    SDL_Vertex vert[4] = {
        {{dx0, dy0}, white, {u0, v0}},
        {{dx1, dy0}, white, {u1, v0}},
        {{dx1, dy1}, white, {u1, v1}},
        {{dx0, dy1}, white, {u0, v1}},
    };
    static const int idx[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(r, tex, vert, 4, idx, 6);
}

// (ox, oy) is where the frame's top left corner lies on the target and (sx, sy) the target units
// per frame pixel; platform_draw_frame passes 0, 0, 1, 1 because the logical size already does the
// scaling.
void platform_draw_map_bg(SDL_Renderer *r, float ox, float oy, float sx, float sy) {
    const MapPlacement &m = shown_map;
    if (!m.on || !map_tex) return;
    draw_part(r, map_tex, map_tex_w, map_tex_h, {m.src_x, m.src_y, m.src_w, m.src_h},
              {ox + m.x * sx, oy + m.y * sy, m.w * sx, m.h * sy});
}

void platform_draw_map_layer(SDL_Renderer *r, float ox, float oy, float sx, float sy) {
    const FrameShift &s = shown_shift;
    if (!layer_tex || (s.dx == 0 && s.dy == 0) || s.w <= 0 || s.h <= 0) return;
    // The offset moves the source, so the picture goes the other way: dx 3 shows the layer three
    // frame pixels further left, with the last three columns of its place not covered.
    draw_part(r, layer_tex, layer_w, layer_h, {s.dx, s.dy, s.w, s.h},
              {ox + s.x * sx, oy + s.y * sy, s.w * sx, s.h * sy});
}

void platform_draw_frame(SDL_Renderer *r) {
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    if (!texture) return;
    // The map goes down first and appears through the holes punched into the frame above it. The
    // shift layer is drawn over the frame, and only when no map is shown.
    platform_draw_map_bg(r, 0, 0, 1, 1);
    SDL_RenderCopy(r, texture, nullptr, nullptr);
    if (!shown_map.on) platform_draw_map_layer(r, 0, 0, 1, 1);
}

void platform_frame_size(int *w, int *h) {
    if (w) *w = tex_w;
    if (h) *h = tex_h;
}

void platform_draw_stats(SDL_Renderer *r) {
    int ow = 0, oh = 0;
    if (SDL_GetRendererOutputSize(r, &ow, &oh) != 0) return;
    static StatsText t;
    if (!stats_layout(oh, &t)) return;
    // The render scale is the logical presentation's; setting it to the text
    // scale keeps the letterbox offset and gives that many window pixels per
    // text pixel, whatever the frame size.
    float sx, sy;
    SDL_RenderGetScale(r, &sx, &sy);
    SDL_BlendMode blend;
    SDL_GetRenderDrawBlendMode(r, &blend);
    Uint8 cr, cg, cb, ca;
    SDL_GetRenderDrawColor(r, &cr, &cg, &cb, &ca);
    SDL_RenderSetScale(r, (float)t.scale, (float)t.scale);
    SDL_FRect box = {0, 0, (float)t.box_w, (float)t.box_h};
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(r, 0, 0, 0, 192);
    SDL_RenderFillRectF(r, &box);
    static SDL_FRect px[STATS_MAX_PIXELS];
    for (int i = 0; i < t.n; i++) px[i] = {(float)t.px[i][0], (float)t.px[i][1], 1, 1};
    SDL_SetRenderDrawColor(r, 255, 224, 96, 255);
    SDL_RenderFillRectsF(r, px, t.n);
    SDL_RenderSetScale(r, sx, sy);
    SDL_SetRenderDrawBlendMode(r, blend);
    SDL_SetRenderDrawColor(r, cr, cg, cb, ca);
}

// ---- the window and the main loop ----
//
// The main thread owns the window: it turns host events into emulated
// keyboard and mouse input, applies the requests other threads queue, takes
// and draws the newest frame and presents with vertical sync. Live window
// metrics go out through atomics so the guest thread reads them lock-free.

static SDL_Window *window;
static SDL_Renderer *renderer;
// Held buttons as a bit mask: 1 left, 2 right, 4 middle. The whole mask goes out with every mouse
// position and movement.
int mouse_buttons;
static bool captured;
static float rel_rest_x, rel_rest_y;
static float wheel_acc;
static SDL_atomic_t live_out_w, live_out_h, live_disp_w, live_disp_h, live_scale_pct;
int desktop_w, desktop_h;
// Requests, under frame_lock.
static int pending_fullscreen = -1, pending_smooth = -1;

// Gives the PC set 1 make code. Keys that a real keyboard sends with an E0h prefix have 100h
// added: Insert is E0h 52h, so 152h, while keypad 0 is plain 52h. 0 means the key has no code, and
// on_key then drops it.
int platform_pc_scancode(int sc) {
    static const uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                        0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                        0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    static const uint8_t keypad[9] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return letters[sc - SDL_SCANCODE_A];
    // SDL numbers the digit row 1 to 9 and then 0, the order of the PC codes too, so 1 gives 02h
    // and 0 gives 0Bh.
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) return sc - SDL_SCANCODE_1 + 0x02;
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10) return sc - SDL_SCANCODE_F1 + 0x3B;
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return keypad[sc - SDL_SCANCODE_KP_1];
    switch (sc) {
    case SDL_SCANCODE_RETURN: return 0x1C;
    case SDL_SCANCODE_ESCAPE: return 0x01;
    case SDL_SCANCODE_BACKSPACE: return 0x0E;
    case SDL_SCANCODE_TAB: return 0x0F;
    case SDL_SCANCODE_SPACE: return 0x39;
    case SDL_SCANCODE_MINUS: return 0x0C;
    case SDL_SCANCODE_EQUALS: return 0x0D;
    case SDL_SCANCODE_LEFTBRACKET: return 0x1A;
    case SDL_SCANCODE_RIGHTBRACKET: return 0x1B;
    case SDL_SCANCODE_BACKSLASH: return 0x2B;
    case SDL_SCANCODE_SEMICOLON: return 0x27;
    case SDL_SCANCODE_APOSTROPHE: return 0x28;
    case SDL_SCANCODE_GRAVE: return 0x29;
    case SDL_SCANCODE_COMMA: return 0x33;
    case SDL_SCANCODE_PERIOD: return 0x34;
    case SDL_SCANCODE_SLASH: return 0x35;
    case SDL_SCANCODE_CAPSLOCK: return 0x3A;
    case SDL_SCANCODE_F11: return 0x57;
    case SDL_SCANCODE_F12: return 0x58;
    case SDL_SCANCODE_SCROLLLOCK: return 0x46;
    case SDL_SCANCODE_INSERT: return 0x152;
    case SDL_SCANCODE_HOME: return 0x147;
    case SDL_SCANCODE_PAGEUP: return 0x149;
    case SDL_SCANCODE_DELETE: return 0x153;
    case SDL_SCANCODE_END: return 0x14F;
    case SDL_SCANCODE_PAGEDOWN: return 0x151;
    case SDL_SCANCODE_RIGHT: return 0x14D;
    case SDL_SCANCODE_LEFT: return 0x14B;
    case SDL_SCANCODE_DOWN: return 0x150;
    case SDL_SCANCODE_UP: return 0x148;
    case SDL_SCANCODE_NUMLOCKCLEAR: return 0x45;
    case SDL_SCANCODE_KP_DIVIDE: return 0x135;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x37;
    case SDL_SCANCODE_KP_MINUS: return 0x4A;
    case SDL_SCANCODE_KP_PLUS: return 0x4E;
    case SDL_SCANCODE_KP_ENTER: return 0x11C;
    case SDL_SCANCODE_KP_0: return 0x52;
    case SDL_SCANCODE_KP_PERIOD: return 0x53;
    case SDL_SCANCODE_NONUSBACKSLASH: return 0x56;
    case SDL_SCANCODE_LCTRL: return 0x1D;
    case SDL_SCANCODE_LSHIFT: return 0x2A;
    case SDL_SCANCODE_LALT: return 0x38;
    case SDL_SCANCODE_RCTRL: return 0x11D;
    case SDL_SCANCODE_RSHIFT: return 0x36;
    case SDL_SCANCODE_RALT: return 0x138;
    case SDL_SCANCODE_AC_BACK: return 0x01;
    default: return 0;
    }
}

void platform_window_size(int W, int H, int *w, int *h) {
    if (W < 1 || H < 1) {
        *w = 1280;
        *h = 720;
        return;
    }
    // Four fifths of the display height, with the width in the display's proportions: 1920x1080
    // gives 864 and 864 * 1920 / 1080 = 1536. The minimum comes last and may break the
    // proportions: 1024x768 gives 818x614, which becomes 1024x614.
    int h0 = (int)(0.8 * H), w0 = h0 * W / H, w1 = w0, h1 = h0;
    if (w0 > W - 80) {
        w1 = W - 80;
        h1 = H * (W - 80) / W;
    }
    int ww = w1, hh = h1;
    if (h1 > H - 100) {
        ww = (H - 100) * W / H;
        hh = H - 100;
    }
    *w = ww < 1024 ? 1024 : ww;
    *h = hh < 600 ? 600 : hh;
}

int platform_wheel_steps(float *acc, float y) {
    *acc += y;
    // The cast cuts towards zero and the rest stays in *acc with its sign. Three moves of 0.4 give
    // 0, 0 and 1 and leave about 0.2; a move of -1.5 gives -1 and leaves -0.5.
    int n = (int)*acc;
    *acc -= (float)n;
    return n;
}

void platform_output_size(int *w, int *h) {
    if (w) *w = SDL_AtomicGet(&live_out_w);
    if (h) *h = SDL_AtomicGet(&live_out_h);
}

void platform_display_size(int *w, int *h) {
    if (w) *w = SDL_AtomicGet(&live_disp_w);
    if (h) *h = SDL_AtomicGet(&live_disp_h);
}

int platform_display_scale_pct(void) {
    int pct = SDL_AtomicGet(&live_scale_pct);
    // Also covers the time before the first measurement, when the stored value is still 0.
    return pct < 100 ? 100 : pct;
}

static void publish_sizes(int ow, int oh, int dw, int dh) {
    SDL_AtomicSet(&live_out_w, ow);
    SDL_AtomicSet(&live_out_h, oh);
    SDL_AtomicSet(&live_disp_w, dw);
    SDL_AtomicSet(&live_disp_h, dh);
}

void platform_set_fullscreen(int on) {
    // The setting is saved at once on the calling thread, while the window is changed by the main
    // loop, which picks up the pending value. -1 there means no request, and a second call before
    // the pickup replaces the first.
    settings_set("fullscreen", on);
    lock();
    pending_fullscreen = on ? 1 : 0;
    unlock();
}

void platform_set_smooth(int on) {
    settings_set("smooth", on);
    lock();
    pending_smooth = on ? 1 : 0;
    unlock();
}

void platform_pref_dir(char *out, int size) {
    out[0] = 0;
    char *p = SDL_GetPrefPath("", "Kilnbrook2");
    // A path that does not fit is given up entirely, because a cut one would name a different
    // folder. An empty string tells the caller there is none.
    if (p && snprintf(out, size, "%s", p) >= size) out[0] = 0;
    SDL_free(p);
}

void platform_set_icon(SDL_Window *w) {
    // SDL 2 takes one picture and scales it for the other sizes.
    for (int i = 0; i < ICON_IMAGES; i++) {
        int n = icon_sizes[i];
        SDL_Surface *s = SDL_CreateRGBSurfaceWithFormatFrom((void *)icon_images[i], n, n, 32, n * 4,
                                                            SDL_PIXELFORMAT_RGBA32);
        if (s) {
            // SDL keeps its own copy of the icon, so the surface can go at once. The first picture
            // that makes a surface is used and the others are ignored.
            SDL_SetWindowIcon(w, s);
            SDL_FreeSurface(s);
            return;
        }
    }
    rt_log(LOG_INFO, "no window icon: %s", SDL_GetError());
}

static void refresh_metrics(void) {
    int ow = 0, oh = 0, ww = 0, wh = 0;
    if (SDL_GetRendererOutputSize(renderer, &ow, &oh) != 0 || ow < 1 || oh < 1)
        SDL_GetWindowSizeInPixels(window, &ow, &oh);
    // When both queries fail, the last good size stays published rather than a zero.
    if (ow > 0 && oh > 0) {
        SDL_AtomicSet(&live_out_w, ow);
        SDL_AtomicSet(&live_out_h, oh);
    }
    // SDL 2 knows no display scale apart from the pixel density.
    SDL_GetWindowSize(window, &ww, &wh);
    // Output pixels per window unit: an output 2880 wide in a window 1440 wide gives 2, published
    // as 200. SDL reports the desktop size in window units, so the same factor turns it into
    // pixels below.
    float density = ww > 0 && ow > 0 ? (float)ow / ww : 1.0f;
    SDL_AtomicSet(&live_scale_pct, density > 1 ? (int)lroundf(density * 100) : 100);
    int di = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode dm;
    if (SDL_GetDesktopDisplayMode(di < 0 ? 0 : di, &dm) == 0 && dm.w >= 1 && dm.h >= 1) {
        SDL_AtomicSet(&live_disp_w, (int)lroundf(dm.w * density));
        SDL_AtomicSet(&live_disp_h, (int)lroundf(dm.h * density));
    }
}

// Registered as an event watch and not handled in route(), because a mobile system may suspend the
// program before the main loop gets to poll again. SDL calls a watch as the event is added, and
// ignores its result.
static int app_watch(void *, SDL_Event *e) {
    if (e->type == SDL_APP_WILLENTERBACKGROUND) rt_pause(true);
    if (e->type == SDL_APP_DIDENTERFOREGROUND) rt_pause(false);
    return 1;
}

void platform_init(void) {
    platform_slot_init();
    // Without a window SDL's video part is never started. `window` stays null, and platform_run
    // and platform_script_resize recognise the headless mode by that. KLB_DESKTOP, such as
    // "1920x1080", supplies the display size; text of another form counts as 0 by 0.
    if (opt_headless) {
        if (const char *e = getenv("KLB_DESKTOP"))
            if (sscanf(e, "%dx%d", &desktop_w, &desktop_h) != 2) desktop_w = desktop_h = 0;
        publish_sizes(desktop_w, desktop_h, desktop_w, desktop_h);
        SDL_AtomicSet(&live_scale_pct, 100);
        return;
    }
    SDL_SetHint("SDL_APP_NAME", "Kilnbrook II");
    SDL_SetHint("SDL_APP_ID", "kilnbrook2");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) fatal("SDL_Init: %s", SDL_GetError());
    wake_event = SDL_RegisterEvents(1);
    // A command line choice of 0 or 1 wins over the saved setting; a negative value means none was
    // given.
    int fullscreen = opt_fullscreen >= 0 ? opt_fullscreen : settings_get("fullscreen", 0);
    SDL_DisplayMode dm;
    int W = 0, H = 0;
    if (SDL_GetDesktopDisplayMode(0, &dm) == 0 && dm.w >= 1 && dm.h >= 1) {
        W = dm.w;
        H = dm.h;
        desktop_w = W;
        desktop_h = H;
    }
    int w, h;
    platform_window_size(W, H, &w, &h);
    window = SDL_CreateWindow("Die Hollmer II - Kilnbrook II", SDL_WINDOWPOS_CENTERED,
                              SDL_WINDOWPOS_CENTERED, w, h,
                              SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                                  (fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0));
    if (!window) fatal("SDL_CreateWindow: %s", SDL_GetError());
    platform_set_icon(window);
    renderer = SDL_CreateRenderer(window, -1, 0);
    if (!renderer) fatal("SDL_CreateRenderer: %s", SDL_GetError());
    SDL_RenderSetVSync(renderer, 1);
    SDL_ShowCursor(SDL_DISABLE);
    SDL_AddEventWatch(app_watch, nullptr);
    refresh_metrics();
    overlay_init(window, renderer);
}

void platform_script_resize(int w, int h) {
    if (!window) {
        publish_sizes(w, h, w, h);
        rt_log(LOG_INFO, "script: resize %dx%d", w, h);
        return;
    }
    SDL_SetWindowSize(window, w, h);
    refresh_metrics();
}

static void print_screen(void) {
    char path[1400];
    if (!shot_print_path(path, sizeof path, time(nullptr))) return;
    if (opt_headless || !overlay_is_open())
        write_shot(path);
    else
        ui_shot(path);
}

static void on_key(const SDL_KeyboardEvent &k) {
    bool down = k.type == SDL_KEYDOWN;
    bool alt = (k.keysym.mod & KMOD_ALT) != 0;
    int sc = k.keysym.scancode;
    // Alt+O and Alt+Enter are used up here on press and release alike, so the guest does not
    // receive the letter or Enter. Key repeat is ignored, or holding the keys would toggle back
    // and forth.
    if (sc == SDL_SCANCODE_O && alt) {
        if (down && !k.repeat) overlay_toggle();
        return;
    }
    if (sc == SDL_SCANCODE_RETURN && alt) {
        if (down && !k.repeat) {
            int on = !(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN);
            SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
            settings_set("fullscreen", on);
        }
        return;
    }
    if (sc == SDL_SCANCODE_PRINTSCREEN) {
        if (down) print_screen();
        return;
    }
    // Repeated presses are passed on as further presses, as a PC keyboard sends them.
    if (int code = platform_pc_scancode(sc)) input_push_key(code, down);
}

static void on_button(const SDL_MouseButtonEvent &b) {
    int bit = b.button == SDL_BUTTON_LEFT     ? 1
              : b.button == SDL_BUTTON_RIGHT  ? 2
              : b.button == SDL_BUTTON_MIDDLE ? 4
                                              : 0;
    bool down = b.type == SDL_MOUSEBUTTONDOWN;
    if (down)
        mouse_buttons |= bit;
    else
        mouse_buttons &= ~bit;
    // Reported before the capture state changes below. The right press that starts a capture
    // therefore still carries the pointer position, and the release that ends it goes out as a
    // movement of zero.
    if (captured)
        input_push_mouse_rel(0, 0, mouse_buttons);
    else
        input_push_mouse(b.x, b.y, mouse_buttons);
    if (b.button != SDL_BUTTON_RIGHT) return;
    if (down && !captured) {
        rel_rest_x = rel_rest_y = 0;
        // SDL returns 0 on success. If relative mode is refused, the mouse simply goes on
        // reporting positions.
        captured = SDL_SetRelativeMouseMode(SDL_TRUE) == 0;
    } else if (!down && captured) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
        captured = false;
        int gx, gy, wx, wy;
        // The host pointer stood still during the capture while the guest's moved. Placing it
        // where the guest's pointer is keeps the next position report from making that pointer
        // jump.
        if (input_game_pointer(&gx, &gy)) {
            SDL_RenderLogicalToWindow(renderer, (float)gx, (float)gy, &wx, &wy);
            SDL_WarpMouseInWindow(window, wx, wy);
        }
    }
}

// False when the event ends the loop.
static bool route(const SDL_Event &e) {
    switch (e.type) {
    case SDL_QUIT:
        rt_log(LOG_INFO, "window closed");
        return false;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_RESIZED ||
            e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
            e.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED)
            refresh_metrics();
        break;
    case SDL_DISPLAYEVENT:
        refresh_metrics();
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        on_key(e.key);
        break;
    case SDL_MOUSEMOTION:
        if (captured) {
            // The renderer has scaled the motion to frame pixels already.
            float rx = e.motion.xrel + rel_rest_x, ry = e.motion.yrel + rel_rest_y;
            int dx = (int)rx, dy = (int)ry;
            rel_rest_x = rx - dx;
            rel_rest_y = ry - dy;
            if (dx || dy) input_push_mouse_rel(dx, dy, mouse_buttons);
        } else {
            input_push_mouse(e.motion.x, e.motion.y, mouse_buttons);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        on_button(e.button);
        break;
    case SDL_MOUSEWHEEL: {
        // A system with reversed scrolling reports the opposite sign, which is turned back before
        // the fractions of a step are added up.
        float y = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseY : e.wheel.preciseY;
        if (int n = platform_wheel_steps(&wheel_acc, y)) input_push_wheel(n);
        break;
    }
    default:
        break;
    }
    return true;
}

static uint64_t now_us(void) {
    return SDL_GetPerformanceCounter() * 1000000 / SDL_GetPerformanceFrequency();
}

static bool frame_waiting(void) {
    lock();
    bool waiting = frame_new;
    unlock();
    return waiting;
}

// Waits for an event or a submitted frame, at most ms milliseconds.
static void wait_for_change(int ms) {
    // main_waiting is set under the same lock that reads frame_new. A submit thus either comes
    // first and is seen here, or finds the flag and pushes an event; an event pushed before the
    // wait begins stays queued and ends it at once.
    lock();
    bool ready = frame_new;
    main_waiting = !ready;
    unlock();
    // With a null event SDL leaves what it found in the queue, so the polling loop in platform_run
    // still gets it.
    if (!ready) SDL_WaitEventTimeout(nullptr, ms);
    lock();
    main_waiting = false;
    unlock();
}

// A stop signal ends the loop like a closed window, with the shell's status
// for that signal.
static int stopped_by_signal(void) {
    int sig = host_stop_signal();
    if (sig) rt_log(LOG_INFO, "stopped by signal %d (%s)", sig, strsignal(sig));
    // For example SIGTERM, 15, gives 143. 0 means that no signal came and the loop goes on.
    return sig ? 128 + sig : 0;
}

static int run_headless(uint64_t start) {
    // Due at once, so the first picture is written on the first pass.
    uint64_t next_shot = start;
    int shots = 0;
    SDL_Delay(10);
    double t = (now_us() - start) / 1e6;
    if (!run_script(t)) return 0;
    for (;;) {
        if (int status = stopped_by_signal()) return status;
        if (opt_quit_after > 0 && t >= opt_quit_after) return 0;
        uint64_t now = now_us();
        if (opt_shot_ms > 0 && now >= next_shot) {
            char path[1200];
            snprintf(path, sizeof path, "%s/shot_%04d.png", opt_shot_dir ? opt_shot_dir : ".",
                     shots++);
            write_shot(path);
            // Counted from this pass and not from the previous due time, so a slow pass delays the
            // later pictures instead of causing a burst to catch up.
            next_shot = now + (uint64_t)opt_shot_ms * 1000;
        }
        SDL_Delay(10);
        t = (now_us() - start) / 1e6;
        if (!run_script(t)) return 0;
    }
}

int platform_run(void) {
    if (opt_script && !script_load(opt_script)) fatal("cannot open script %s", opt_script);
    uint64_t start = now_us();
    if (!window) return run_headless(start);
    double t = 0;
    if (!run_script(t)) return 0;
    bool presented = false;
    for (;;) {
        if (int status = stopped_by_signal()) return status;
        if (opt_quit_after > 0 && t >= opt_quit_after) return 0;
        SDL_Event e;
        bool routed = false;
        while (SDL_PollEvent(&e)) {
            // The event has done its work by ending the wait. It does not count as routed, because
            // frame_waiting finds the new frame by itself.
            if (e.type == wake_event) continue;
            // Set before the overlay is asked, so that an event the overlay uses up still leads to
            // a redraw.
            routed = true;
            if (overlay_event(&e)) continue;
            if (!route(e)) return 0;
        }
        char title[96];
        bool applied = platform_take_title(title);
        if (applied) SDL_SetWindowTitle(window, title);
        // Copied out and reset in one step, then applied without the lock: switching to full
        // screen can take long, and the guest must be able to submit frames meanwhile.
        lock();
        int fullscreen = pending_fullscreen, smooth = pending_smooth;
        pending_fullscreen = pending_smooth = -1;
        unlock();
        if (fullscreen >= 0) SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        if (smooth >= 0) set_scale_mode(smooth);
        applied |= fullscreen >= 0 || smooth >= 0;
        // Nothing new: the window still shows what was presented last, and
        // presenting it again would only keep the renderer busy (a game
        // waiting on a still screen). Wait for an event or the guest's next
        // frame instead, at most one display period; size changes come as
        // events.
        if (presented && !routed && !applied && !frame_waiting() && !overlay_is_open() && !stats_shown()) {
            // 60 Hz gives 16 ms, the same as the fallback for an unknown rate. The limit also lets
            // the script, the quit time and stop signals be looked at while the picture stands
            // still.
            int hz = platform_display_hz();
            wait_for_change(hz > 0 ? 1000 / hz : 16);
            t = (now_us() - start) / 1e6;
            if (!run_script(t)) return 0;
            continue;
        }
        uint64_t noted = now_us();
        // False when only an event or the overlay caused this pass; the textures of the last frame
        // are then drawn again.
        bool took = platform_take_frame(renderer);
        refresh_metrics();
        int ow, oh;
        platform_output_size(&ow, &oh);
        if (tex_w > 0 && tex_h > 0) {
            // The smaller ratio is the one letterboxing uses: a 320x200 frame in 1280x720 allows 4
            // across but 3.6 down, so 360 is stored.
            double s = fmin((double)ow / tex_w, (double)oh / tex_h);
            platform_set_scale_pct((int)(s * 100));
        }
        SDL_DisplayMode dm;
        int di = SDL_GetWindowDisplayIndex(window);
        platform_set_display_hz(SDL_GetCurrentDisplayMode(di < 0 ? 0 : di, &dm) == 0 ? dm.refresh_rate
                                                                                      : 0);
        presented = true;
        // The time covers taking the frame and reading the metrics, but not the drawing or the
        // wait for vertical sync in the present call.
        stats_present(now_us() - noted, took, platform_display_hz());
        platform_draw_frame(renderer);
        // The overlay gets the events first from now on, so the guest might never hear of a
        // button's release. Ending the capture and reporting no buttons once keeps it from seeing
        // one held down.
        if (overlay_is_open()) {
            if (captured) {
                SDL_SetRelativeMouseMode(SDL_FALSE);
                captured = false;
            }
            if (mouse_buttons) {
                mouse_buttons = 0;
                input_push_mouse_rel(0, 0, 0);
            }
            // A logical size of 0 by 0 switches the scaling off, so the overlay is drawn in real
            // output pixels. The frame's size must come back afterwards, for the statistics, the
            // next frame and the mouse positions.
            SDL_RenderSetLogicalSize(renderer, 0, 0);
            overlay_draw(1);
            if (tex_w > 0) SDL_RenderSetLogicalSize(renderer, tex_w, tex_h);
        }
        platform_draw_stats(renderer);
        SDL_RenderPresent(renderer);
        t = (now_us() - start) / 1e6;
        if (!run_script(t)) return 0;
    }
}
