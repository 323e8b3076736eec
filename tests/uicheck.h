// Structural checks of the toolkit's drawing that survive restyling and a
// change of renderer: each draws on the attached target and returns what it
// found wrong ("" when nothing). Used on the software renderer and in a real
// window with the renderer SDL chooses.
#ifndef KLB_TESTS_UICHECK_H
#define KLB_TESTS_UICHECK_H

#include <SDL.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "frontend/ui.h"
#include "frontend/ui_local.h"

struct Grab {
    int x, y, w, h;
    std::vector<uint32_t> px;  // 0xAARRGGBB
    uint32_t at(int ax, int ay) const { return px[(size_t)(ay - y) * w + (ax - x)] & 0xFFFFFFu; }
};

// The target's pixels in r (the whole target when r.w is 0), before present.
static inline Grab grab(UiRect r = {0, 0, 0, 0}) {
    if (r.w == 0) {
        r.x = r.y = 0;
        ui_pixel_size(&r.w, &r.h);
    }
    Grab g = {r.x, r.y, r.w, r.h, std::vector<uint32_t>((size_t)r.w * r.h)};
    SDL_Rect q = {r.x, r.y, r.w, r.h};
    SDL_RenderReadPixels(ui.renderer, &q, SDL_PIXELFORMAT_ARGB8888, g.px.data(), r.w * 4);
    return g;
}

// An overlay frame over a target cleared to one colour.
static inline void frame_over(uint8_t r, uint8_t g, uint8_t b) {
    SDL_SetRenderDrawColor(ui.renderer, r, g, b, 255);
    SDL_RenderClear(ui.renderer);
    ui_overlay_begin();
}

static inline std::string fmt(const char *f, double a, double b = 0, double c = 0, double d = 0) {
    char buf[200];
    snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

// Black margins around the design space, the page background inside it.
static inline std::string check_letterbox(void) {
    std::string bad;
    ui_begin();
    Grab g = grab();
    int x0 = (int)ui.ox, y0 = (int)ui.oy;
    int x1 = ui_round(800 * ui.scale + ui.ox), y1 = ui_round(600 * ui.scale + ui.oy);
    for (int y = 0; y < g.h; y += 7)
        for (int x = 0; x < g.w; x += 3) {
            bool margin = x < x0 || x >= x1 || y < y0 || y >= y1;
            if (margin && g.at(x, y) != 0 && bad.size() < 200)
                bad += fmt("margin pixel %g,%g is %06x; ", x, y, g.at(x, y));
        }
    // The background reaches every edge of the design space.
    int lit[4] = {0, 0, 0, 0};
    for (int y = y0; y < y1; y++) lit[0] += g.at(x0, y) != 0, lit[1] += g.at(x1 - 1, y) != 0;
    for (int x = x0; x < x1; x++) lit[2] += g.at(x, y0) != 0, lit[3] += g.at(x, y1 - 1) != 0;
    for (int i = 0; i < 4; i++)
        if (lit[i] == 0) bad += fmt("design edge %g is black; ", i);
    ui_end();
    return bad;
}

// Controls laid edge to edge at odd design sizes share their pixel edges:
// no background shows between them.
static inline std::string check_no_seams(void) {
    std::string bad;
    ui_reset_input();
    frame_over(255, 0, 255);
    const float w = 37.3f, h = 30.7f, x0 = 13.1f, y0 = 41.9f;
    for (int i = 0; i < 12; i++) ui_button("", i & 1, x0 + i * w, y0, w, h);
    for (int i = 0; i < 6; i++) ui_frame("", x0, y0 + 60 + i * h, 300.3f, h);
    Grab g = grab();
    for (int i = 0; i < 11; i++) {
        UiRect a = ui_px(x0 + i * w, y0, w, h), b = ui_px(x0 + (i + 1) * w, y0, w, h);
        if (a.x + a.w != b.x) bad += fmt("buttons %g and %g: %g != %g; ", i, i + 1, a.x + a.w, b.x);
    }
    UiRect first = ui_px(x0, y0, w, h), last = ui_px(x0 + 11 * w, y0, w, h);
    for (int y = first.y; y < first.y + first.h; y++)
        for (int x = first.x; x < last.x + last.w; x++)
            if (g.at(x, y) == 0xFF00FF && bad.size() < 300) bad += fmt("gap at %g,%g; ", x, y);
    UiRect top = ui_px(x0, y0 + 60, 300.3f, h), bottom = ui_px(x0, y0 + 60 + 5 * h, 300.3f, h);
    for (int y = top.y; y < bottom.y + bottom.h; y++)
        for (int x = top.x; x < top.x + top.w; x += 5)
            if (g.at(x, y) == 0xFF00FF && bad.size() < 300) bad += fmt("frame gap at %g,%g; ", x, y);
    ui_overlay_end();
    return bad;
}

static inline bool gold(uint32_t p) {
    int r = p >> 16 & 255, g = p >> 8 & 255, b = p & 255;
    return r > 200 && g > 120 && b < 90;
}

// Every label lies inside its button's face and is centred in it to within
// two pixels at design scale (side bearings make the ink a little uneven).
static inline std::string check_labels(void) {
    static const char *labels[] = {"OK", "Play", "Back", "Choose game folder…", "Schließen",
                                   "Language: English", "W", "Turn on"};
    std::string bad;
    ui_reset_input();
    frame_over(0, 0, 0);
    float y = 20;
    for (const char *l : labels) {
        float w = ui_text_width(UI_FONT_BUTTON, l) + 60;
        ui_button(l, 0, 40, y, w, 32);
        y += 40;
    }
    Grab g = grab();
    y = 20;
    int b = ui_bevel_unit();
    for (const char *l : labels) {
        float w = ui_text_width(UI_FONT_BUTTON, l) + 60;
        UiRect R = ui_px(40, y, w, 32);
        UiRect face = {R.x + 3 * b, R.y + 3 * b, R.w - 6 * b, R.h - 6 * b};
        int l0 = 1 << 30, l1 = -1, t0 = 1 << 30, t1 = -1;
        for (int py = R.y; py < R.y + R.h; py++)
            for (int px = R.x; px < R.x + R.w; px++)
                if (gold(g.at(px, py))) {
                    l0 = px < l0 ? px : l0, l1 = px > l1 ? px : l1;
                    t0 = py < t0 ? py : t0, t1 = py > t1 ? py : t1;
                }
        if (l1 < 0) {
            bad += std::string("no ink for ") + l + "; ";
        } else {
            if (l0 < face.x || l1 >= face.x + face.w || t0 < face.y || t1 >= face.y + face.h)
                bad += std::string(l) + fmt(" leaves its face (%g..%g of %g..%g); ", l0, l1, face.x,
                                            face.x + face.w);
            float left = (float)(l0 - face.x), right = (float)(face.x + face.w - 1 - l1);
            if (fabsf(left - right) / ui.scale > 2)
                bad += std::string(l) + fmt(" off centre: %g left, %g right; ", left, right);
        }
        y += 40;
    }
    ui_overlay_end();
    return bad;
}

#endif
