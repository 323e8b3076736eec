// The game draws 8-bit pictures into the bank window or the linear shadow and
// never says when a picture is finished: a bank wrap (or the patch code's
// explicit mark) completes a frame, which goes to the frame slot with its
// palette and is then paced to the display. Guest thread only, except for the
// screen size, which other threads read through atomics.
#include "devices/video.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "cpu.h"
#include "devices/framestats.h"
#include "frontend/overlay.h"
#include "runtime/host_posix.h"
#include "devices/platform_sdl.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

// The function entries and irq_pending may be null: their users test them and fall back or skip.
// mem is used untested by g().
VideoHost video_host = {(uint8_t *)GUEST_BASE, host_time_us, host_sleep_us, mem_commit,
                        regs_lin, &rt_irq_pending, rt_service_irq, settings_get, rt_log};
// Apart from panel_tile, these entries are called without a null test, so a replacement table has
// to fill them.
VideoOut video_out = {platform_frames_taken, platform_map_begin, platform_frame_map,
                      platform_frame_shift,  platform_shift_useful, platform_submit_frame,
                      platform_wait_taken,   platform_display_hz,   platform_set_title,
                      stats_game_frame,      stats_headless_tick,   overlay_set_panel_tile};

int video_dynamic_default = 1;

static VideoDevice v;
static std::atomic<int32_t> shown_w{640}, shown_h{480};
static void (*custom_mode_cb)(HleRegs *r);
static VbeMode vbe_modes[5] = {
    {0x100, 640, 400, 8}, {0x101, 640, 480, 8}, {0x103, 800, 600, 8},
    {0x105, 1024, 768, 8}, {0x107, 1280, 1024, 8},
};

// Buffers of the map and shift hand-offs, grown only.
struct Grown {
    uint8_t *p;
    size_t cap;
};
static Grown map_cache, map_mask, shift_mask, shift_prev;
// When the fallback tick can next present, for the frame thread's sleep.
static std::atomic<uint64_t> tick_due{0};
// The picture the fallback tick presented last, while the window shows it.
static Grown tick_copy;
// True while tick_copy, tick_pal and the tick sizes describe the picture last submitted; a
// completed frame clears it.
static bool tick_shown;
static uint32_t tick_pal[256];
static int32_t tick_w, tick_h;
static bool tick_map;
// Size and palette generation of the picture in map_cache. They count only while v.map_cache_valid
// is set.
static int32_t last_mw, last_mh;
static uint32_t last_pal_gen;
static float last_dx, last_dy;
static int32_t last_w, last_h;
static bool last_ok;

static void publish_tick_due(void) {
    // Both waits must be over, so the later one counts: last_present 1000000 and last_banked_frame
    // 950000 give 1016000 and 1050000, hence 1050000. These are the limits video_frame_tick tests,
    // and both have to change together.
    uint64_t a = v.last_present + 16000, b = v.last_banked_frame + 100000;
    tick_due.store(a > b ? a : b, std::memory_order_relaxed);
}

// ---- host seams ----

uint64_t video_now(void) {
    if (video_host.now_us) return video_host.now_us();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void sleep_us(uint64_t us) {
    if (video_host.sleep_us) {
        video_host.sleep_us(us);
        return;
    }
    struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000};
    nanosleep(&ts, nullptr);
}

void video_log(int level, const char *fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not read as a format again.
    // Text beyond 511 characters is cut.
    if (video_host.log) video_host.log(level, "%s", msg);
}

int video_setting(const char *key, int def) {
    return video_host.setting ? video_host.setting(key, def) : def;
}

static uint8_t *g(uint32_t addr) { return video_host.mem + addr; }

static uint32_t lin(HleRegs *r, uint32_t seg, uint32_t off) {
    if (video_host.lin) return video_host.lin(r, seg, off);
    return r->real_mode ? seg * 16 + (off & 0xFFFF) : off;
}

static void set_ax(HleRegs *r, uint32_t ax) { hle_set16(&r->eax, ax); }

static void put16(uint8_t *p, uint32_t x) {
    p[0] = (uint8_t)x;
    p[1] = (uint8_t)(x >> 8);
}
static void put32(uint8_t *p, uint32_t x) {
    put16(p, x);
    put16(p + 2, x >> 16);
}

// Growing frees the old block first, so the contents are lost and callers must drop what they
// cached there. On failure the capacity is 0 and the next call tries again.
static bool grow(Grown *b, size_t n) {
    if (b->cap >= n) return b->p != nullptr;
    free(b->p);
    b->p = (uint8_t *)malloc(n);
    b->cap = b->p ? n : 0;
    return b->p != nullptr;
}

// ---- palette ----

static void dac_commit(int i) {
    uint32_t c = 0xFF000000u;
    for (int k = 0; k < 3; k++) {
        uint32_t c6 = v.dac[i][k];
        // Six bits become eight by repeating the top two at the bottom, so the full range is
        // reached: 63 gives 255, 32 gives 130, 0 stays 0. Red lands in bits 16 to 23, blue in the
        // lowest byte.
        c |= ((c6 << 2) | (c6 >> 4)) << (16 - 8 * k);
    }
    // The generation moves on a real change only. A game that rewrites the same palette for every
    // frame then doesn't force hand_on_map to convert the map again.
    if (v.pal32[i] != c) {
        v.pal32[i] = c;
        v.pal_gen++;
    }
}

static void dac_set(int i, uint8_t r, uint8_t gr, uint8_t b) {
    v.dac[i][0] = r & 0x3F;
    v.dac[i][1] = gr & 0x3F;
    v.dac[i][2] = b & 0x3F;
    dac_commit(i);
}

// ---- state ----

const VideoDevice *video_device(void) { return &v; }

int32_t video_width(void) { return shown_w.load(std::memory_order_relaxed); }
int32_t video_height(void) { return shown_h.load(std::memory_order_relaxed); }

// Text modes publish 640x480 instead of their 80x25 cells, so touch positions still scale to
// pixels. The two stores are separate: a reader on another thread may briefly pair the new width
// with the old height.
static void publish_size(void) {
    shown_w.store(v.graphics ? v.scr_w : 640, std::memory_order_relaxed);
    shown_h.store(v.graphics ? v.scr_h : 480, std::memory_order_relaxed);
}

void video_set_custom_mode_cb(void (*cb)(HleRegs *r)) { custom_mode_cb = cb; }

// The custom size comes from the command line or patch code: a size that is
// empty, does not fit the 16-bit block fields or whose picture would not fit
// the shadow is refused like an unknown mode.
const VbeMode *vbe_find(int32_t mode) {
    for (VbeMode &m : vbe_modes) {
        if (m.mode != mode) continue;
        // The entry is refilled on every lookup, so a custom size changed since the last one takes
        // effect here. The product is formed in 64 bits and can't overflow before the comparison.
        if (mode == 0x107) {
            int64_t w = video_custom_w, h = video_custom_h;
            if (w < 1 || h < 1 || w > 0xFFFF || h > 0xFFFF || w * h > VIDEO_SHADOW_SIZE)
                return nullptr;
            m.width = (int32_t)w;
            m.height = (int32_t)h;
        }
        return &m;
    }
    return nullptr;
}

void video_init(void) {
    if (video_host.commit) video_host.commit(VIDEO_SHADOW, VIDEO_SHADOW_SIZE);
    memset(&v, 0, sizeof v);
    v.cur_mode = 3;
    v.scr_w = 80;
    v.scr_h = 25;
    v.pal_gen = 1;
    for (int i = 0; i < 256; i++) {
        // Until the game loads a palette the colours are a grey ramp, in the DAC's six bits and in
        // the matching 32-bit form: entry 128 holds 32 and shows as 130.
        v.dac[i][0] = v.dac[i][1] = v.dac[i][2] = (uint8_t)(i >> 2);
        uint32_t c6 = (uint32_t)i >> 2, c8 = (c6 << 2) | (c6 >> 4);
        v.pal32[i] = 0xFF000000u | c8 << 16 | c8 << 8 | c8;
    }
    // A starting guess of 4 ms for the moving average, low enough that pacing begins with one
    // display period.
    v.frame_cost = 4000;
    v.pace.paced = true;
    v.pace.periods = 1;
    last_ok = false;
    last_mw = last_mh = 0;
    last_pal_gen = 0;
    tick_shown = false;
    publish_tick_due();
    publish_size();

    static const struct {
        uint32_t off;
        const char *text;
    } texts[] = {{0x00, "Kilnbrook II VBE"}, {0x20, "Kilnbrook II"},
                 {0x40, "native framebuffer"}, {0x60, "1.0"}};
    // The texts lie where the far pointers of vbe_info lead: C000:0020 is linear 0xC0020. The
    // offsets here and there must agree.
    for (auto &t : texts) memcpy(g(0xC0000 + t.off), t.text, strlen(t.text) + 1);
    // The mode list, at the address vbe_info reports, ends with 0xFFFF. It names the same modes as
    // vbe_modes, so an added mode needs both.
    static const uint16_t list[] = {0x100, 0x101, 0x103, 0x105, 0x107, 0xFFFF};
    for (int i = 0; i < 6; i++) put16(g(0xC0080 + 2 * i), list[i]);
    *g(0x449) = 3;
    put16(g(0x44A), 80);
}

// The low nine bits of mode_word are the mode and bit 14 asks for the linear framebuffer. A VESA
// mode that vbe_find refuses would end in the text branch, which is why vbe() looks it up before
// calling.
void set_mode(uint32_t mode_word, bool clear) {
    v.cur_mode = (uint16_t)(mode_word & 0x1FF);
    v.lfb_mode = (mode_word >> 14) & 1;
    v.bank = 0;
    v.display_start = 0;
    const VbeMode *m = v.cur_mode >= 0x100 ? vbe_find(v.cur_mode) : nullptr;
    if (v.cur_mode == 0x13) {
        v.graphics = true;
        v.scr_w = 320;
        v.scr_h = 200;
        v.scr_pitch = 320;
    } else if (m) {
        v.graphics = true;
        v.scr_w = m->width;
        v.scr_h = m->height;
        v.scr_pitch = m->width;
    } else {
        v.graphics = false;
        v.scr_w = 80;
        v.scr_h = 25;
        v.scr_pitch = 160;
    }
    publish_size();
    // The window is a copy of one shadow bank, so both are cleared. Old pixels left in the window
    // would return to the shadow with the next flush.
    if (clear) {
        memset(g(VIDEO_SHADOW), 0, VIDEO_SHADOW_SIZE);
        memset(g(VIDEO_WINDOW), 0, 0x10000);
    }
    *g(0x449) = (uint8_t)(v.cur_mode < 0x100 ? v.cur_mode : 0x13);
    // A map request and its cached picture belong to the old screen layout and don't outlive a
    // mode change.
    v.map_layer.pixels = 0;
    v.map_cache_valid = false;
    video_out.frame_map(nullptr);
    video_log(LOG_INFO, "video mode %#x: %dx%d%s%s", v.cur_mode, v.scr_w, v.scr_h,
              v.graphics ? "" : " (text)", v.lfb_mode ? " linear" : "");
    char title[96];
    snprintf(title, sizeof title, "Die Hollmer II (%dx%d) - Kilnbrook II", v.scr_w, v.scr_h);
    video_out.set_title(title);
}

static void flush_window(void) {
    // Writes to the window reach the shadow only through this copy, so it has to run before the
    // bank changes or the shadow is read as a picture. A bank beyond the shadow has nowhere to go
    // and is dropped.
    if (v.bank < VIDEO_SHADOW_BANKS)
        memcpy(g(VIDEO_SHADOW + v.bank * 0x10000), g(VIDEO_WINDOW), 0x10000);
}

void bank_switch(uint32_t n) {
    // Selecting the current bank again is no wrap: a game that sets bank 0 twice completes one
    // frame, not two.
    if (n == v.bank) return;
    // The flush needs the old v.bank, so it comes before the assignment below; otherwise the old
    // pixels would land in the new bank.
    flush_window();
    if (n < VIDEO_SHADOW_BANKS) memcpy(g(VIDEO_WINDOW), g(VIDEO_SHADOW + n * 0x10000), 0x10000);
    v.bank = n;
    // Returning to bank 0 counts as the wrap. A 640x480 picture has 307200 bytes and spans banks 0
    // to 4, so the step from 4 back to 0 ends the frame.
    if (n != 0) return;
    // An explicit end-of-frame mark takes over from the wrap rule for 250 ms.
    if (v.graphics && v.cur_mode != 0x13 &&
        (v.last_marked_frame == 0 || video_now() - v.last_marked_frame > 249999))
        banked_frame_done();
}

void video_vbe_window_fn(void) {
    // BH 0 sets the bank from DX; other values return the current bank in DX and keep the upper
    // half of EDX.
    if (((EBX >> 8) & 0xFF) == 0)
        bank_switch(EDX & 0xFFFF);
    else
        EDX = (EDX & 0xFFFF0000u) | (v.bank & 0xFFFF);
}

// ---- INT 10h ----

static void vbe_info(HleRegs *r) {
    uint8_t *b = g(lin(r, r->es, r->edi));
    // The caller's signature has to be read before the block is cleared. Only a caller that wrote
    // VBE2 gets 512 bytes cleared; for others the block is 256 bytes, and more would overwrite
    // their memory.
    bool v2 = memcmp(b, "VBE2", 4) == 0;
    memset(b, 0, v2 ? 512 : 256);
    memcpy(b, "VESA", 4);
    put16(b + 0x04, 0x0200);
    put32(b + 0x06, 0xC0000000u);
    put32(b + 0x0E, 0xC0000080u);
    put16(b + 0x12, 512);
    put16(b + 0x14, 0x0100);
    put32(b + 0x16, 0xC0000020u);
    put32(b + 0x1A, 0xC0000040u);
    put32(b + 0x1E, 0xC0000060u);
    set_ax(r, 0x004F);
}

static void vbe_mode_info(HleRegs *r) {
    int32_t mode = (int32_t)(r->ecx & 0x1FF);
    // The callback runs before the lookup, so a custom size it sets is the one checked and
    // reported.
    if (mode == 0x107 && custom_mode_cb) custom_mode_cb(r);
    const VbeMode *m = vbe_find(mode);
    if (!m) {
        set_ax(r, 0x014F);
        return;
    }
    uint8_t *b = g(lin(r, r->es, r->edi));
    memset(b, 0, 256);
    put16(b + 0x00, 0x009B);
    b[0x02] = 7;
    // Granularity and window size are both 64 KB, so bank n starts at n x 65536, as flush_window
    // and bank_switch compute it.
    put16(b + 0x04, 64);
    put16(b + 0x06, 64);
    put16(b + 0x08, 0xA000);
    put32(b + 0x0C, 0xC0000F00u);
    put16(b + 0x10, (uint32_t)m->width);
    put16(b + 0x12, (uint32_t)m->width);
    put16(b + 0x14, (uint32_t)m->height);
    b[0x16] = 8;
    b[0x17] = 16;
    b[0x18] = 1;
    b[0x19] = (uint8_t)m->bits_per_pixel;
    b[0x1A] = 1;
    b[0x1B] = 4;
    b[0x1D] = (uint8_t)(VIDEO_SHADOW_SIZE / ((uint32_t)m->width * (uint32_t)m->height) - 1);
    b[0x1E] = 1;
    // The linear framebuffer is the shadow itself, so drawing in a linear mode needs no window
    // copy.
    put32(b + 0x28, VIDEO_SHADOW);
    set_ax(r, 0x004F);
}

static void vbe(HleRegs *r) {
    uint32_t ax = r->eax & 0xFFFF, bx = r->ebx & 0xFFFF, cx = r->ecx & 0xFFFF,
             dx = r->edx & 0xFFFF;
    video_log(LOG_DEBUG, "VBE %04x bx=%04x cx=%04x dx=%04x", ax, bx, cx, dx);
    // After video_init and before the first mode set the pitch is 0; at least 1 keeps the
    // divisions of functions 06 and 07 defined.
    uint32_t pitch = v.scr_pitch > 1 ? (uint32_t)v.scr_pitch : 1;
    switch (ax & 0xFF) {
    case 0x00:
        vbe_info(r);
        return;
    case 0x01:
        vbe_mode_info(r);
        return;
    case 0x02: {
        uint32_t mode = bx & 0x1FF;
        // Refusing here leaves the current mode untouched, since set_mode changes state from its
        // first line on.
        if (mode >= 0x100 && !vbe_find((int32_t)mode)) {
            set_ax(r, 0x014F);
            return;
        }
        // Bit 15 of the mode word asks to keep the display memory.
        set_mode(bx, !(bx & 0x8000));
        set_ax(r, 0x004F);
        return;
    }
    case 0x03:
        hle_set16(&r->ebx, v.cur_mode | (v.lfb_mode ? 0x4000 : 0));
        set_ax(r, 0x004F);
        return;
    case 0x05:
        if (((bx >> 8) & 0xFF) == 0)
            bank_switch(dx);
        else
            hle_set16(&r->edx, v.bank);
        set_ax(r, 0x004F);
        return;
    case 0x06:
        hle_set16(&r->ebx, (uint32_t)v.scr_pitch);
        hle_set16(&r->ecx, (uint32_t)v.scr_w);
        hle_set16(&r->edx, VIDEO_SHADOW_SIZE / pitch);
        set_ax(r, 0x004F);
        return;
    case 0x07: {
        uint32_t bl = bx & 0xFF;
        if (bl == 0x00 || bl == 0x80) {
            // The shown picture must lie inside the shadow, or every later
            // frame would read past it.
            uint64_t start = (uint64_t)dx * (uint32_t)v.scr_pitch + cx;
            uint64_t size = (uint64_t)(uint32_t)v.scr_pitch * (uint32_t)v.scr_h;
            // The sum covers the whole picture from its first byte, in 64 bits so that it can't
            // wrap. At 640x480, dx 480 and cx 0 give start 307200, and the end at 614400 must
            // still fit.
            if (start + size > VIDEO_SHADOW_SIZE) {
                set_ax(r, 0x014F);
                return;
            }
            v.display_start = (uint32_t)start;
        } else {
            hle_set16(&r->ecx, v.display_start % pitch);
            hle_set16(&r->edx, v.display_start / pitch);
        }
        set_ax(r, 0x004F);
        return;
    }
    case 0x08:
        // The reply is six bits per colour whatever width was asked for, matching the six bits
        // that dac_set keeps.
        hle_set16(&r->ebx, 0x0600);
        set_ax(r, 0x004F);
        return;
    case 0x09: {
        uint8_t *p = g(lin(r, r->es, r->edi));
        bool read = (bx & 0xFF) == 0x01;
        for (uint32_t k = 0; k < cx; k++, p += 4) {
            // Entry numbers wrap at 256, so a start and count that run past the end continue at
            // entry 0. The table's order is blue, green, red, pad, the reverse of v.dac.
            int i = (int)((dx + k) & 0xFF);
            if (read) {
                p[0] = v.dac[i][2];
                p[1] = v.dac[i][1];
                p[2] = v.dac[i][0];
                p[3] = 0;
            } else {
                dac_set(i, p[2], p[1], p[0]);
            }
        }
        set_ax(r, 0x004F);
        return;
    }
    default:
        video_log(LOG_DEBUG, "VBE function %04x not supported", ax);
        set_ax(r, 0x014F);
        return;
    }
}

void video_int10(HleRegs *r) {
    uint32_t ah = (r->eax >> 8) & 0xFF, al = r->eax & 0xFF;
    uint32_t bx = r->ebx & 0xFFFF, cx = r->ecx & 0xFFFF;
    switch (ah) {
    case 0x00:
        set_mode(al & 0x7F, !(al & 0x80));
        return;
    case 0x0F:
        // AH reports 80 columns. VESA modes don't fit in AL and are reported as 0x13, the value
        // set_mode also stores at 0x449.
        set_ax(r, 0x5000 | (v.cur_mode < 0x100 ? v.cur_mode : 0x13));
        r->ebx &= 0xFFFF00FFu;
        return;
    case 0x10: {
        uint8_t *p;
        switch (al) {
        case 0x10:
            dac_set(bx & 0xFF, (uint8_t)(r->edx >> 8), (uint8_t)(r->ecx >> 8), (uint8_t)r->ecx);
            return;
        case 0x12:
            p = g(lin(r, r->es, r->edx));
            for (uint32_t k = 0; k < cx; k++, p += 3) dac_set((int)((bx + k) & 0xFF), p[0], p[1], p[2]);
            return;
        case 0x15: {
            int i = bx & 0xFF;
            hle_set16(&r->edx, (uint32_t)v.dac[i][0] << 8);
            hle_set16(&r->ecx, (uint32_t)v.dac[i][1] << 8 | v.dac[i][2]);
            return;
        }
        case 0x17:
            p = g(lin(r, r->es, r->edx));
            for (uint32_t k = 0; k < cx; k++, p += 3) memcpy(p, v.dac[(bx + k) & 0xFF], 3);
            return;
        default:
            return;
        }
    }
    case 0x4F:
        vbe(r);
        return;
    default:
        video_log(LOG_DEBUG, "int 10h ah=%02x ignored", ah);
        return;
    }
}

// ---- ports ----

uint8_t video_port_in(uint16_t port) {
    switch (port) {
    case 0x3BA:
    case 0x3DA: {
        // The retrace is derived from the clock: about 70 Hz in mode 0x13, 60 Hz otherwise. The
        // first 1200 us of a period return 9, vertical retrace with the display off; after that
        // bit 0 flips every 32 us, so loops waiting for either edge come to an end.
        uint64_t t = video_now(), period = v.cur_mode == 0x13 ? 14286 : 16667;
        return t % period < 1200 ? 9 : (uint8_t)((t >> 5) & 1);
    }
    case 0x3C8:
        return v.dac_write_idx;
    case 0x3C9: {
        uint8_t c = v.dac[v.dac_read_idx][v.dac_read_comp];
        if (++v.dac_read_comp == 3) {
            v.dac_read_comp = 0;
            v.dac_read_idx++;
        }
        return c;
    }
    case 0x3CC:
        return 0xE3;
    default:
        return 0;
    }
}

void video_port_out(uint16_t port, uint8_t value) {
    switch (port) {
    case 0x3C7:
        v.dac_read_idx = value;
        v.dac_read_comp = 0;
        return;
    case 0x3C8:
        v.dac_write_idx = value;
        v.dac_comp = 0;
        return;
    case 0x3C9:
        v.dac[v.dac_write_idx][v.dac_comp] = value & 0x3F;
        // The colour is committed with its third component, so pal32 doesn't take on a
        // half-written colour. Writing port 0x3C8 restarts the count.
        if (++v.dac_comp == 3) {
            dac_commit(v.dac_write_idx);
            v.dac_comp = 0;
            v.dac_write_idx++;
        }
        return;
    default:
        return;
    }
}

// ---- frame completion ----

void video_frame_map(const MapLayer *m) {
    // The request is copied but its pixels are read when the frame completes. It stands for later
    // frames until replaced; an empty or null one withdraws it.
    if (m && m->pixels && m->w >= 1 && m->h >= 1 && m->map_w >= 1 && m->map_h >= 1)
        v.map_layer = *m;
    else
        v.map_layer.pixels = 0;
}

void video_frame_shift(int32_t x, int32_t y, int32_t w, int32_t h, float dx, float dy,
                       uint32_t src, int32_t src_pitch) {
    // Source pixels are read at frame completion, and banked_frame_done then zeroes dx and dy, so
    // a request serves one frame.
    v.shift = {x, y, w, h, dx, dy, src, src_pitch};
}

void video_frame_end(void) {
    if (!v.graphics || v.cur_mode == 0x13 || v.lfb_mode) return;
    // Recording the mark first makes bank_switch ignore wraps for the next 250 ms; otherwise the
    // same picture would complete twice.
    v.last_marked_frame = video_now();
    flush_window();
    banked_frame_done();
}

void video_set_panel_tile(uint32_t src, int32_t w, int32_t h) {
    if (src == 0 || w < 1 || h < 1 || w > 256 || h > 256) return;
    uint32_t *px = (uint32_t *)malloc((size_t)w * (size_t)h * 4);
    if (!px) return;
    const uint8_t *s = g(src);
    // Colours are fixed with the palette of this moment; a later palette change needs another
    // call. The converted buffer exists only during the panel_tile call.
    for (int32_t i = 0; i < w * h; i++) px[i] = v.pal32[s[i]];
    if (video_out.panel_tile) video_out.panel_tile(px, w, h);
    free(px);
}

static const uint8_t *screen(void) {
    // Mode 0x13 fits in the 64 KB window and is read there directly; other modes are read from the
    // shadow, which must have been flushed.
    return v.cur_mode == 0x13 ? g(VIDEO_WINDOW) : g(VIDEO_SHADOW + v.display_start);
}

static bool inside_screen(int32_t x, int32_t y, int32_t w, int32_t h) {
    // The sums are 64-bit so a large x and w can't wrap round to a small value. Touching the edge
    // is allowed: x 600 and w 40 fit a width of 640.
    return x >= 0 && y >= 0 && (int64_t)x + w <= v.scr_w && (int64_t)y + h <= v.scr_h;
}

// Counts the pixels of the w x h rectangle at scr that differ from ref and
// marks the equal ones in mask.
static uint32_t mask_equal(uint8_t *mask, const uint8_t *scr, int32_t pitch, const uint8_t *ref,
                           int32_t ref_pitch, int32_t w, int32_t h) {
    uint32_t diff = 0;
    for (int32_t r = 0; r < h; r++) {
        const uint8_t *a = scr + (size_t)r * pitch, *b = ref + (size_t)r * ref_pitch;
        uint8_t *m = mask + (size_t)r * w;
        uint32_t d = 0;
        for (int32_t c = 0; c < w; c++) {
            uint8_t eq = a[c] == b[c];
            m[c] = eq;
            d += eq ^ 1;
        }
        diff += d;
    }
    return diff;
}

// Map hand-off; false when it gives up and the frame goes without a map.
static bool hand_on_map(const uint8_t *scr) {
    const MapLayer &m = v.map_layer;
    size_t pic = (size_t)m.map_w * (size_t)m.map_h, view = (size_t)m.w * (size_t)m.h;
    // grow() is about to discard the old contents, so there is nothing left to compare with.
    if (map_cache.cap < pic) v.map_cache_valid = false;
    if (!grow(&map_cache, pic) || !grow(&map_mask, view)) {
        v.map_cache_valid = false;
        return false;
    }
    const uint8_t *src = g(m.pixels);
    // The cache holds palette indices while the picture handed on holds colours, so equal indices
    // under a changed palette still need a new conversion.
    bool same = v.map_cache_valid && m.map_w == last_mw && m.map_h == last_mh &&
                v.pal_gen == last_pal_gen;
    if (same) {
        if (m.pitch == m.map_w) {
            same = memcmp(src, map_cache.p, pic) == 0;
        } else {
            for (int32_t r = 0; same && r < m.map_h; r++)
                same = memcmp(src + (size_t)r * m.pitch, map_cache.p + (size_t)r * m.map_w,
                              (size_t)m.map_w) == 0;
        }
    }
    uint8_t new_picture = 0;
    if (!same) {
        uint32_t *out = video_out.map_begin(m.map_w, m.map_h);
        // Without a buffer the frame goes without a map, and the caller then marks the cache
        // invalid.
        if (!out) return false;
        for (int32_t r = 0; r < m.map_h; r++) {
            const uint8_t *s = src + (size_t)r * m.pitch;
            memcpy(map_cache.p + (size_t)r * m.map_w, s, (size_t)m.map_w);
            uint32_t *o = out + (size_t)r * m.map_w;
            for (int32_t c = 0; c < m.map_w; c++) o[c] = v.pal32[s[c]];
        }
        last_mw = m.map_w;
        last_mh = m.map_h;
        last_pal_gen = v.pal_gen;
        v.map_cache_valid = true;
        new_picture = 1;
    }
    uint8_t *mask = map_mask.p;
    for (int32_t r = 0; r < m.h; r++) {
        const uint8_t *s = scr + (size_t)(m.y + r) * v.scr_pitch + m.x;
        uint8_t *mk = mask + (size_t)r * m.w;
        // 1 marks a screen pixel in the key colour, 0 one that the game has drawn over.
        for (int32_t c = 0; c < m.w; c++) mk[c] = s[c] == m.key;
    }
    int32_t holes = m.holes_used < 4 ? m.holes_used : 4;
    for (int32_t i = 0; i < holes; i++) {
        const MapHole &ho = m.holes[i];
        // Holes are given in screen coordinates and clipped to the view, in 64 bits for the far
        // edges. With the view at x 100 and w 200, a hole at x 90 and w 30 gives left 0 and right
        // 20. A hole wholly outside clears nothing.
        int64_t top = ho.y - m.y > 0 ? ho.y - m.y : 0;
        int64_t bottom = (int64_t)ho.y - m.y + ho.h < m.h ? (int64_t)ho.y - m.y + ho.h : m.h;
        int64_t left = ho.x - m.x > 0 ? ho.x - m.x : 0;
        int64_t right = (int64_t)ho.x - m.x + ho.w < m.w ? (int64_t)ho.x - m.x + ho.w : m.w;
        for (int64_t r = top; r < bottom && left < right; r++)
            memset(mask + r * m.w + left, 0, (size_t)(right - left));
    }
    FrameMap fm = {m.x,     m.y,     m.w,     m.h,     m.map_w,     m.map_h,
                   m.src_x, m.src_y, m.src_w, m.src_h, new_picture, mask};
    video_out.frame_map(&fm);
    // A frame with a map carries no shift, so an earlier one is withdrawn.
    video_out.frame_shift(0, 0, 0, 0, nullptr, 0, 0);
    return true;
}

static void no_shift(void) {
    video_out.frame_shift(0, 0, 0, 0, nullptr, 0, 0);
    last_ok = false;
}

static void hand_on_shift(const uint8_t *scr) {
    const ShiftRequest &s = v.shift;
    if ((s.dx == 0 && s.dy == 0) || s.src == 0 || s.w < 1 || s.h < 1 ||
        !inside_screen(s.x, s.y, s.w, s.h) || !video_out.shift_useful()) {
        no_shift();
        return;
    }
    size_t n = (size_t)s.w * (size_t)s.h;
    if (shift_mask.cap < n || shift_prev.cap < n) {
        // The saved previous picture is lost when shift_prev grows, so it can't serve as a
        // reference for this frame.
        last_ok = false;
        if (!grow(&shift_mask, n) || !grow(&shift_prev, n)) {
            // Both buffers go together, so their zero capacities make the next request try again
            // from the start.
            free(shift_mask.p);
            free(shift_prev.p);
            shift_mask = shift_prev = {nullptr, 0};
            no_shift();
            return;
        }
    }
    const uint8_t *at = scr + (size_t)s.y * v.scr_pitch + s.x, *src = g(s.src);
    // Up to a quarter of the pixels may differ, which leaves room for things drawn over the
    // source: 320x200 has 64000 pixels, so the limit is 16000.
    uint32_t limit = (uint32_t)(n / 4);
    if (mask_equal(shift_mask.p, at, v.scr_pitch, src, s.src_pitch, s.w, s.h) <= limit) {
        video_out.frame_shift(s.x, s.y, s.w, s.h, shift_mask.p, s.dx, s.dy);
    } else if (last_ok && last_w == s.w && last_h == s.h &&
               mask_equal(shift_mask.p, at, v.scr_pitch, shift_prev.p, s.w, s.w, s.h) <= limit) {
        // The game drew last frame's buffer this time: show last frame's offsets.
        video_out.frame_shift(s.x, s.y, s.w, s.h, shift_mask.p, last_dx, last_dy);
    } else {
        video_out.frame_shift(0, 0, 0, 0, nullptr, 0, 0);
    }
    // The source may be redrawn before the next frame, so it is copied, tightly packed, along with
    // its offsets for the fallback comparison above.
    for (int32_t r = 0; r < s.h; r++)
        memcpy(shift_prev.p + (size_t)r * s.w, src + (size_t)r * s.src_pitch, (size_t)s.w);
    last_dx = s.dx;
    last_dy = s.dy;
    last_w = s.w;
    last_h = s.h;
    last_ok = true;
}

uint64_t frame_cost_update(uint64_t cost, uint64_t sample) {
    // Pauses and loading screens are not part of the game's frame cost.
    return sample < 100000 ? (15 * cost + sample) / 16 : cost;
}

uint64_t frame_interval(FramePace *pace, uint64_t frame_cost, int display_hz) {
    if (!pace->paced) return 16667;
    if (pace->max_fps >= 1) {
        // A limit below 30 is treated as 60 and one above 360 as 360: 144 gives 6944 us, 20 gives
        // 16666 us.
        uint64_t rate = pace->max_fps < 30 ? 60 : pace->max_fps < 360 ? pace->max_fps : 360;
        return 1000000 / rate;
    }
    uint64_t rate = display_hz < 30 ? 60 : display_hz < 360 ? (uint64_t)display_hz : 360;
    // periods carries over between frames and has two thresholds, so it doesn't flicker. It grows
    // when the cost passes 80% of n periods and shrinks below 60% of n - 1. At 60 Hz a cost of
    // 14000 us raises 1 to 2, and it must fall below 10000 us to return to 1.
    uint64_t p = 1000000 / rate, n = pace->periods;
    if (n < 1) n = 1;
    if (n > 4) n = 4;
    while (n < 4 && 5 * frame_cost > 4 * p * n) n++;
    while (n > 1 && 5 * frame_cost < 3 * p * (n - 1)) n--;
    pace->periods = n;
    // A tenth of a period is taken off so the deadline falls before the refresh: two periods at 60
    // Hz give 33332 - 1666 = 31666 us. Waiting for the frame to be taken covers the rest.
    return n * p - p / 10;
}

void banked_frame_done(void) {
    uint64_t t0 = video_now();
    // Read before the submit, so that a different count later shows that the display has taken a
    // frame since.
    int taken0 = video_out.frames_taken();
    const uint8_t *scr = screen();
    const MapLayer &m = v.map_layer;
    // The map goes first; a shift is tried only when no map was handed on.
    if (!(m.pixels && inside_screen(m.x, m.y, m.w, m.h) && hand_on_map(scr))) {
        v.map_cache_valid = false;
        video_out.frame_map(nullptr);
        hand_on_shift(scr);
    }
    v.shift.dx = v.shift.dy = 0;
    video_out.submit(scr, v.scr_w, v.scr_h, v.scr_pitch, v.pal32);
    // The window no longer shows the tick's picture, so the next tick must present even if its
    // pixels match tick_copy.
    tick_shown = false;
    v.frames_done++;

    uint64_t t1 = video_now();
    // Zero before the first frame, which has no start to measure from. The sample runs from the
    // end of the last pacing wait to here, so the wait itself doesn't count as cost.
    if (v.frame_started) {
        video_out.game_frame(t0 - v.frame_started, t1 - t0);
        v.frame_cost = frame_cost_update(v.frame_cost, t1 - v.frame_started);
    }
    v.last_present = t0;
    publish_tick_due();

    // Settings are read on the first frame and then about once a second, so a change takes effect
    // without a restart.
    if (!v.pace_read || t1 - v.checked > 1000000) {
        v.pace.paced = video_setting("display_pace", 1) != 0 && !opt_headless;
        v.pace.max_fps = video_setting("max_fps", 0);
        v.checked = t1;
        v.pace_read = true;
    }
    int hz = v.pace.paced && v.pace.max_fps <= 0 ? video_out.display_hz() : 0;
    uint64_t interval = frame_interval(&v.pace, v.frame_cost, hz);
    uint64_t deadline = v.last_banked_frame + interval;
    // Deadlines follow the previous deadline, so small oversleeps don't add up, while a late frame
    // starts afresh. After 1000000 with interval 15000, a frame at 1010000 stores 1015000, one at
    // 1040000 stores 1040000. The stored time can therefore lie in the future.
    v.last_banked_frame = deadline > t0 ? deadline : t0;
    publish_tick_due();

    uint64_t now;
    for (;;) {
        now = video_now();
        // After 100 ms the wait ends even if the display has taken nothing, so a stalled window
        // can't stop the game.
        bool ready = !v.pace.paced || video_out.frames_taken() != taken0 || now >= t0 + 100000;
        if (now >= deadline && ready) break;
        // Interrupts are served during the wait, or the guest's own timing would stand still for
        // its length. The sleeps below are kept to 500 us for the same reason.
        if (video_host.irq_pending && *video_host.irq_pending && video_host.service_irq)
            video_host.service_irq();
        if (now < deadline)
            sleep_us(deadline - now < 500 ? deadline - now : 500);
        else
            video_out.wait_taken(taken0, 1);
    }
    // The next frame's cost is measured from here, after the wait.
    v.frame_started = now;
    if (opt_headless) video_out.headless_tick();
}

uint64_t video_tick_due(void) { return tick_due.load(std::memory_order_relaxed); }

// Whether the fallback would present what it presented last, with nothing
// submitted since: a game waiting on a still screen then costs the window
// nothing. Otherwise the picture is remembered for the next tick.
static bool tick_unchanged(void) {
    const uint8_t *scr = screen();
    size_t row = (size_t)v.scr_w, size = row * (size_t)v.scr_h;
    bool map = v.map_layer.pixels != 0;
    bool same = tick_shown && tick_w == v.scr_w && tick_h == v.scr_h && tick_map == map &&
                memcmp(tick_pal, v.pal32, sizeof tick_pal) == 0;
    // tick_copy is packed at the screen width while the screen has its own pitch, so rows are
    // compared one by one. tick_shown guarantees that the copy exists.
    for (int32_t y = 0; same && y < v.scr_h; y++)
        same = memcmp(tick_copy.p + y * row, scr + (size_t)y * v.scr_pitch, row) == 0;
    if (same) return true;
    tick_shown = grow(&tick_copy, size);
    // Without memory for the copy the tick presents every time instead of skipping still pictures.
    if (!tick_shown) return false;
    for (int32_t y = 0; y < v.scr_h; y++) memcpy(tick_copy.p + y * row, scr + (size_t)y * v.scr_pitch, row);
    memcpy(tick_pal, v.pal32, sizeof tick_pal);
    tick_w = v.scr_w;
    tick_h = v.scr_h;
    tick_map = map;
    return false;
}

void video_frame_tick(void) {
    uint64_t t = video_now();
    // The middle test has to come before the last: last_banked_frame can be ahead of t, and the
    // unsigned difference would then look huge.
    if (t - v.last_present < 16000 || t < v.last_banked_frame || t - v.last_banked_frame < 100000)
        return;
    // Set even when nothing is submitted below, so the next attempt comes 16 ms later and not at
    // once.
    v.last_present = t;
    publish_tick_due();
    if (!v.graphics) return;
    // In banked modes the newest pixels may still be in the window alone. They must reach the
    // shadow before tick_unchanged compares it.
    if (v.cur_mode != 0x13 && !v.lfb_mode) flush_window();
    if (tick_unchanged()) return;
    video_out.frame_shift(0, 0, 0, 0, nullptr, 0, 0);
    // With a map request standing the platform keeps the last completed frame's map.
    if (!v.map_layer.pixels) video_out.frame_map(nullptr);
    video_out.submit(screen(), v.scr_w, v.scr_h, v.scr_pitch, v.pal32);
}
