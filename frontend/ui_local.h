// Inside the UI toolkit: its one state record and the pieces its files share
// (the scale rule, the renderer layer, text runs, the hit test). Not for
// callers; tests read the metrics through it.
#ifndef KLB_UI_LOCAL_H
#define KLB_UI_LOCAL_H

#include <SDL.h>
#include <stb_rect_pack.h>  // before stb_truetype: the packer it uses
#include <stb_truetype.h>
#include <stdint.h>

#include "frontend/ui.h"

enum {
    UI_GLYPHS = 200,       // U+0020-007E, U+00A0-00FF and nine extras
    UI_GLYPH_QUESTION = 31,
    UI_QUADS = 1024,       // text quads drawn in one call
    UI_KEYS = 16,
    UI_TYPED = 2048,       // bytes of typed or pasted text one frame takes
    UI_SHOT_MAX = 1099,    // longest screenshot path
    UI_ATLAS_MAX = 4096,   // largest atlas edge tried
};

struct UiFont {
    const unsigned char *font_data;
    float em;                    // design units
    stbtt_fontinfo info;
    float pixel_scale;           // font units to pixels at the window's scale
    float ascent, line_height;   // pixels
    stbtt_packedchar glyphs[UI_GLYPHS];
    bool lacks[UI_GLYPHS];       // the face has no such glyph: drawn as "?"
};

// A pixel rectangle of the target.
struct UiRect {
    int x, y, w, h;
};

struct UiState {
    // Target and design space.
    SDL_Window *window;
    SDL_Renderer *renderer;
    bool own_window;
    bool compact;
    float design_w, design_h;
    float scale;
    float ox, oy;
    // The scale the glyphs are rasterised at: the window's own, unless the
    // atlas would not fit the renderer; they are then drawn scaled up.
    float raster_scale;
    UiFont fonts[UI_FONTS];
    SDL_Texture *atlas;
    int atlas_size;
    int atlas_builds;
    bool atlas_failed;  // at the current scale
    SDL_Texture *logo;
    SDL_Texture *tex_green, *tex_red, *tex_edge, *tex_stone, *tex_panel;
    int panel_w, panel_h;
    int tex_w, tex_h;
    SDL_Texture *tex_picture;
    float picture_at[4];
    SDL_Cursor *hand_cursor, *arrow_cursor;
    // The renderer draws a textured quad from one texel too few along each
    // axis (SDL 2's software renderer); see ui_draw.cpp.
    bool short_spans;
    int indices[UI_QUADS * 6];
    SDL_Vertex verts[UI_QUADS * 4];
    int nquads;

    // Input (design units).
    float mouse_x, mouse_y;
    bool held;
    float down_x, down_y, up_x, up_y;
    bool released, click_taken, drag_claimed;
    float wheel_steps;
    int keys[UI_KEYS], nkeys;
    char typed[UI_TYPED + 1];  // text typed in this frame, UTF-8
    int ntyped;
    int focus;
    bool show_focus;
    int activated;
    bool blocked, disabled;
    int nbuttons, last_nbuttons;
    bool over_button, hand_shown;

    // Scroll clip and the pending screenshot.
    bool clip_on;
    float clip_x0, clip_y0, clip_x1, clip_y1;
    char shot_path[UI_SHOT_MAX + 1];
};
extern UiState ui;

// ---- target (ui.cpp) ----
// The scale rule for a window of W x H pixels.
struct UiLayout {
    float scale, ox, oy, design_w, design_h;
};
UiLayout ui_layout_for(int W, int H, bool compact);
// Follows the window's pixel size; rebuilds the atlas when the scale changed.
void ui_rescale(void);
// The window's size in pixels (0 x 0 without a target).
void ui_pixel_size(int *w, int *h);

// ---- renderer layer (ui_draw.cpp) ----
// The pixel rectangle of a design rectangle, edges rounded to nearest, so
// neighbours share their edges.
UiRect ui_px(float x, float y, float w, float h);
int ui_round(float v);
// Bevel unit: max(1, round(1.25 scale)).
int ui_bevel_unit(void);
void ui_fill(UiRect r, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
// A quad with one colour on its top edge and another on its bottom edge.
void ui_fill_gradient(UiRect r, SDL_Color top, SDL_Color bottom);
// A window of tw x th texels, each 1.25 scale pixels, at offsets u, v.
void ui_textured(SDL_Texture *tex, UiRect r, float u, float v, int tw, int th);
// The whole texture stretched onto r; nothing without a texture.
void ui_stretch(SDL_Texture *tex, UiRect r);
// Bevel bands: raised (lit top and left) or sunken, thickness t.
void ui_edges(bool sunken, UiRect r, int t, float seed);
void ui_focus_ring(UiRect r, int b);
// Draws the waiting text quads.
void ui_flush_text(void);
void ui_text_quad(const float x[2], const float y[2], const float u[2], const float v[2],
                  SDL_Color top, SDL_Color bottom);
SDL_Color ui_colour(uint32_t abgr);

// ---- text (ui_text.cpp) ----
// Advance of one line in pixels; x, y the pen start with y on the baseline;
// the gradient runs from top at pixel row grad_y over grad_h rows to bottom.
float ui_run(int slot, uint32_t top, uint32_t bottom, const char *text, bool draw, float x,
             float y, float grad_y, float grad_h);
// A frame's title centred over the design span x .. x + w, line top t.
void ui_frame_title(const char *text, float x, float w, float t);
// Glyph index of a codepoint, "?" outside the glyph set.
int ui_glyph_index(uint32_t codepoint);
// Decodes one UTF-8 codepoint at *p and advances *p.
uint32_t ui_decode(const char **p);

// ---- input (ui_input.cpp) ----
bool ui_input_happened(void);
void ui_input_frame_start(void);
void ui_input_frame_end(void);
// Shows the hand over a control, the arrow elsewhere.
void ui_set_hand(bool hand);

// ---- widgets (ui_widgets.cpp) ----
enum : uint64_t {
    UI_INDEX = 0xffffffffull,
    UI_HOVERED = 1ull << 32,
    UI_PRESSED = 1ull << 40,
    UI_CLICKED = 1ull << 48,
};
uint64_t ui_control(float x0, float y0, float x1, float y1);
// The clock of the indeterminate progress bar (SDL's ticks; tests set it).
extern Uint64 (*ui_ticks_ms)(void);

// ---- generated textures (ui_texture.cpp) ----
struct ColourStop {
    uint8_t r, g, b, a;
    float quantile;  // upper end of the band as a fraction of all texels
};
// RGBA bytes of the mottled pattern into out (w x h x 4); false when a
// working buffer cannot be had.
bool ui_mottled_pixels(uint8_t *out, int w, int h, const ColourStop *stops, int stop_count,
                       uint32_t seed, float period);
SDL_Texture *ui_mottled(int w, int h, const ColourStop *stops, int stop_count, uint32_t seed,
                        float period);
// The five textures of an attachment.
void ui_make_textures(void);

#endif
