// The input model: SDL events become a small picture of one frame's user
// actions in design units (pointer, press and release points, wheel, queued
// keys) plus the keyboard focus, which moves over the controls numbered in
// drawing order. Controls read the picture while they are drawn; the frame's
// end clears what belongs to one frame.
#include <string.h>

#include "frontend/ui_local.h"

// An event position (window coordinates) in design units. SDL 2 hands out
// positions in the renderer's logical coordinates while a logical size is
// set (the game's window between overlay frames): those go back to window
// coordinates first.
static void to_design(int ex, int ey, float *x, float *y) {
    float wx = (float)ex, wy = (float)ey;
    int lw = 0, lh = 0;
    if (ui.renderer) SDL_RenderGetLogicalSize(ui.renderer, &lw, &lh);
    if (lw > 0 && lh > 0) {
        int ix, iy;
        SDL_RenderLogicalToWindow(ui.renderer, wx, wy, &ix, &iy);
        wx = (float)ix;
        wy = (float)iy;
    }
    int pw, ph, ww = 0, wh = 0;
    ui_pixel_size(&pw, &ph);
    if (ui.window) SDL_GetWindowSize(ui.window, &ww, &wh);
    float dx = ww > 0 && pw > 0 ? (float)pw / ww : 1, dy = wh > 0 && ph > 0 ? (float)ph / wh : 1;
    *x = (wx * dx - ui.ox) / ui.scale;
    *y = (wy * dy - ui.oy) / ui.scale;
}

// Text for the entry field, in the order it came: UTF-8 characters, and
// '\b' for a Backspace. Control characters (the line ends of a pasted text)
// and broken sequences are left out; what does not fit into one frame's
// share is lost whole characters at a time.
static void type_text(const char *t) {
    for (const unsigned char *p = (const unsigned char *)t; *p;) {
        int n = *p < 0x80 ? 1 : *p >= 0xf8 ? 0 : *p >= 0xf0 ? 4 : *p >= 0xe0 ? 3 : *p >= 0xc0 ? 2 : 0;
        bool whole = n > 0 && *p >= 0x20 && *p != 0x7f;
        for (int i = 1; i < n && whole; i++) whole = (p[i] & 0xc0) == 0x80;
        if (!whole) {
            p++;
            continue;
        }
        if (ui.ntyped + n > UI_TYPED) return;
        memcpy(ui.typed + ui.ntyped, p, (size_t)n);
        ui.ntyped += n;
        ui.typed[ui.ntyped] = 0;
        p += n;
    }
}

static void type_backspace(void) {
    if (ui.ntyped >= UI_TYPED) return;
    ui.typed[ui.ntyped++] = '\b';
    ui.typed[ui.ntyped] = 0;
}

static void paste(void) {
    if (!SDL_HasClipboardText()) return;
    char *t = SDL_GetClipboardText();
    if (t) type_text(t);
    SDL_free(t);
}

static void key_down(int k, Uint16 mod) {
    if (k == SDLK_AC_BACK) k = SDLK_ESCAPE;
    if ((k == SDLK_v && (mod & KMOD_CTRL)) || (k == SDLK_INSERT && (mod & KMOD_SHIFT))) paste();
    if (k == SDLK_BACKSPACE) type_backspace();
    int n = ui.last_nbuttons;
    if (k == SDLK_TAB && n > 0) {
        // The first Tab after a pointer press only shows the ring again.
        if (ui.show_focus || ui.focus < 0) {
            bool back = (mod & KMOD_SHIFT) != 0;
            if (ui.focus < 0)
                ui.focus = back ? n - 1 : 0;
            else
                ui.focus = back ? (ui.focus + n - 1) % n : (ui.focus + 1) % n;
        }
        ui.show_focus = true;
        return;
    }
    bool activate = k == SDLK_RETURN || k == SDLK_KP_ENTER || k == SDLK_SPACE;
    if (activate && ui.show_focus && ui.focus >= 0) {
        ui.activated = ui.focus;
        return;
    }
    if (ui.nkeys < UI_KEYS) ui.keys[ui.nkeys++] = k;
}

void ui_event(const SDL_Event *e) {
    switch (e->type) {
    case SDL_WINDOWEVENT:
        if (e->window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
            e->window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED)
            ui_rescale();
        else if (e->window.event == SDL_WINDOWEVENT_LEAVE)
            ui.mouse_x = ui.mouse_y = -1;
        break;
    case SDL_MOUSEMOTION:
        to_design(e->motion.x, e->motion.y, &ui.mouse_x, &ui.mouse_y);
        break;
    case SDL_MOUSEBUTTONDOWN:
        if (e->button.button != SDL_BUTTON_LEFT) break;
        to_design(e->button.x, e->button.y, &ui.down_x, &ui.down_y);
        ui.mouse_x = ui.down_x;
        ui.mouse_y = ui.down_y;
        ui.held = true;
        ui.show_focus = false;  // using the pointer hides the ring; the focus stays
        break;
    case SDL_MOUSEBUTTONUP:
        if (e->button.button != SDL_BUTTON_LEFT || !ui.held) break;
        to_design(e->button.x, e->button.y, &ui.up_x, &ui.up_y);
        ui.held = false;
        ui.released = true;
        break;
    case SDL_MOUSEWHEEL:
        ui.wheel_steps +=
            e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e->wheel.preciseY : e->wheel.preciseY;
        break;
    case SDL_KEYDOWN:
        key_down(e->key.keysym.sym, e->key.keysym.mod);
        break;
    case SDL_TEXTINPUT:
        type_text(e->text.text);
        break;
    default:
        break;
    }
}

bool ui_key(int key) {
    if (ui.blocked) return false;
    for (int i = 0; i < ui.nkeys; i++)
        if (ui.keys[i] == key) return true;
    return false;
}

void ui_block(bool on) { ui.blocked = on; }
void ui_disabled(bool on) { ui.disabled = on; }
void ui_drop_keys(void) { ui.nkeys = 0; }

void ui_set_hand(bool hand) {
    if (hand == ui.hand_shown) return;
    SDL_Cursor *c = hand ? ui.hand_cursor : ui.arrow_cursor;
    if (c) SDL_SetCursor(c);
    ui.hand_shown = hand;
}

void ui_reset_input(void) {
    ui.mouse_x = ui.mouse_y = -1;
    ui.held = ui.released = ui.click_taken = ui.drag_claimed = false;
    ui.show_focus = ui.over_button = false;
    ui.wheel_steps = 0;
    ui.nkeys = 0;
    ui.ntyped = 0;
    ui.typed[0] = 0;
    ui.focus = ui.activated = -1;
    if (ui.hand_shown) ui_set_hand(false);
}

static bool inside(float px, float py, float x, float y, float w, float h) {
    return px >= x && px < x + w && py >= y && py < y + h;
}

bool ui_clicked_outside(float x, float y, float w, float h) {
    if (ui.blocked || !ui.released || ui.click_taken || ui.drag_claimed) return false;
    if (inside(ui.down_x, ui.down_y, x, y, w, h) || inside(ui.up_x, ui.up_y, x, y, w, h))
        return false;
    ui.click_taken = true;
    return true;
}

void ui_click(float x, float y) {
    ui.mouse_x = ui.down_x = ui.up_x = x;
    ui.mouse_y = ui.down_y = ui.up_y = y;
    ui.released = true;
}

void ui_wheel(float x, float y, float steps) {
    ui.mouse_x = x;
    ui.mouse_y = y;
    ui.wheel_steps += steps;
}

void ui_press(int key) {
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    ui_event(&e);
}

// ---- the frame's share ----

void ui_input_frame_start(void) {
    ui.nbuttons = 0;
    ui.over_button = ui.blocked = ui.disabled = false;
}

bool ui_input_happened(void) {
    return ui.released || ui.activated >= 0 || ui.nkeys > 0 || ui.ntyped > 0;
}

void ui_input_frame_end(void) {
    ui_set_hand(ui.over_button);
    // Another set of controls (a page switch): the old focus means nothing.
    if (ui.nbuttons != ui.last_nbuttons) ui.focus = -1;
    ui.last_nbuttons = ui.nbuttons;
    ui.released = ui.click_taken = false;
    ui.activated = -1;
    ui.nkeys = 0;
    ui.ntyped = 0;
    ui.typed[0] = 0;
    ui.wheel_steps = 0;
    if (!ui.held) ui.drag_claimed = false;
}
