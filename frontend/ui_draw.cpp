// The toolkit's renderer layer: design rectangles to pixel rectangles, fills,
// gradients, texture windows and the batched text quads. SDL 2 draws
// fractional texture windows only as geometry, so every textured quad but a
// whole-texture stretch goes through SDL_RenderGeometry.
//
// SDL 2's software renderer spreads a quad's pixels over its texel window
// as if the window were one texel shorter: the last row and column never
// show and one in the middle shows twice. On glyphs that is the foot of an
// "E" gone, so it reads "F". A window one texel longer at its far edges
// gives every pixel the texel under its centre, as the other renderers do.
#include <math.h>

#include "frontend/ui_local.h"

int ui_round(float v) { return (int)roundf(v); }

UiRect ui_px(float x, float y, float w, float h) {
    int l = ui_round(x * ui.scale + ui.ox), t = ui_round(y * ui.scale + ui.oy);
    return {l, t, ui_round((x + w) * ui.scale + ui.ox) - l,
            ui_round((y + h) * ui.scale + ui.oy) - t};
}

int ui_bevel_unit(void) {
    int b = ui_round(1.25f * ui.scale);
    return b < 1 ? 1 : b;
}

SDL_Color ui_colour(uint32_t abgr) {
    return {(Uint8)abgr, (Uint8)(abgr >> 8), (Uint8)(abgr >> 16), (Uint8)(abgr >> 24)};
}

void ui_fill(UiRect r, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    if (!ui.renderer || r.w <= 0 || r.h <= 0) return;
    SDL_SetRenderDrawColor(ui.renderer, red, green, blue, alpha);
    SDL_Rect q = {r.x, r.y, r.w, r.h};
    SDL_RenderFillRect(ui.renderer, &q);
}

// The far edge s1 (in texels) of a window into a texture of size texels,
// as the renderer is given it. Never past the texture: the software
// renderer refuses the whole call then.
static float far_edge(float s1, int size) {
    float s = ui.short_spans ? s1 + 1 : s1;
    return (s > size ? (float)size : s) / size;
}

// A texture window stretched onto r.
static void textured_quad(SDL_Texture *tex, UiRect r, float u0, float v0, float u1, float v1) {
    float x0 = (float)r.x, x1 = (float)(r.x + r.w), y0 = (float)r.y, y1 = (float)(r.y + r.h);
    SDL_Color white = {255, 255, 255, 255};
    SDL_Vertex v[4] = {
        {{x0, y0}, white, {u0, v0}},
        {{x1, y0}, white, {u1, v0}},
        {{x0, y1}, white, {u0, v1}},
        {{x1, y1}, white, {u1, v1}},
    };
    SDL_RenderGeometry(ui.renderer, tex, v, 4, ui.indices, 6);
}

// Row by row, each row in the colour at its centre: what a renderer does
// with a two-colour quad, without the software rasteriser's lost columns.
void ui_fill_gradient(UiRect r, SDL_Color top, SDL_Color bottom) {
    if (!ui.renderer || r.w <= 0 || r.h <= 0) return;
    for (int i = 0; i < r.h; i++) {
        float t = (i + 0.5f) / r.h;
        auto mix = [t](Uint8 a, Uint8 b) { return (uint8_t)(int)(a + (b - a) * t); };
        ui_fill({r.x, r.y + i, r.w, 1}, mix(top.r, bottom.r), mix(top.g, bottom.g),
                mix(top.b, bottom.b), mix(top.a, bottom.a));
    }
}

// The source window along one axis: `at` offsets u within the room the
// texture leaves, then the window is cut to the texture (and stretched).
static void window_1d(float u, float want, int size, float *s0, float *s1) {
    float room = size - want;
    float at = room != 0 ? fmodf(u, room) : 0;
    if (at < 0) at = 0;
    *s0 = at;
    *s1 = fminf(at + want, (float)size);
}

void ui_textured(SDL_Texture *tex, UiRect r, float u, float v, int tw, int th) {
    if (!ui.renderer) return;
    if (!tex || r.w <= 0 || r.h <= 0) {
        ui_fill(r, 16, 18, 22, 255);
        return;
    }
    float k = 1.25f * ui.scale;
    float sx0, sx1, sy0, sy1;
    window_1d(u, r.w / k, tw, &sx0, &sx1);
    window_1d(v, r.h / k, th, &sy0, &sy1);
    textured_quad(tex, r, sx0 / tw, sy0 / th, far_edge(sx1, tw), far_edge(sy1, th));
}

void ui_stretch(SDL_Texture *tex, UiRect r) {
    if (!ui.renderer || !tex || r.w <= 0 || r.h <= 0) return;
    SDL_Rect d = {r.x, r.y, r.w, r.h};
    SDL_RenderCopy(ui.renderer, tex, nullptr, &d);
}

void ui_edges(bool sunken, UiRect r, int t, float seed) {
    UiRect top = {r.x, r.y, r.w, t}, left = {r.x, r.y, t, r.h};
    UiRect bottom = {r.x, r.y + r.h - t, r.w, t}, right = {r.x + r.w - t, r.y, t, r.h};
    if (sunken) {
        ui_fill(top, 0, 0, 0, 255);
        ui_fill(left, 0, 0, 0, 255);
        ui_textured(ui.tex_edge, bottom, seed, 3, 512, 32);
        ui_textured(ui.tex_edge, right, seed + 7, 11, 512, 32);
    } else {
        ui_textured(ui.tex_edge, top, seed, 3, 512, 32);
        ui_textured(ui.tex_edge, left, seed + 7, 11, 512, 32);
        ui_fill(bottom, 0, 0, 0, 255);
        ui_fill(right, 0, 0, 0, 255);
    }
}

void ui_focus_ring(UiRect r, int b) {
    UiRect g = {r.x - 2 * b, r.y - 2 * b, r.w + 4 * b, r.h + 4 * b};
    ui_fill({g.x, g.y, g.w, b}, 255, 190, 48, 255);
    ui_fill({g.x, g.y + g.h - b, g.w, b}, 255, 190, 48, 255);
    ui_fill({g.x, g.y, b, g.h}, 255, 190, 48, 255);
    ui_fill({g.x + g.w - b, g.y, b, g.h}, 255, 190, 48, 255);
}

void ui_flush_text(void) {
    if (ui.nquads > 0 && ui.renderer && ui.atlas)
        SDL_RenderGeometry(ui.renderer, ui.atlas, ui.verts, ui.nquads * 4, ui.indices,
                           ui.nquads * 6);
    ui.nquads = 0;
}

void ui_text_quad(const float x[2], const float y[2], const float u[2], const float v[2],
                  SDL_Color top, SDL_Color bottom) {
    if (ui.nquads == UI_QUADS) ui_flush_text();
    SDL_Vertex *p = ui.verts + ui.nquads * 4;
    int n = ui.atlas_size;
    float u1 = far_edge(u[1] * n, n), v1 = far_edge(v[1] * n, n);
    p[0] = {{x[0], y[0]}, top, {u[0], v[0]}};
    p[1] = {{x[1], y[0]}, top, {u1, v[0]}};
    p[2] = {{x[0], y[1]}, bottom, {u[0], v1}};
    p[3] = {{x[1], y[1]}, bottom, {u1, v1}};
    ui.nquads++;
}
