// The frame cycle (own window or over the game's picture), scroll areas and
// screenshots taken at the frame's end, after everything is drawn.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "devices/png.h"
#include "frontend/ui_local.h"
#include "runtime/log.h"

// A frame runs from ui_begin or ui_overlay_begin, through the drawing of its controls, to ui_end
// or ui_overlay_end, all working on the shared ui record. Both starts drop the clip and the
// waiting text quads; both ends go through frame_end, which saves a requested screenshot, presents
// for ui_end alone and then clears the frame's input. Scroll areas sit in between as a begin/end
// pair that narrows the clip, with offset and drag state kept in the caller's UiScroll.
static void clip_off(void) {
    ui.clip_on = false;
    if (ui.renderer) SDL_RenderSetClipRect(ui.renderer, nullptr);
}

void ui_begin(void) {
    ui_input_frame_start();
    clip_off();
    ui.nquads = 0;
    if (!ui.renderer) return;
    SDL_SetRenderDrawColor(ui.renderer, 0, 0, 0, 255);
    SDL_RenderClear(ui.renderer);
    UiRect D = ui_px(0, 0, ui.design_w, ui.design_h);
    float *a = ui.picture_at;
    UiRect P = ui_px(a[0], a[1], a[2], a[3]);
    // Stone is needed only where the picture leaves design area open, so all four edges are
    // compared, in the rounded pixels that get drawn.
    bool covered = ui.tex_picture && P.x <= D.x && P.y <= D.y && P.x + P.w >= D.x + D.w &&
                   P.y + P.h >= D.y + D.h;
    if (!covered) ui_stretch(ui.tex_stone, D);
    ui_stretch(ui.tex_picture, P);
}

void ui_overlay_begin(void) {
    // Every frame: the overlay follows the game window's size without events.
    ui_rescale();
    if (ui.renderer) SDL_SetRenderDrawBlendMode(ui.renderer, SDL_BLENDMODE_BLEND);
    ui_input_frame_start();
    clip_off();
    ui.nquads = 0;
}

void ui_shot(const char *path) {
    if (strlen(path) > UI_SHOT_MAX) {
        // Cut short it would name another file.
        rt_log(LOG_WARN, "cannot save the screenshot %.100s...: the path is longer than %d bytes",
               path, UI_SHOT_MAX);
        return;
    }
    strcpy(ui.shot_path, path);
}

// Hands the pending path over once and clears it, so frame_end no longer saves it. A path of n
// bytes needs a size of n + 1; when it does not fit, the request stays pending.
bool ui_take_shot(char *path, int size) {
    if (!ui.shot_path[0] || size < 1 || (int)strlen(ui.shot_path) >= size) return false;
    strcpy(path, ui.shot_path);
    ui.shot_path[0] = 0;
    return true;
}

static void save_shot(void) {
    int w, h;
    ui_pixel_size(&w, &h);
    uint32_t *px = w > 0 && h > 0 ? (uint32_t *)malloc((size_t)w * h * 4) : nullptr;
    if (!px || SDL_RenderReadPixels(ui.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px, w * 4) != 0)
        rt_log(LOG_WARN, "cannot save the screenshot %s: %s", ui.shot_path,
               px ? SDL_GetError() : "no picture to read");
    else if (png_write(ui.shot_path, px, w, h))
        rt_log(LOG_INFO, "screenshot %s", ui.shot_path);
    else
        rt_log(LOG_WARN, "cannot save the screenshot %s: %s", ui.shot_path,
               "the file cannot be written");
    free(px);
}

static bool frame_end(bool present) {
    // Read first: ui_input_frame_end clears the events this looks at.
    bool happened = ui_input_happened();
    ui_flush_text();
    // Pixels are read before the present, after which SDL leaves the back buffer's content
    // undefined.
    if (ui.shot_path[0] && ui.renderer) save_shot();
    ui.shot_path[0] = 0;
    if (present && ui.renderer) SDL_RenderPresent(ui.renderer);
    ui_input_frame_end();
    return happened;
}

bool ui_end(void) { return frame_end(true); }
bool ui_overlay_end(void) { return frame_end(false); }

// ---- scroll areas ----

static bool inside(float px, float py, float x, float y, float w, float h) {
    return px >= x && px < x + w && py >= y && py < y + h;
}

void ui_scroll_begin(UiScroll *s, float x, float y, float w, float h, float content_height) {
    float B = ui.compact ? 18 : 12;
    if (inside(ui.mouse_x, ui.mouse_y, x, y, w, h) && !ui.blocked) s->offset -= ui.wheel_steps * 48;
    float m = content_height > h ? content_height - h : 0;
    float T = h, p = 0;
    if (m > 0) {
        // With h 200 and content 800, m is 600, the thumb T is 50 and an offset of 300 puts it at
        // p = 75.
        T = fmaxf(32, h * h / content_height);
        p = (h - T) * s->offset / m;
    }
    if (ui.held) {
        if (!s->tracking) {
            // The first frame of a press decides what it drags.
            s->drag_start_offset = s->offset;
            s->thumb_drag = m > 0 && inside(ui.down_x, ui.down_y, x + w - B, y + p, B, T);
            s->content_drag = !s->thumb_drag && inside(ui.down_x, ui.down_y, x, y, w - B, h);
        }
        // A block keeps this false, so the choice is made afresh if the button is still held when
        // it lifts.
        s->tracking = !ui.blocked;
        float moved = ui.mouse_y - ui.down_y;
        if (ui.blocked) {
            s->thumb_drag = s->content_drag = false;
        } else if (T < h && s->thumb_drag) {
            // The thumb's travel h - T stands for the whole range m: in a 200 high area over 800,
            // 10 units of pointer scroll 40.
            s->offset = s->drag_start_offset + m * moved / (h - T);
        } else if (m > 0 && s->content_drag) {
            // Up to 8 units of movement still count as a click; beyond that the claim keeps
            // ui_clicked_outside from taking the release.
            if (fabsf(moved) > 8 || ui.drag_claimed) {
                ui.drag_claimed = true;
                s->offset = s->drag_start_offset - moved;
            }
        }
    } else {
        s->tracking = s->thumb_drag = s->content_drag = false;
    }
    // When the content fits, m is 0 and this also returns the offset to the top.
    s->offset = fminf(fmaxf(s->offset, 0), m);
    if (m > 0) {
        ui_fill(ui_px(x + w - B, y, B, h), 6, 8, 10, 192);
        UiRect t = ui_px(x + w - B, y + (h - T) * s->offset / m, B, T);
        int b = ui_bevel_unit();
        ui_fill(t, 93, 97, 109, 255);
        ui_edges(s->thumb_drag, {t.x + b, t.y + b, t.w - 2 * b, t.h - 2 * b}, 2 * b, x + w - B);
    }
    // Text queued so far belongs outside the area and must be drawn before the clip changes.
    ui_flush_text();
    float cw = w - (m > 0 ? B + 8 : 0);
    UiRect c = ui_px(x, y, cw, h);
    if (ui.renderer) {
        SDL_Rect r = {c.x, c.y, c.w, c.h};
        SDL_RenderSetClipRect(ui.renderer, &r);
    }
    ui.clip_on = true;
    ui.clip_x0 = x;
    ui.clip_y0 = y;
    ui.clip_x1 = x + cw;
    ui.clip_y1 = y + h;
}

void ui_scroll_end(void) {
    // The area's own text has to go out while its clip still holds.
    ui_flush_text();
    clip_off();
}
