// One overlay frame over the game's picture: the dimmed game, the frame with
// its tabs and close button, and the confirmation a game patch asks for.
#include <stdio.h>

#include "devices/platform_sdl.h"
#include "devices/video.h"
#include "frontend/overlay_local.h"
#include "runtime/settings.h"

// overlay_draw rebuilds the overlay from nothing each frame, and a button reports its click in the
// very call that draws it, so drawing and acting are one pass. Positions travel through ov.last:
// layout places the frame and the close button, draw_tabs then derives the scroll area between
// them, and ov_draw_tab fills that area, so the three must run in this order. While
// ov.confirm_patch holds a row, the dialog is drawn on top and alone answers the input.
enum { KEY_RETURN = 13, KEY_ESCAPE = 27 };

// Works from the frame inwards. A compact width of 640 gives fw = 608 (below the cap of 660), fx =
// 16, ix = 44 and iw = 552, so three tabs with two gaps of 10 are 532 / 3 = 177.3 wide.
static void layout(void) {
    OverlayLayout &L = ov.last;
    bool compact = ui_compact();
    float W = ui_width(), H = ui_height();
    L.fw = compact ? (W - 32 < 660 ? W - 32 : 660) : 600;
    L.fh = compact ? H - 24 : 532;
    L.fx = (W - L.fw) / 2;
    L.fy = (H - L.fh) / 2;
    L.ix = L.fx + 28;
    L.iw = L.fw - 56;
    L.tab_h = compact ? 34 : 30;
    L.tab_w = (L.iw - 20) / 3;
    for (int i = 0; i < OV_TABS; i++) L.tab_x[i] = L.ix + i * (L.tab_w + 10);
    L.close_h = compact ? 36 : 32;
    L.close_w = compact ? 170 : 160;
    L.close_x = L.ix + L.iw - L.close_w;
    L.close_y = L.fy + L.fh - 22 - L.close_h;
}

static void draw_tabs(float content_top) {
    OverlayLayout &L = ov.last;
    L.tab_y = content_top - 2;
    for (int i = 0; i < OV_TABS; i++) {
        // A click changes ov.tab before the underline and the content are drawn, so both follow it
        // in the same frame.
        if (ui_button(tr_ov(i), 0, L.tab_x[i], L.tab_y, L.tab_w, L.tab_h)) ov.tab = i;
    }
    // The selected tab is underlined by a full bar.
    ui_progress(L.tab_x[ov.tab] + 8, L.tab_y + L.tab_h + 3, L.tab_w - 16, 8, 1);
    L.area_y = L.tab_y + L.tab_h + 18;
    L.area_h = L.close_y - 12 - L.area_y;
}

// The game's screen size against the window's, beside the close button.
static void draw_info_line(void) {
    const OverlayLayout &L = ov.last;
    int sw = video_width(), sh = video_height(), ww = 0, wh = 0;
    platform_output_size(&ww, &wh);
    // A size below 1 has nothing to show, so the line is left out.
    if (sw < 1 || sh < 1 || ww < 1 || wh < 1) return;
    char line[96];
    // The translated text is itself the format: in each language it must take these four ints, in
    // this order.
    snprintf(line, sizeof line, tr_ov(22), sw, sh, ww, wh);
    ui_text(UI_FONT_SMALL, UI_CREAM, line, L.ix, L.close_y + (L.close_h - ui_line_height(UI_FONT_SMALL)) / 2);
}

static void draw_confirmation(void) {
    OverlayLayout &L = ov.last;
    ui_dim();
    // Lifts the block overlay_draw set for the content behind, or the dialog's own buttons would
    // be inert too.
    ui_block(false);
    bool compact = ui_compact();
    float W = ui_width(), H = ui_height();
    float bh = compact ? 38 : 32;
    float w = compact ? (W - 64 < 560 ? W - 64 : 560) : 500, text_w = w - 56;
    const char *text = tr_ov(56);
    float h = bh + 116 + ui_paragraph_height(UI_FONT_BODY, text, text_w);
    L.dialog_x = (W - w) / 2;
    L.dialog_y = (H - h) / 2;
    L.dialog_w = w;
    L.dialog_h = h;
    float top = ui_frame_textured(tr_ov(55), L.dialog_x, L.dialog_y, w, h);
    ui_paragraph(UI_FONT_BODY, UI_CREAM, text, L.dialog_x + 28, top + 6, text_w);
    L.dialog_button_y = L.dialog_y + h - 24 - bh;
    L.dialog_button_w = 180;
    L.dialog_button_h = bh;
    L.cancel_x = L.dialog_x + 28;
    L.turn_on_x = L.dialog_x + w - 28 - 180;
    bool cancel = ui_button(tr_ov(58), 1, L.cancel_x, L.dialog_button_y, 180, bh);
    bool turn_on = ui_button(tr_ov(57), 0, L.turn_on_x, L.dialog_button_y, 180, bh);
    // Cancelling is tested first, so Escape wins when both keys arrive in one frame.
    if (cancel || ui_key(KEY_ESCAPE)) {
        ov.confirm_patch = -1;
    } else if (turn_on || ui_key(KEY_RETURN)) {
        // confirm_patch is still the row's index here; it may be reset only after this lookup.
        settings_set(patch_defs[ov.confirm_patch].key, 1);
        ov.confirm_patch = -1;
    }
}

void overlay_draw(int with_frame) {
    // overlay_is_open also takes a pending open request, so this call can be the one that opens
    // the overlay.
    if (!overlay_is_open() || !ov_attach()) return;
    ov_take_tile();
    if (with_frame) ui_overlay_begin();
    ui_dim();
    if (ov.confirm_patch >= 0) ui_block(true);  // everything behind the dialog is inert
    layout();
    OverlayLayout &L = ov.last;
    float top = ui_frame_textured("Kilnbrook II", L.fx, L.fy, L.fw, L.fh);
    draw_tabs(top);
    ov_draw_tab();
    if (ov.tab == 0) draw_info_line();
    bool close = ui_button(tr_ov(3), 1, L.close_x, L.close_y, L.close_w, L.close_h);
    // Asked again because ov_draw_tab may just have set it: the dialog then appears in this same
    // frame. While it is up, Escape only cancels the dialog and a click outside the frame closes
    // nothing.
    if (ov.confirm_patch < 0) {
        if (close || ui_key(KEY_ESCAPE) || ui_clicked_outside(L.fx, L.fy, L.fw, L.fh)) ov_set_open(false);
    } else {
        draw_confirmation();
    }
    if (with_frame) ui_overlay_end();
}
