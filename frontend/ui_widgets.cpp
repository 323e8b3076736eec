// Widgets: the hit test every control shares, buttons, check boxes,
// progress bars, frames and the dimming layer. The look is carved: bevels
// take their lit sides from the generated edge texture and their shadow
// sides in black; button faces come from the green and red textures.
#include <math.h>

#include "frontend/ui_local.h"

// Each call hit-tests a control, paints it and returns the outcome at once; no widget object is
// kept. ui_control numbers the controls in call order and packs index, hover, press and click into
// one value, from which buttons and check boxes choose their look and their result. Pointer, clip,
// focus and click state are shared through ui, so the order of calls decides both a control's
// number and who gets a click. The drawing code works in pixels from ui_px and insets by multiples
// of the bevel unit.
Uint64 (*ui_ticks_ms)(void) = SDL_GetTicks64;

// Right and bottom edges are excluded, so controls that touch never both match: a box from 10 to
// 20 holds 10 but not 20.
static bool inside(float px, float py, float x0, float y0, float x1, float y1) {
    return px >= x0 && px < x1 && py >= y0 && py < y1;
}

static bool in_clip(float px, float py) {
    return !ui.clip_on || inside(px, py, ui.clip_x0, ui.clip_y0, ui.clip_x1, ui.clip_y1);
}

// A blocked or disabled control returns before the counter moves, so it uses up no number and the
// controls after it move down by one.
uint64_t ui_control(float x0, float y0, float x1, float y1) {
    if (ui.blocked || ui.disabled) return UI_INDEX;
    uint64_t index = (uint32_t)ui.nbuttons++;
    uint64_t r = index;
    bool hovered = inside(ui.mouse_x, ui.mouse_y, x0, y0, x1, y1) && in_clip(ui.mouse_x, ui.mouse_y);
    bool down_in = inside(ui.down_x, ui.down_y, x0, y0, x1, y1);
    if (hovered) {
        r |= UI_HOVERED;
        ui.over_button = true;
        // Sliding off drops the pressed look; sliding back restores it, since down_in depends only
        // on where the press began.
        if (ui.held && down_in && !ui.drag_claimed) r |= UI_PRESSED;
    }
    // Press and release must both fall inside. click_taken gives a click on overlapping controls
    // to the first one called.
    if (ui.released && !ui.click_taken && !ui.drag_claimed && down_in &&
        inside(ui.up_x, ui.up_y, x0, y0, x1, y1) && in_clip(ui.up_x, ui.up_y)) {
        r |= UI_CLICKED;
        ui.click_taken = true;
    } else if ((int)index == ui.activated) {
        // Activation by index needs no pointer position.
        r |= UI_CLICKED;
        ui.click_taken = true;
    }
    return r;
}

static bool focused(uint64_t r) {
    // A control without a number is ruled out first, so it can't match ui.focus by accident of the
    // cast.
    return ui.show_focus && (r & UI_INDEX) != UI_INDEX && (int)(r & UI_INDEX) == ui.focus;
}

bool ui_button(const char *label, int style, float x, float y, float w, float h) {
    uint64_t r = ui_control(x, y, x + w, y + h);
    bool pressed = r & UI_PRESSED;
    UiRect R = ui_px(x, y, w, h);
    int b = ui_bevel_unit();
    ui_fill(R, 93, 97, 109, 255);
    ui_edges(pressed, {R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b}, 2 * b, 3 * x + y);
    UiRect face = {R.x + 3 * b, R.y + 3 * b, R.w - 6 * b, R.h - 6 * b};
    if (ui.disabled)
        ui_fill(face, 74, 77, 86, 255);
    else
        ui_textured(style == 1 ? ui.tex_red : ui.tex_green, face, 7 * x + 3 * y, 2 * y, ui.tex_w,
                    ui.tex_h);
    if (r & UI_HOVERED) ui_fill(face, 255, 240, 176, 22);
    // The label moves with the pressed bevel.
    float o = pressed ? (float)b : 0, E = ui.fonts[UI_FONT_BUTTON].em * ui.scale;
    // This run only measures; the width centres the label, so 60 pixels in a 100 pixel button
    // leave 20 on each side.
    float lw = ui_run(UI_FONT_BUTTON, 0, 0, label, false, 0, 0, 0, 1);
    float pen = (float)ui_round(o + R.x + (R.w - lw) / 2);
    float base = (float)ui_round(o + R.y + R.h / 2.0f + 0.32f * E);
    if (ui.disabled)
        ui_run(UI_FONT_BUTTON, UI_GREY, UI_GREY, label, true, pen, base, 0, 1);
    else
        ui_run(UI_FONT_BUTTON, 0xff00ffffu, 0xff30beffu, label, true, pen, base, base - 0.7f * E,
               0.75f * E);
    if (focused(r)) ui_focus_ring(R, b);
    return r & UI_CLICKED;
}

static SDL_Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

bool ui_checkbox(const char *label, bool *value, float x, float y, float w) {
    // Compact mode enlarges only the hit area: with L = 16 the row is 20 and the target 40 high.
    float L = ui_line_height(UI_FONT_BODY), row = fmaxf(L, 20), p = ui.compact ? 10 : 0;
    uint64_t r = ui_control(x, y - p, x + w, y + row + p);
    // Flipped before the mark is drawn, so this frame already shows the new value.
    if (r & UI_CLICKED) *value = !*value;
    UiRect R = ui_px(x, y + (row - 20) / 2, 20, 20);
    int b = ui_bevel_unit();
    ui_edges(true, R, b, x);
    ui_fill({R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b}, 6, 8, 10, 255);
    UiRect mark = {R.x + 3 * b, R.y + 3 * b, R.w - 6 * b, R.h - 6 * b};
    if (*value) {
        if (ui.disabled)
            ui_fill_gradient(mark, rgb(180, 176, 162), rgb(180, 176, 162));
        else
            ui_fill_gradient(mark, rgb(255, 255, 0), rgb(255, 190, 48));
    } else if (r & UI_HOVERED) {
        ui_fill(mark, 255, 190, 48, 64);
    }
    ui_text(UI_FONT_BODY, ui.disabled ? UI_GREY : UI_CREAM, label, x + 30, y + (row - L) / 2);
    if (focused(r)) ui_focus_ring(R, b);
    return r & UI_CLICKED;
}

void ui_progress(float x, float y, float w, float h, float fraction) {
    UiRect R = ui_px(x, y, w, h);
    int b = ui_bevel_unit();
    ui_edges(true, R, b, x);
    ui_fill({R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b}, 6, 8, 10, 255);
    // Bevel and gap take 2 * b at each end: 104 pixels with b = 1 leave 100.
    int inner = R.w - 4 * b, left = R.x + 2 * b, r;
    if (fraction >= 0) {
        r = ui_round(fminf(fraction, 1) * inner);
    } else {
        // A block a quarter of the bar swings there and back every 2.5 s.
        r = ui_round(inner / 4.0f);
        float t = (float)ui_ticks_ms() / 1000;
        // With inner 100 and r 25 the offset runs from 0 to 75 and back.
        left = ui_round(left + (inner - r) * (0.5f - 0.5f * cosf(2.5f * t)));
    }
    if (r > 0) ui_fill_gradient({left, R.y + 2 * b, r, R.h - 4 * b}, rgb(255, 255, 0), rgb(196, 106, 12));
}

// The tile grid over the inside of a textured frame, under its own clip.
static void tiles(UiRect in, int b) {
    SDL_Rect old;
    bool had = SDL_RenderIsClipEnabled(ui.renderer);
    SDL_RenderGetClipRect(ui.renderer, &old);
    SDL_Rect c = {in.x, in.y, in.w, in.h};
    // Returns before the clip is changed, so nothing needs restoring.
    if (had && !SDL_IntersectRect(&old, &c, &c)) return;
    SDL_RenderSetClipRect(ui.renderer, &c);
    // Both steps must be above zero or the loops never advance; the caller checks the panel size.
    // Tiles may overhang, and the clip cuts them.
    int tw = b * ui.panel_w, th = b * ui.panel_h;
    for (int ty = in.y; ty < in.y + in.h; ty += th)
        for (int tx = in.x; tx < in.x + in.w; tx += tw) ui_stretch(ui.tex_panel, {tx, ty, tw, th});
    SDL_RenderSetClipRect(ui.renderer, had ? &old : nullptr);
}

// Returns the y where content starts, in layout units: y + 19 untitled, y + 29 plus the title's
// line height otherwise.
static float frame_draw(const char *title, float x, float y, float w, float h, bool textured) {
    UiRect R = ui_px(x, y, w, h);
    int b = ui_bevel_unit();
    ui_fill(R, 0, 0, 0, 255);
    ui_edges(false, {R.x + b, R.y + b, R.w - 2 * b, R.h - 2 * b}, 3 * b, x + y);
    UiRect in = {R.x + 4 * b, R.y + 4 * b, R.w - 8 * b, R.h - 8 * b};
    if (!textured)
        ui_fill(in, 14, 16, 20, 240);
    else if (ui.tex_panel && ui.panel_w > 0 && ui.panel_h > 0 && in.w > 0 && in.h > 0 && ui.renderer)
        tiles(in, b);
    else
        ui_fill(in, 15, 59, 27, 255);
    float t = y + 5;
    if (!title || !*title) return t + 14;
    ui_frame_title(title, x, w, t);
    float rule = t + ui_line_height(UI_FONT_TITLE) + 8;
    int x0 = ui_round((x + 15) * ui.scale + ui.ox), x1 = ui_round((x + w - 15) * ui.scale + ui.ox);
    int row = ui_round(rule * ui.scale + ui.oy);
    ui_fill({x0, row, x1 - x0, b}, 0, 0, 0, 255);
    if (textured)
        ui_fill({x0, row + b, x1 - x0, b}, 114, 123, 98, 255);
    else
        ui_fill({x0, row + b, x1 - x0, b}, 93, 97, 109, 255);
    return rule + 16;
}

float ui_frame(const char *title, float x, float y, float w, float h) {
    return frame_draw(title, x, y, w, h, false);
}

float ui_frame_textured(const char *title, float x, float y, float w, float h) {
    return frame_draw(title, x, y, w, h, true);
}

void ui_dim(void) {
    // Queued text must go out first, or it would land on top of the dimming.
    ui_flush_text();
    int w, h;
    ui_pixel_size(&w, &h);
    ui_fill({0, 0, w, h}, 0, 0, 0, 154);
}
