// Inside the options overlay: its state record, the rows of its tabs and the
// geometry of the last frame drawn. Not for callers; tests read it to aim
// their clicks and to set the state a case starts from.
#ifndef KLB_OVERLAY_LOCAL_H
#define KLB_OVERLAY_LOCAL_H

#include <stdint.h>

#include <atomic>

#include "frontend/locale.h"
#include "frontend/overlay.h"
#include "frontend/patch_defs.h"
#include "frontend/ui.h"

enum {
    OV_TEXTS = 67,
    OV_SETTING_ROWS = 8,
    OV_TABS = 3,
    OV_LABEL_MAX = 160,  // a settings button's label and its zero byte
    OV_PATCH_LABEL_MAX = 120,
    OV_SHOT_PATH = 1100,  // the toolkit's longest screenshot path and its zero byte
};

// Where the last frame put things, design units.
struct OverlayLayout {
    float fx, fy, fw, fh;           // the frame
    float ix, iw;                   // its inner column
    float tab_x[OV_TABS], tab_y, tab_w, tab_h;
    float area_y, area_h;           // the tab's scroll area over the inner column
    float close_x, close_y, close_w, close_h;
    float setting_y[OV_SETTING_ROWS];  // top of each settings button, scrolled
    float patch_y[PATCH_ROWS];         // each patch row's y, scrolled
    float dialog_x, dialog_y, dialog_w, dialog_h;  // the confirmation, when shown
    float cancel_x, turn_on_x, dialog_button_y, dialog_button_w, dialog_button_h;
};

struct OverlayState {
    // Shared with other threads.
    std::atomic<int> want_open{0};
    std::atomic<int> change_bits{0};
    std::atomic<int> lang_german{-1};  // -1 not decided, 0 English, 1 German
    // Main thread.
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    bool open = false;
    int tab = 0;                       // kept while closed
    UiScroll scroll[OV_TABS] = {};     // one per tab, kept while closed
    int confirm_patch = -1;            // row waiting for confirmation
    OverlayLayout last = {};
};
extern OverlayState ov;

// The user's preferred locales, and whether the handheld edition's music is
// imported (tests put their own answers here).
extern int (*ov_locales)(Locale *out, int max);
extern bool (*ov_ds_music)(void);

// Opening and closing: the toolkit's input starts afresh and the game gets
// a release for every key and button it saw held.
void ov_set_open(bool open);
// Attaches the toolkit to the game's window when it is not yet; false while
// there is nothing to draw on.
bool ov_attach(void);
// Hands a new panel tile to the toolkit.
void ov_take_tile(void);

// The settings rows (0 to 7): the button's label and what a click does.
void ov_setting_label(int row, char *out, int size);
void ov_setting_click(int row);
// A patch row's label; a click on it (numeric rows cycle, on/off rows flip,
// or wait for the confirmation).
void ov_patch_label(int row, char *out, int size);
void ov_patch_click(int row);
// Draws the selected tab's content into the area of ov.last.
void ov_draw_tab(void);

#endif
