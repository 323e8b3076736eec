// Text: one run function lays out a line of UTF-8 in a font slot, with
// kerning, and either measures it or draws it as quads from the glyph atlas
// in a vertical two-colour gradient. Everything else (shadowed and gold
// text, titles with a Roman numeral, wrapped paragraphs) stands on it.
#include <string.h>

#include "frontend/ui_local.h"

#define SHADOW 0xd0000000u
#define GOLD_TOP 0xff00ffffu
#define GOLD_BOTTOM 0xff30beffu
#define TITLE_SHADOW 0xff041834u
#define TITLE_TOP 0xff72e7ffu
#define TITLE_BOTTOM 0xff107ad8u
enum { HEAD_MAX = 95, LINE_MAX = 1023 };

uint32_t ui_decode(const char **pp) {
    const unsigned char *p = (const unsigned char *)*pp;
    uint32_t b = *p++;
    if (b < 0x80) {
        *pp = (const char *)p;
        return b;
    }
    int n = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t c = b & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
    for (int i = 0; i < n; i++, p++) {
        // A missing continuation byte ends the sequence; decoding resumes at it.
        if ((*p & 0xC0) != 0x80) {
            *pp = (const char *)p;
            return '?';
        }
        c = c << 6 | (*p & 0x3F);
    }
    *pp = (const char *)p;
    return c;
}

static uint8_t mix(uint32_t top, uint32_t bottom, int shift, float t) {
    float a = (float)(top >> shift & 255), b = (float)(bottom >> shift & 255);
    return (uint8_t)(int)(a + (b - a) * t);
}

static SDL_Color at_row(uint32_t top, uint32_t bottom, float y, float grad_y, float grad_h) {
    float t = (y - grad_y) / grad_h;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return {mix(top, bottom, 0, t), mix(top, bottom, 8, t), mix(top, bottom, 16, t),
            mix(top, bottom, 24, t)};
}

float ui_run(int slot, uint32_t top, uint32_t bottom, const char *text, bool draw, float x,
             float y, float grad_y, float grad_h) {
    UiFont *f = &ui.fonts[slot];
    if (!ui.atlas || !f->font_data) return 0;
    float zoom = ui.scale / ui.raster_scale, pen = x;
    int prev = -1;
    for (const char *p = text; *p && *p != '\n';) {
        uint32_t c = ui_decode(&p);
        int g = ui_glyph_index(c);
        if (f->lacks[g]) g = UI_GLYPH_QUESTION;
        if (g == UI_GLYPH_QUESTION) c = '?';
        if (prev >= 0) pen += stbtt_GetCodepointKernAdvance(&f->info, prev, (int)c) * f->pixel_scale;
        prev = (int)c;
        float gx = 0, gy = 0;
        stbtt_aligned_quad q;
        stbtt_GetPackedQuad(f->glyphs, ui.atlas_size, ui.atlas_size, g, &gx, &gy, &q, 0);
        if (draw && q.x1 > q.x0) {
            float xs[2] = {pen + q.x0 * zoom, pen + q.x1 * zoom};
            float ys[2] = {y + q.y0 * zoom, y + q.y1 * zoom};
            float us[2] = {q.s0, q.s1}, vs[2] = {q.t0, q.t1};
            ui_text_quad(xs, ys, us, vs, at_row(top, bottom, ys[0], grad_y, grad_h),
                         at_row(top, bottom, ys[1], grad_y, grad_h));
        }
        pen += gx * zoom;
    }
    if (draw) ui_flush_text();
    return pen - x;
}

static float px_x(float x) { return x * ui.scale + ui.ox; }
static float baseline(int slot, float y) {
    return (float)ui_round(y * ui.scale + ui.oy + ui.fonts[slot].ascent);
}
static float shadow_offset(float times) {
    int d = ui_round(times * ui.scale);
    return (float)(d < 1 ? 1 : d);
}

float ui_text(int slot, uint32_t colour, const char *text, float x, float y) {
    float px = px_x(x), by = baseline(slot, y), d = shadow_offset(1);
    ui_run(slot, SHADOW, SHADOW, text, true, px + d, by + d, 0, 1);
    return ui_run(slot, colour, colour, text, true, px, by, 0, 1) / ui.scale;
}

// Shadowed gold at a pixel pen and baseline; the gradient spans the em of
// em_slot. Returns the advance in pixels.
static float gold_px(int slot, const char *text, float px, float by, int em_slot) {
    float em = ui.fonts[em_slot].em * ui.scale, d = shadow_offset(1);
    ui_run(slot, SHADOW, SHADOW, text, true, px + d, by + d, 0, 1);
    return ui_run(slot, GOLD_TOP, GOLD_BOTTOM, text, true, px, by, by - 0.7f * em, 0.75f * em);
}

float ui_gold(int slot, const char *text, float x, float y) {
    return gold_px(slot, text, px_x(x), baseline(slot, y), slot) / ui.scale;
}

float ui_text_width(int slot, const char *text) {
    return ui_run(slot, 0, 0, text, false, 0, 0, 0, 1) / ui.scale;
}

float ui_line_height(int slot) { return ui.fonts[slot].line_height / ui.scale; }

// A title's head (up to and with its last blank) and its Roman numeral, when
// the last word is one; the head is cut to 95 bytes at a character boundary.
static const char *split_title(const char *text, char head[HEAD_MAX + 1]) {
    const char *blank = strrchr(text, ' ');
    const char *numeral = "";
    size_t n = strlen(text);
    if (blank && blank[1] && strspn(blank + 1, "IVX") == strlen(blank + 1)) {
        numeral = blank + 1;
        n = (size_t)(numeral - text);
    }
    if (n > HEAD_MAX) {
        n = HEAD_MAX;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    memcpy(head, text, n);
    head[n] = 0;
    return numeral;
}

float ui_title_width(const char *text) {
    char head[HEAD_MAX + 1];
    const char *numeral = split_title(text, head);
    return (ui_run(UI_FONT_BIG, 0, 0, head, false, 0, 0, 0, 1) +
            ui_run(UI_FONT_BIG_NUMERAL, 0, 0, numeral, false, 0, 0, 0, 1)) /
           ui.scale;
}

void ui_title(const char *text, float x, float y) {
    char head[HEAD_MAX + 1];
    const char *numeral = split_title(text, head);
    float A = ui.fonts[UI_FONT_BIG].ascent;
    float px = px_x(x), by = (float)ui_round((float)ui_round(y * ui.scale + ui.oy) + A);
    float f = shadow_offset(2), gy = by - 0.62f * A, gh = 0.68f * A;
    ui_run(UI_FONT_BIG, TITLE_SHADOW, TITLE_SHADOW, head, true, px + f, by + f, 0, 1);
    float w = ui_run(UI_FONT_BIG, TITLE_TOP, TITLE_BOTTOM, head, true, px, by, gy, gh);
    ui_run(UI_FONT_BIG_NUMERAL, TITLE_SHADOW, TITLE_SHADOW, numeral, true, px + w + f, by + f, 0,
           1);
    ui_run(UI_FONT_BIG_NUMERAL, TITLE_TOP, TITLE_BOTTOM, numeral, true, px + w, by, gy, gh);
}

// A frame's title centred over w: head in slot 3, numeral in slot 4, each in
// gold measured by its own em. Used by the frames.
void ui_frame_title(const char *text, float x, float w, float t) {
    char head[HEAD_MAX + 1];
    const char *numeral = split_title(text, head);
    float hw = ui_run(UI_FONT_TITLE, 0, 0, head, false, 0, 0, 0, 1);
    float nw = ui_run(UI_FONT_NUMERAL, 0, 0, numeral, false, 0, 0, 0, 1);
    float dx = x + (w - (hw + nw) / ui.scale) / 2;
    float by = (float)ui_round((t + 4) * ui.scale + ui.oy + ui.fonts[UI_FONT_TITLE].ascent);
    float adv = gold_px(UI_FONT_TITLE, head, px_x(dx), by, UI_FONT_TITLE);
    gold_px(UI_FONT_NUMERAL, numeral, px_x(dx) + adv, by, UI_FONT_NUMERAL);
}

// ---- paragraphs ----

struct Para {
    int slot;
    uint32_t colour;
    bool draw;
    float x, top, h, width;
    char line[LINE_MAX + 1];
    size_t len;
};

static bool continuation(char c) { return ((unsigned char)c & 0xC0) == 0x80; }

static void draw_line(Para *p, const char *s, size_t n) {
    if (!p->draw || n == 0) return;
    char buf[LINE_MAX + 1];
    memcpy(buf, s, n);
    buf[n] = 0;
    ui_text(p->slot, p->colour, buf, p->x, p->top);
}

// Ends the line at the line top and starts an empty one below.
static void break_line(Para *p) {
    draw_line(p, p->line, p->len);
    p->top += p->h;
    p->len = 0;
    p->line[0] = 0;
}

static size_t first_char(const char *s, size_t len) {
    size_t n = 1;
    while (n < len && continuation(s[n])) n++;
    return n;
}

// While the line is wider than the width, its longest fitting prefix (at a
// character boundary; at least one character) goes onto a line of its own.
// A single character stays, however wide: cutting it would leave an empty
// line behind.
static void cut_wide(Para *p) {
    while (first_char(p->line, p->len) < p->len && ui_text_width(p->slot, p->line) > p->width) {
        size_t cut = 0;
        for (size_t n = p->len - 1; n >= 2 && !cut; n--) {
            if (continuation(p->line[n])) continue;
            char keep = p->line[n];
            p->line[n] = 0;
            if (ui_text_width(p->slot, p->line) <= p->width) cut = n;
            p->line[n] = keep;
        }
        if (!cut) cut = first_char(p->line, p->len);
        draw_line(p, p->line, cut);
        memmove(p->line, p->line + cut, p->len - cut + 1);
        p->len -= cut;
        p->top += p->h;
    }
}

// Greedy wrap of one word. The line holds at most 1023 bytes: a line that
// would grow past that is ended first, and a longer word goes on in pieces.
static void add_word(Para *p, const char *w, size_t n) {
    bool joined = false;  // the rest of a word whose piece is on the line
    for (;;) {
        size_t blank = p->len && !joined ? 1 : 0;
        if (p->len + blank + n <= LINE_MAX) {
            size_t was = p->len;
            if (blank) p->line[p->len++] = ' ';
            memcpy(p->line + p->len, w, n);
            p->len += n;
            p->line[p->len] = 0;
            if (was && !joined && ui_text_width(p->slot, p->line) > p->width) {
                p->line[was] = 0;
                p->len = was;
                break_line(p);
                memcpy(p->line, w, n);
                p->len = n;
                p->line[n] = 0;
            }
            cut_wide(p);
            return;
        }
        if (p->len && !joined) {
            break_line(p);
            continue;
        }
        size_t piece = LINE_MAX - p->len;
        while (piece > 0 && continuation(w[piece])) piece--;
        if (piece == 0) {
            break_line(p);
            continue;
        }
        memcpy(p->line + p->len, w, piece);
        p->len += piece;
        p->line[p->len] = 0;
        cut_wide(p);
        w += piece;
        n -= piece;
        joined = true;
    }
}

static float paragraph(int slot, uint32_t colour, const char *text, float x, float y, float width,
                       bool draw) {
    static Para p;
    p = {slot, colour, draw, x, y, ui_line_height(slot), width, {0}, 0};
    for (const char *s = text;;) {
        const char *e = s;
        while (*e && *e != ' ' && *e != '\n') e++;
        add_word(&p, s, (size_t)(e - s));
        if (*e == ' ') {
            s = e + 1;
            continue;
        }
        draw_line(&p, p.line, p.len);
        if (!*e) return p.top + p.h - y;
        p.len = 0;
        p.line[0] = 0;
        p.top += p.h;
        s = e + 1;
    }
}

float ui_paragraph(int slot, uint32_t colour, const char *text, float x, float y, float width) {
    return paragraph(slot, colour, text, x, y, width, true);
}

float ui_paragraph_height(int slot, const char *text, float width) {
    return paragraph(slot, 0, text, 0, 0, width, false);
}

void ui_logo(float x, float y, float size) { ui_stretch(ui.logo, ui_px(x, y, size, size)); }
