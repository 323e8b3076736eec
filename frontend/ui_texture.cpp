// The toolkit's surfaces are generated, not shipped: value noise of four
// octaves, coloured in flat bands whose sizes are quantiles of the texture
// itself. Integer hashing and single-precision arithmetic written out in a
// fixed order (this file is compiled without contraction or fast-math) give
// the same texels on every machine.
#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "frontend/ui_local.h"

static float corner(int32_t X, int32_t Y, uint32_t seed) {
    // Unsigned arithmetic wraps by definition, so negative coordinates and overflowing products
    // hash alike everywhere.
    uint32_t h = (uint32_t)X * 0x165667B1u + (uint32_t)Y * 0x27D4EB2Fu + seed * 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0x4BF19F61u;
    // 24 bits are kept because a float holds each such integer exactly.
    return (float)((h ^ (h >> 16)) & 0xFFFFFFu) / 16777215.0f;
}

static float noise(float x, float y, uint32_t seed) {
    float a = 0.5f, sum = 0;
    for (uint32_t o = 0; o < 4; o++) {
        float xf = floorf(x), yf = floorf(y);
        int32_t xi = (int32_t)xf, yi = (int32_t)yf;
        float fx = x - xf, fy = y - yf;
        // Smoothed weights have zero slope at both ends of a cell, so neighbouring cells meet
        // without a visible crease.
        float sx = fx * fx * (3.0f - 2.0f * fx), sy = fy * fy * (3.0f - 2.0f * fy);
        float A = corner(xi, yi, seed + o), B = corner(xi + 1, yi, seed + o);
        float C = corner(xi, yi + 1, seed + o), D = corner(xi + 1, yi + 1, seed + o);
        // Bilinear blend in expanded form: with sx and sy both 1 the terms cancel down to D.
        float v = A + (B - A) * sx + (C - A) * sy + (A - B - C + D) * sx * sy;
        sum += a * v;
        x *= 2.0f;
        y *= 2.0f;
        // The weights 0.5, 0.25, 0.125 and 0.0625 add up to 0.9375, the largest sum possible. The
        // bands are cut by rank, so this needs no rescaling.
        a *= 0.5f;
    }
    return sum;
}

// The period is the first octave's cell size in texels and must not be 0; 9 gives cells of 9, 4.5,
// 2.25 and 1.125 texels. Quantiles must ascend, and out must hold w x h x 4 bytes.
bool ui_mottled_pixels(uint8_t *out, int w, int h, const ColourStop *stops, int stop_count,
                       uint32_t seed, float period) {
    // The upper limit is the size of threshold below.
    if (w < 1 || h < 1 || stop_count < 1 || stop_count > 8) return false;
    size_t n = (size_t)w * h;
    float *values = (float *)malloc(n * sizeof(float));
    float *sorted = (float *)malloc(n * sizeof(float));
    if (!values || !sorted) {
        free(values);
        free(sorted);
        return false;
    }
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            values[(size_t)r * w + c] = noise((float)c / period, (float)r / period, seed);
    std::copy(values, values + n, sorted);
    std::sort(sorted, sorted + n);
    float threshold[8];
    for (int k = 0; k < stop_count; k++) {
        // For 512 x 96 texels n is 49152, so a quantile of 0.70 gives 34405.7 and picks
        // sorted[34405]. The comparison below keeps a quantile of 1 on the last element.
        float at = stops[k].quantile * (float)(n - 1);
        size_t i = at >= (float)(n - 1) ? n - 1 : (size_t)at;
        threshold[k] = sorted[i];
    }
    for (size_t i = 0; i < n; i++) {
        // A value equal to a threshold stays in the lower band, and the last band takes whatever
        // is left.
        int k = 0;
        while (k < stop_count - 1 && values[i] > threshold[k]) k++;
        uint8_t *p = out + i * 4;
        p[0] = stops[k].r;
        p[1] = stops[k].g;
        p[2] = stops[k].b;
        p[3] = 255;
    }
    free(values);
    free(sorted);
    return true;
}

// Returns null without a renderer, on a refused size or stop count, or when memory or the texture
// cannot be had.
SDL_Texture *ui_mottled(int w, int h, const ColourStop *stops, int stop_count, uint32_t seed,
                        float period) {
    if (!ui.renderer) return nullptr;
    uint8_t *px = (uint8_t *)malloc((size_t)w * h * 4);
    if (!px || !ui_mottled_pixels(px, w, h, stops, stop_count, seed, period)) {
        free(px);
        return nullptr;
    }
    SDL_Texture *t =
        SDL_CreateTexture(ui.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (t) {
        SDL_UpdateTexture(t, nullptr, px, w * 4);
        // SDL 2 has no pixel-art filter: nearest keeps the bands flat.
        SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    }
    free(px);
    return t;
}

static const ColourStop green_stops[] = {
    {0, 24, 32, 255, 0.70f}, {4, 44, 32, 255, 0.83f}, {12, 56, 24, 255, 0.87f},
    {32, 69, 24, 255, 0.97f}, {69, 81, 44, 255, 1.0f}};
static const ColourStop red_stops[] = {
    {89, 12, 4, 255, 0.68f}, {109, 24, 12, 255, 0.89f}, {130, 36, 28, 255, 0.94f},
    {150, 56, 44, 255, 0.99f}, {170, 77, 65, 255, 1.0f}};
static const ColourStop edge_stops[] = {
    {142, 146, 117, 255, 0.25f}, {174, 174, 150, 255, 0.70f}, {195, 199, 178, 255, 1.0f}};
static const ColourStop stone_stops[] = {
    {26, 27, 33, 255, 0.55f}, {32, 34, 41, 255, 0.82f}, {39, 41, 49, 255, 0.96f},
    {49, 52, 61, 255, 1.0f}};
static const ColourStop panel_stops[] = {
    {7, 47, 35, 255, 0.37f}, {15, 59, 27, 255, 0.86f}, {35, 71, 27, 255, 1.0f}};

// Each count must match its array. Changing a seed or period changes the pattern but hardly the
// share of each colour, which the quantiles fix.
void ui_make_textures(void) {
    ui.tex_green = ui_mottled(512, 96, green_stops, 5, 11, 3.5f);
    ui.tex_red = ui_mottled(512, 96, red_stops, 5, 23, 3.5f);
    ui.tex_edge = ui_mottled(512, 32, edge_stops, 3, 37, 1.5f);
    ui.tex_stone = ui_mottled(640, 480, stone_stops, 4, 41, 9.0f);
    ui.tex_panel = ui_mottled(256, 256, panel_stops, 3, 53, 2.5f);
    ui.panel_w = ui.panel_h = 256;
}
