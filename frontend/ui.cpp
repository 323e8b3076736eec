// The toolkit's target (its own window or an adopted one), the design space
// and its scale rule, the glyph atlas of the seven font slots, and the
// shared pictures (logo, backdrop, panel tile).
//
// The atlas holds every slot rasterised at the exact pixel size of the
// current scale, so text stays crisp; it is rebuilt whenever the scale
// changes. When the slots would not fit the largest texture the renderer
// takes (or 4096 pixels), the glyphs are rasterised at a smaller scale and
// drawn scaled up instead.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "build/fonts.h"
#include "build/icon.h"
#include "devices/platform_sdl.h"
#include "frontend/ui_local.h"
#include "runtime/log.h"

UiState ui = {
    .design_w = 800,
    .design_h = 600,
    .scale = 1,
    .raster_scale = 1,
    .picture_at = {0, 0, 800, 600},
    .mouse_x = -1,
    .mouse_y = -1,
    .focus = -1,
    .activated = -1,
};

struct SlotDef {
    const unsigned char *data;
    float em;
};
static const SlotDef slot_defs[UI_FONTS] = {
    {font_alegreya_regular, 19}, {font_alegreya_regular, 15.5f}, {font_alegreya_bold, 18},
    {font_unifraktur, 34},       {font_cinzel, 30},              {font_unifraktur, 58},
    {font_cinzel, 54},
};

// The glyph set after the two Latin ranges.
static int extras[9] = {0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2026, 0x20AC, 0x2022};

int ui_glyph_index(uint32_t c) {
    if (c >= 0x20 && c <= 0x7E) return (int)c - 32;
    if (c >= 0xA0 && c <= 0xFF) return (int)c - 65;
    for (int i = 0; i < 9; i++)
        if ((uint32_t)extras[i] == c) return 191 + i;
    return UI_GLYPH_QUESTION;
}

UiLayout ui_layout_for(int W, int H, bool compact) {
    UiLayout l;
    if (compact) {
        l.scale = (float)H / 400;
        l.design_h = 400;
        l.design_w = floorf((float)W / l.scale);
        l.ox = l.oy = 0;
    } else {
        l.scale = fminf((float)W / 800, (float)H / 600);
        l.design_w = 800;
        l.design_h = 600;
        // The margins from the exact quotient: 1280 x 720 has 160 pixels on
        // each side, where 800 times the rounded scale would leave 159.
        bool tall = (double)W / 800 <= (double)H / 600;
        double used_w = tall ? W : 800.0 * H / 600, used_h = tall ? 600.0 * W / 800 : H;
        l.ox = (float)floor((W - used_w) / 2);
        l.oy = (float)floor((H - used_h) / 2);
    }
    return l;
}

void ui_pixel_size(int *w, int *h) {
    *w = *h = 0;
    if (ui.renderer && SDL_GetRendererOutputSize(ui.renderer, w, h) == 0 && *w > 0 && *h > 0)
        return;
    if (ui.window) SDL_GetWindowSizeInPixels(ui.window, w, h);
}

// ---- the atlas ----

static stbtt_packedchar pack_glyphs[UI_FONTS][UI_GLYPHS];
static stbrp_rect pack_rects[UI_FONTS][UI_GLYPHS];
static stbtt_pack_range pack_ranges[UI_FONTS][3];

static void slot_ranges(int s, float raster) {
    stbtt_pack_range *r = pack_ranges[s];
    float size = STBTT_POINT_SIZE(slot_defs[s].em * raster);
    r[0] = {size, 0x20, nullptr, 95, pack_glyphs[s], 0, 0};
    r[1] = {size, 0xA0, nullptr, 96, pack_glyphs[s] + 95, 0, 0};
    r[2] = {size, 0, extras, 9, pack_glyphs[s] + 191, 0, 0};
}

// Places every slot's glyphs at raster scale into an edge x edge bitmap;
// renders them only when all fit (bitmap null: only the fit is tried).
static bool pack(float raster, int edge, unsigned char *bitmap, bool *no_memory) {
    stbtt_pack_context pc;
    if (!stbtt_PackBegin(&pc, bitmap, edge, edge, 0, 1, nullptr)) {
        *no_memory = true;
        return false;
    }
    bool fits = true;
    for (int s = 0; s < UI_FONTS && fits; s++) {
        float px = slot_defs[s].em * raster;
        stbtt_PackSetOversampling(&pc, px < 40 ? 2 : 1, 1);
        slot_ranges(s, raster);
        int n = stbtt_PackFontRangesGatherRects(&pc, &ui.fonts[s].info, pack_ranges[s], 3,
                                                pack_rects[s]);
        stbtt_PackFontRangesPackRects(&pc, pack_rects[s], n);
        for (int i = 0; i < n; i++) fits = fits && pack_rects[s][i].was_packed;
    }
    for (int s = 0; s < UI_FONTS && fits && bitmap; s++) {
        stbtt_PackSetOversampling(&pc, slot_defs[s].em * raster < 40 ? 2 : 1, 1);
        stbtt_PackFontRangesRenderIntoRects(&pc, &ui.fonts[s].info, pack_ranges[s], 3,
                                            pack_rects[s]);
    }
    stbtt_PackEnd(&pc);
    return fits;
}

static int largest_edge(void) {
    int limit = UI_ATLAS_MAX;
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(ui.renderer, &info) == 0) {
        if (info.max_texture_width > 0 && info.max_texture_width < limit)
            limit = info.max_texture_width;
        if (info.max_texture_height > 0 && info.max_texture_height < limit)
            limit = info.max_texture_height;
    }
    return limit;
}

// The smallest edge from 512 up that holds every slot at raster, 0 if none.
static int fitting_edge(float raster, int limit, bool *no_memory) {
    for (int edge = limit < 512 ? limit : 512; edge <= limit; edge *= 2)
        if (pack(raster, edge, nullptr, no_memory)) return edge;
    return 0;
}

static bool build_atlas(void) {
    for (int s = 0; s < UI_FONTS; s++) {
        UiFont *f = &ui.fonts[s];
        const unsigned char *data = slot_defs[s].data;
        if (!f->font_data && !stbtt_InitFont(&f->info, data, stbtt_GetFontOffsetForIndex(data, 0)))
            return false;
        f->font_data = data;
        f->em = slot_defs[s].em;
    }
    int limit = largest_edge();
    bool no_memory = false;
    float raster = ui.scale;
    int edge = fitting_edge(raster, limit, &no_memory);
    // Too big for one texture: shrink the raster until the slots fit, then
    // close in on the largest raster that still fits.
    float too_big = raster;
    while (!edge && !no_memory && raster > 0.25f) {
        too_big = raster;
        raster *= 0.9f;
        edge = fitting_edge(raster, limit, &no_memory);
    }
    if (!edge) return false;
    for (int i = 0; i < 6 && raster != ui.scale; i++) {
        float mid = (raster + too_big) / 2;
        if (int e = fitting_edge(mid, limit, &no_memory)) {
            raster = mid;
            edge = e;
        } else {
            too_big = mid;
        }
    }
    if (raster != ui.scale)
        rt_log(LOG_INFO, "ui: glyphs rasterised at scale %.2f and drawn at %.2f (atlas limit %d)",
               raster, ui.scale, limit);
    unsigned char *bitmap = (unsigned char *)calloc((size_t)edge * edge, 1);
    uint8_t *rgba = (uint8_t *)malloc((size_t)edge * edge * 4);
    bool ok = bitmap && rgba && pack(raster, edge, bitmap, &no_memory);
    SDL_Texture *t = nullptr;
    if (ok) {
        for (size_t i = 0; i < (size_t)edge * edge; i++) {
            rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 255;
            rgba[i * 4 + 3] = bitmap[i];
        }
        t = SDL_CreateTexture(ui.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, edge,
                              edge);
        if (t) {
            SDL_UpdateTexture(t, nullptr, rgba, edge * 4);
            SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
            SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
        }
    }
    free(bitmap);
    free(rgba);
    if (!t) return false;
    if (ui.atlas) SDL_DestroyTexture(ui.atlas);
    ui.atlas = t;
    ui.atlas_size = edge;
    ui.raster_scale = raster;
    ui.atlas_builds++;
    for (int s = 0; s < UI_FONTS; s++) {
        UiFont *f = &ui.fonts[s];
        memcpy(f->glyphs, pack_glyphs[s], sizeof f->glyphs);
        for (int i = 0; i < UI_GLYPHS; i++) {
            uint32_t c = i < 95 ? i + 32 : i < 191 ? i + 65 : extras[i - 191];
            f->lacks[i] = stbtt_FindGlyphIndex(&f->info, (int)c) == 0;
        }
    }
    return true;
}

// Line metrics follow the window's scale even when the glyphs do not.
static void font_metrics(void) {
    for (int s = 0; s < UI_FONTS; s++) {
        UiFont *f = &ui.fonts[s];
        if (!f->font_data) continue;
        int asc, desc, gap;
        f->pixel_scale = stbtt_ScaleForMappingEmToPixels(&f->info, f->em * ui.scale);
        stbtt_GetFontVMetrics(&f->info, &asc, &desc, &gap);
        f->ascent = f->pixel_scale * asc;
        f->line_height = f->pixel_scale * (asc - desc + gap);
    }
}

void ui_rescale(void) {
    int W, H;
    ui_pixel_size(&W, &H);
    if (W <= 0 || H <= 0) return;
    UiLayout l = ui_layout_for(W, H, ui.compact);
    ui.design_w = l.design_w;
    ui.design_h = l.design_h;
    ui.ox = l.ox;
    ui.oy = l.oy;
    if (l.scale == ui.scale && (ui.atlas || ui.atlas_failed)) return;
    ui.scale = l.scale;
    // A failed atlas keeps the old one, drawn at the new scale, and is not
    // tried again at this scale; text is never worth ending the program for.
    ui.atlas_failed = !build_atlas();
    if (ui.atlas_failed) rt_log(LOG_WARN, "cannot prepare the launcher's fonts");
    font_metrics();
}

// ---- target ----

static void forget_textures(bool destroy) {
    SDL_Texture **all[] = {&ui.tex_picture, &ui.tex_panel, &ui.tex_stone, &ui.tex_edge,
                           &ui.tex_red,     &ui.tex_green, &ui.logo,      &ui.atlas};
    for (SDL_Texture **t : all) {
        if (destroy && *t) SDL_DestroyTexture(*t);
        *t = nullptr;
    }
}

void ui_attach(SDL_Window *window, SDL_Renderer *renderer) {
    // Textures of an earlier attachment to this renderer go; those of
    // another renderer died with it.
    forget_textures(renderer == ui.renderer);
    ui.window = window;
    ui.renderer = renderer;
    ui.compact = getenv("KLB_PHONE") != nullptr;
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_RendererInfo info;
    ui.short_spans =
        SDL_GetRendererInfo(renderer, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE) != 0;
    for (int q = 0; q < UI_QUADS; q++) {
        int *i = ui.indices + q * 6, v = q * 4;
        i[0] = v, i[1] = v + 1, i[2] = v + 2, i[3] = v + 1, i[4] = v + 3, i[5] = v + 2;
    }
    ui.nquads = 0;
    ui.logo = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC,
                                icon_sizes[0], icon_sizes[0]);
    if (ui.logo) {
        SDL_UpdateTexture(ui.logo, nullptr, icon_images[0], icon_sizes[0] * 4);
        SDL_SetTextureBlendMode(ui.logo, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(ui.logo, SDL_ScaleModeLinear);
    }
    ui.tex_w = 512;
    ui.tex_h = 96;
    ui_make_textures();
    if (!ui.hand_cursor) ui.hand_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    if (!ui.arrow_cursor) ui.arrow_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    ui_rescale();
}

bool ui_open(const char *title) {
    SDL_SetHint("SDL_APP_NAME", "Kilnbrook II");
    SDL_SetHint("SDL_APP_ID", "kilnbrook2");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        rt_log(LOG_WARN, "SDL_Init: %s", SDL_GetError());
        return false;
    }
    // SDL 2 reports no display content scale: the window is 800 x 600
    // screen units, with high pixel density where the display has it.
    int w = 800, h = 600;
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
    int pw, ph;
    if (const char *phone = getenv("KLB_PHONE"))
        if (sscanf(phone, "%dx%d", &pw, &ph) == 2 && pw >= 1 && ph >= 1) {
            w = pw;
            h = ph;
            flags = SDL_WINDOW_HIDDEN;
        }
    SDL_Window *win =
        SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!win) {
        rt_log(LOG_WARN, "SDL_CreateWindow: %s", SDL_GetError());
        return false;
    }
    platform_set_icon(win);
    SDL_Renderer *r = SDL_CreateRenderer(win, -1, 0);
    if (!r) {
        rt_log(LOG_WARN, "SDL_CreateRenderer: %s", SDL_GetError());
        ui.window = win;  // stays until ui_close
        ui.own_window = true;
        return false;
    }
    SDL_RenderSetVSync(r, 1);
    ui_attach(win, r);
    ui.own_window = true;
    SDL_ShowWindow(win);
    return true;
}

void ui_close(void) {
    // The textures die with the renderer. An adopted target stays its
    // owner's; only the toolkit's textures on it go.
    forget_textures(!ui.own_window);
    if (ui.own_window) {
        if (ui.renderer) SDL_DestroyRenderer(ui.renderer);
        if (ui.window) SDL_DestroyWindow(ui.window);
    }
    ui.renderer = nullptr;
    ui.window = nullptr;
    ui.own_window = false;
    ui.atlas_failed = false;
}

SDL_Window *ui_window(void) { return ui.window; }
bool ui_attached(void) { return ui.renderer != nullptr; }
bool ui_compact(void) { return ui.compact; }
float ui_width(void) { return ui.design_w; }
float ui_height(void) { return ui.design_h; }

void ui_backdrop(const uint32_t *argb, int w, int h) {
    if (ui.tex_picture) SDL_DestroyTexture(ui.tex_picture);
    ui.tex_picture = nullptr;
    if (!argb || w < 1 || h < 1 || !ui.renderer) return;
    ui.tex_picture =
        SDL_CreateTexture(ui.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!ui.tex_picture) return;
    SDL_UpdateTexture(ui.tex_picture, nullptr, argb, w * 4);
    // SDL 2 has no pixel-art filter; linear is its stand-in for pictures.
    SDL_SetTextureScaleMode(ui.tex_picture, SDL_ScaleModeLinear);
}

void ui_backdrop_at(float x, float y, float w, float h) {
    ui.picture_at[0] = x;
    ui.picture_at[1] = y;
    ui.picture_at[2] = w;
    ui.picture_at[3] = h;
}

void ui_panel_tile(const uint32_t *argb, int w, int h) {
    if (!argb || w <= 0 || h <= 0 || !ui.renderer) return;
    SDL_Texture *t =
        SDL_CreateTexture(ui.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!t) return;
    SDL_UpdateTexture(t, nullptr, argb, w * 4);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    if (ui.tex_panel) SDL_DestroyTexture(ui.tex_panel);
    ui.tex_panel = t;
    ui.panel_w = w;
    ui.panel_h = h;
}
