// The frame slot is a one-frame mailbox: the guest thread converts each
// finished frame to 32-bit colour under the frame lock, punches out the map
// and cuts the shift layer; the main thread takes the newest one, uploads it
// and counts the take. A frame submitted before the previous one was taken
// replaces it.
#include "runtime/platform_sdl.h"

#include <SDL.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "runtime/framestats.h"

// x, y, w and h are the map's rectangle in frame pixels, map_w by map_h is the size of the whole
// map picture, and the src fields are the part of that picture drawn into the rectangle, in map
// pixels with fractions allowed.
struct MapPlacement {
    bool on;
    int32_t x, y, w, h, map_w, map_h;
    float src_x, src_y, src_w, src_h;
};

static SDL_mutex *frame_lock;
static SDL_cond *frame_taken;
// Counts takes rather than submits, so a frame replaced before it was taken never adds to it.
static std::atomic<int> frames_taken{0};
static std::atomic<int> scale_pct{100};
static std::atomic<int> display_hz{0};

// Pending title, under frame_lock.
static char pending_title[96];
static bool title_new;

// Staging, guest thread only.
static MapPlacement next_map;
// Set while next_map_px holds a picture not yet swapped into the slot. When it is clear, a frame
// goes on using the picture already there.
static bool next_map_dirty;
static uint8_t *next_map_mask;
static size_t next_map_mask_cap;
static uint32_t *next_map_px;
static size_t next_map_cap;
static FrameShift next_shift;
static uint8_t *next_mask;
static size_t next_mask_size;

// The slot, under frame_lock.
static int32_t frame_w, frame_h;
static uint32_t *frame_pixels;
static bool frame_new;
static MapPlacement frame_map;
static uint32_t *frame_map_px;
static size_t frame_map_cap;
static int32_t frame_map_w, frame_map_h;
// Raised at the swap and cleared by the take that handles the picture, so a new picture is not
// lost when its frame is replaced before being taken.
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
// The blend mode last set on the frame texture; it needs changing only when the map turns on or
// off.
static bool tex_blend;

// Does nothing until platform_slot_init has made the mutex.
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

FrameSlotView platform_slot_view(void) {
    return {frame_w,      frame_h,     frame_pixels, frame_new,   frame_map.on,
            frame_map_w,  frame_map_h, frame_map_px, frame_shift, layer_pixels};
}

// Grows a buffer by dropping it and allocating anew; capacity 0 on failure.
static bool grow(void **p, size_t *cap, size_t n) {
    if (*cap >= n && *p) return true;
    // The old bytes are dropped, not carried over, so a caller must refill the whole range it
    // asked for.
    free(*p);
    *p = malloc(n);
    *cap = *p ? n : 0;
    return *p != nullptr;
}

// ---- guest thread ----

uint32_t *platform_map_begin(int32_t w, int32_t h) {
    if (w < 1 || h < 1) return nullptr;
    size_t n = (size_t)w * (size_t)h;
    // Capacity is in pixels, hence the factor 4 in the allocation. The guest thread fills this
    // buffer without the lock, because the main thread sees it only after punch_map has swapped it
    // into the slot.
    if (next_map_cap < n) {
        free(next_map_px);
        next_map_px = (uint32_t *)malloc(n * 4);
        next_map_cap = next_map_px ? n : 0;
    }
    return next_map_px;
}

// Stages the map for the next submits; it stays in force until the next call. The mask is copied,
// so the caller may reuse its own.
void platform_frame_map(const FrameMap *m) {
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
    // A null map, a missing mask, an empty size or a failed allocation turns the map off for the
    // following frames.
    next_map = {};
    next_map_dirty = false;
}

// Stages the shift in the same way: it applies to each later submit until another call replaces
// it. An empty size or no mask clears it.
void platform_frame_shift(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *mask,
                          float dx, float dy) {
    size_t n = (size_t)(w > 0 ? w : 0) * (size_t)(h > 0 ? h : 0);
    if (mask && n && grow((void **)&next_mask, &next_mask_size, n)) {
        memcpy(next_mask, mask, n);
        next_shift = {(float)x, (float)y, (float)w, (float)h, dx, dy};
        return;
    }
    next_shift = {};
}

// Called with the lock held, once the frame is converted. Pixels whose mask byte is nonzero become
// 0, which has alpha 0 in ARGB8888, so the map drawn underneath shows through them.
static void punch_map(void) {
    const MapPlacement &m = next_map;
    // The 64-bit sums keep x + w and y + h from overflowing. Leaving here keeps the map off for
    // this frame and a new picture staged for a later one.
    if (!m.on || !next_map_mask || m.x < 0 || m.y < 0 || (int64_t)m.x + m.w > frame_w ||
        (int64_t)m.y + m.h > frame_h)
        return;
    if (next_map_dirty && next_map_px) {
        // Swapped, not copied: the guest fills one buffer while the main
        // thread may upload the other.
        uint32_t *p = next_map_px;
        // Each capacity travels with its buffer, so the next platform_map_begin knows whether the
        // one it got back is large enough.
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
    // The placement must describe the picture now in the slot, or the source rectangle would refer
    // to another size.
    if (!frame_map_px || frame_map_w != m.map_w || frame_map_h != m.map_h) return;
    for (int32_t r = 0; r < m.h; r++) {
        // In a frame 640 wide, a map at x 10, y 2 has its first row start at index 2 * 640 + 10 =
        // 1290.
        uint32_t *px = frame_pixels + (size_t)(m.y + r) * frame_w + m.x;
        const uint8_t *mk = next_map_mask + (size_t)r * m.w;
        for (int32_t c = 0; c < m.w; c++) px[c] = mk[c] ? 0 : px[c];
    }
    // Set last, so the map counts as on only when its holes have been punched.
    frame_map = m;
}

// Copies the masked pixels of the converted frame into a layer of their own, transparent
// elsewhere. The frame keeps its pixels. It runs after punch_map, so pixels punched there are
// already 0 here.
static void cut_shift(void) {
    FrameShift &s = frame_shift;
    if (s.dx == 0 && s.dy == 0) return;
    int32_t x = (int32_t)s.x, y = (int32_t)s.y, w = (int32_t)s.w, h = (int32_t)s.h;
    if (w <= 0 || h <= 0) return;
    if (x < 0 || y < 0 || (int64_t)x + w > frame_w || (int64_t)y + h > frame_h) {
        video_log(LOG_DEBUG, "map shift %dx%d at %d,%d left out, the picture is %dx%d", w, h, x,
                  y, frame_w, frame_h);
        // Only the slot's copy is cleared; the staged shift remains and is tried again with the
        // next frame.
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
        // The mask has one byte per layer pixel and no row padding, since it was staged with the
        // same width and height.
        const uint8_t *mk = next_mask + (size_t)r * w;
        uint32_t *o = layer_pixels + (size_t)r * w;
        for (int32_t c = 0; c < w; c++) o[c] = mk[c] ? px[c] : 0;
    }
    layer_new = true;
}

// Source bytes are palette indices, and pitch is the distance in bytes between rows, which may be
// larger than w. The whole conversion happens under the lock, so the main thread cannot take a
// half-written frame.
void platform_submit_frame(const uint8_t *src, int32_t w, int32_t h, int32_t pitch,
                           const uint32_t palette[256]) {
    if (w < 1 || h < 1) return;
    lock();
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
    for (int32_t y = 0; y < h; y++) {
        const uint8_t *s = src + (size_t)y * pitch;
        uint32_t *d = frame_pixels + (size_t)y * w;
        for (int32_t x = 0; x < w; x++) d[x] = palette[s[x]];
    }
    // Cleared first because punch_map may return early, and the previous frame's placement must
    // not remain.
    frame_map = {};
    punch_map();
    frame_new = true;
    frame_shift = next_shift;
    cut_shift();
    unlock();
}

int platform_frames_taken(void) { return frames_taken.load(); }

// count is a value read earlier from platform_frames_taken. The result comes from the counter and
// not from the wait, so a timeout or a stray wake-up without a take gives false.
bool platform_wait_taken(int32_t count, int32_t ms) {
    if (!frame_lock) return true;
    SDL_LockMutex(frame_lock);
    // platform_take_frame counts while holding this lock, so a take cannot slip in between the
    // test and the wait.
    if (frames_taken.load() == count) SDL_CondWaitTimeout(frame_taken, frame_lock, (Uint32)ms);
    bool moved = frames_taken.load() != count;
    SDL_UnlockMutex(frame_lock);
    return moved;
}

// Relaxed order is enough for these values: each stands alone and guards no other data.
bool platform_shift_useful(void) { return scale_pct.load(std::memory_order_relaxed) >= 150; }
int platform_display_hz(void) { return display_hz.load(std::memory_order_relaxed); }
void platform_set_scale_pct(int pct) { scale_pct.store(pct, std::memory_order_relaxed); }
void platform_set_display_hz(int hz) { display_hz.store(hz, std::memory_order_relaxed); }

void platform_set_title(const char *text) {
    lock();
    // Text beyond 95 bytes is cut, and a newer title replaces one not yet taken.
    snprintf(pending_title, sizeof pending_title, "%s", text);
    title_new = true;
    unlock();
}

bool platform_take_title(char out[96]) {
    lock();
    bool had = title_new;
    // out is left untouched when no title is waiting.
    if (had) memcpy(out, pending_title, sizeof pending_title);
    title_new = false;
    unlock();
    return had;
}

// ---- main thread ----

static SDL_ScaleMode scale_mode(int smooth) {
    return smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
}

static void set_scale_mode(int smooth) {
    SDL_ScaleMode mode = scale_mode(smooth);
    if (texture) SDL_SetTextureScaleMode(texture, mode);
    if (map_tex) SDL_SetTextureScaleMode(map_tex, mode);
}

// Keeps the texture while the size matches. A new one starts with SDL's default state, so callers
// must set blend and scale mode again. After a failure the pointer is null and the size 0, and the
// next call tries again.
static SDL_Texture *ensure(SDL_Renderer *r, SDL_Texture **tex, int *tw, int *th, int w, int h) {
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
            // From here on SDL scales and letterboxes drawing in frame coordinates to the window.
            SDL_RenderSetLogicalSize(r, frame_w, frame_h);
        }
    }
    if (texture) {
        // Blending is on only for frames with punched holes; otherwise the copy is opaque whatever
        // alpha the palette holds.
        if (frame_map.on != tex_blend) {
            tex_blend = frame_map.on;
            SDL_SetTextureBlendMode(texture, tex_blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
        }
        // The pitch is in bytes, four per pixel. The upload stays under the lock because the guest
        // thread writes the same buffer in its next submit.
        SDL_UpdateTexture(texture, nullptr, frame_pixels, frame_w * 4);
    }
    frame_new = false;
    shown_map = frame_map;
    // A picture that arrives while the taken frame has the map off stays marked new until a frame
    // shows it.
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
    // The count goes up even when no texture could be made, so a waiting guest thread can go on.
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
    if (src.w <= 0 || src.h <= 0) return;
    // Destination units per source pixel, taken before clipping so that the scale stays the same.
    // With a source x of 4 and width 100 on a texture 100 wide, and a destination from 0 to 100,
    // the source ends at 100 and the destination at 96.
    float kx = dst.w / src.w, ky = dst.h / src.h;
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
    // Two triangles that share the diagonal from the top left to the bottom right corner.
    static const int idx[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(r, tex, vert, 4, idx, 6);
}

// ox and oy are where the frame's top left corner lies in the target, sx and sy the size of a
// frame pixel there. Uses only shown state, so no lock is needed.
void platform_draw_map_bg(SDL_Renderer *r, float ox, float oy, float sx, float sy) {
    const MapPlacement &m = shown_map;
    if (!m.on || !map_tex) return;
    draw_part(r, map_tex, map_tex_w, map_tex_h, {m.src_x, m.src_y, m.src_w, m.src_h},
              {ox + m.x * sx, oy + m.y * sy, m.w * sx, m.h * sy});
}

void platform_draw_map_layer(SDL_Renderer *r, float ox, float oy, float sx, float sy) {
    const FrameShift &s = shown_shift;
    if (!layer_tex || (s.dx == 0 && s.dy == 0) || s.w <= 0 || s.h <= 0) return;
    // Reading from dx, dy moves the picture the opposite way: a dx of 4 shows the layer 4 frame
    // pixels further left, with the clipped strip left undrawn.
    draw_part(r, layer_tex, layer_w, layer_h, {s.dx, s.dy, s.w, s.h},
              {ox + s.x * sx, oy + s.y * sy, s.w * sx, s.h * sy});
}

void platform_draw_frame(SDL_Renderer *r) {
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    if (!texture) return;
    // The map must be drawn before the frame, whose transparent pixels let it through.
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
    // Scale, blend mode and colour are saved here and put back at the end, so the caller's other
    // drawing is not affected.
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
    // Each text pixel is a 1 by 1 rectangle that the render scale enlarges: at a scale of 2 it
    // covers 2 by 2 output pixels.
    for (int i = 0; i < t.n; i++) px[i] = {(float)t.px[i][0], (float)t.px[i][1], 1, 1};
    SDL_SetRenderDrawColor(r, 255, 224, 96, 255);
    SDL_RenderFillRectsF(r, px, t.n);
    SDL_RenderSetScale(r, sx, sy);
    SDL_SetRenderDrawBlendMode(r, blend);
    SDL_SetRenderDrawColor(r, cr, cg, cb, ca);
}
