// The toolkit's showcase: one screen with every widget, every font slot and
// a scroll area, drawn the same way by the offscreen and the Xvfb tests.
#ifndef KLB_TESTS_UISHOW_H
#define KLB_TESTS_UISHOW_H

#include <SDL.h>

#include "frontend/ui.h"
#include "frontend/ui_local.h"

static Uint64 showcase_clock(void) { return 700; }

// An SDL mouse event at a design point, in the window's coordinates.
static inline void showcase_mouse(Uint32 type, float x, float y) {
    int pw, ph, ww, wh;
    ui_pixel_size(&pw, &ph);
    SDL_GetWindowSize(ui_window(), &ww, &wh);
    SDL_Event e = {};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    int wx = (int)((x * ui.scale + ui.ox) * ww / pw), wy = (int)((y * ui.scale + ui.oy) * wh / ph);
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = wx;
        e.motion.y = wy;
    } else {
        e.button.x = wx;
        e.button.y = wy;
    }
    ui_event(&e);
}

static UiScroll showcase_scroll;
static bool showcase_ticks[3];

// Draws one showcase frame; ui_begin and ui_end are the caller's.
static inline void showcase_draw(void) {
    ui_ticks_ms = showcase_clock;
    ui_logo(24, 14, 76);
    ui_title("Kilnbrook II", 112, 14);
    ui_text(UI_FONT_BODY, UI_GREY, "for The Hollmars II Gold Edition", 118, 82);

    float c = ui_frame("Widgets", 24, 120, 360, 456);
    ui_button("Play", 0, 48, c, 150, 32);
    ui_button("Cancel", 1, 210, c, 150, 32);
    ui_disabled(true);
    ui_button("Update", 0, 48, c + 42, 150, 32);
    ui_disabled(false);
    ui_button("Back", 1, 210, c + 42, 150, 32);
    ui_checkbox("Turn on the comfort patches", &showcase_ticks[0], 48, c + 92, 312);
    ui_checkbox("Turn on the game patches", &showcase_ticks[1], 48, c + 122, 312);
    ui_disabled(true);
    ui_checkbox("Seafaring in free games", &showcase_ticks[2], 48, c + 152, 312);
    ui_disabled(false);
    ui_progress(48, c + 194, 312, 22, 0.62f);
    ui_progress(48, c + 228, 312, 16, -1);
    ui_paragraph(UI_FONT_SMALL, UI_CREAM,
                 "Small text wraps at word boundaries; a word longer than its line, "
                 "Rindfleischetikettierungsüberwachungsaufgabenübertragungsgesetz, "
                 "is cut between characters.",
                 48, c + 262, 312);
    ui_gold(UI_FONT_BODY, "Gold body text", 48, c + 340);

    float f = ui_frame_textured("Fonts II", 408, 120, 368, 244);
    ui_text(UI_FONT_BODY, UI_CREAM, "Body: Größe, café, “Anführung” …", 430, f);
    ui_text(UI_FONT_SMALL, UI_CREAM, "Small: 3 € • ‚low‘ „quotes“ ÿ ß Æ ©", 430, f + 26);
    ui_gold(UI_FONT_BUTTON, "Button label: Bold 18", 430, f + 48);
    ui_gold(UI_FONT_TITLE, "Fraktur ÷ ?", 430, f + 72);
    ui_gold(UI_FONT_NUMERAL, "MDCCXLIV", 430, f + 118);

    float s = ui_frame("Scroll", 408, 376, 368, 200);
    float top = s, h = 576 - 14 - s;
    ui_scroll_begin(&showcase_scroll, 424, top, 336, h, 260);
    float y = top - showcase_scroll.offset;
    y += ui_paragraph(UI_FONT_BODY, UI_CREAM,
                      "The content of a scroll area is clipped to its box; the wheel, "
                      "the thumb and dragging the content move it.",
                      424, y, 300) +
         8;
    ui_button("Inside the area", 0, 424, y, 300, 30);
    ui_checkbox("A tick inside", &showcase_ticks[1], 424, y + 40, 300);
    ui_scroll_end();
}

// Two frames: the first numbers the controls, then the left button goes down
// on "Play" and two Tabs put the focus ring on "Cancel"; the second is the
// showcase. frame_end is ui_end or ui_overlay_end, after a shot request.
static inline void showcase(void (*begin)(void), bool (*end)(void), const char *shot) {
    ui_reset_input();
    showcase_scroll = {};
    showcase_scroll.offset = 40;
    showcase_ticks[0] = true;
    showcase_ticks[1] = false;
    showcase_ticks[2] = true;
    begin();
    showcase_draw();
    end();
    showcase_mouse(SDL_MOUSEBUTTONDOWN, 90, 205);
    ui_press(SDLK_TAB);
    ui_press(SDLK_TAB);
    begin();
    showcase_draw();
    if (shot) ui_shot(shot);
    end();
}

#endif
