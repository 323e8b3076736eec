// The in-game options overlay: a dialog over the game's picture (Alt+O, the
// script's "options", or on request of the game's patch code) with the tabs
// Settings, Patches and Keys & mouse. It draws with the UI toolkit attached
// to the game's own window and renderer, stores every change at once, and
// tells the patch code which changes need its attention through the change
// word. While it is open it takes all keyboard and mouse input: the game
// sees none, and whatever the game saw held is released to it on opening
// and on closing.
//
// Main thread, except the exported platform_* calls and the panel tile,
// which any thread may make.
#ifndef KLB_OVERLAY_H
#define KLB_OVERLAY_H

#include <stdint.h>

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;

// Bits of the change word: what the user changed that the patch code applies.
enum {
    CHANGE_UI_SCALE = 1,
    CHANGE_DYNAMIC_RES = 2,
    CHANGE_SPEED = 4,    // the speed_4x or speed patch rows
    CHANGE_DISCORD = 8,  // the chat status setting
};

// Exported to the game's patch code; any thread.
extern "C" {
// Opens the overlay at the main loop's next chance.
void platform_open_options(void);
// Any non-zero language is German; the decision from the locale is dropped.
void platform_set_language(int language);
// Raises bits in the change word; bits raised at the same time all stay.
void platform_notify_change(int bits);
// The change word, cleared in the same atomic step.
int platform_take_changes(void);
}

// Remembers the game's window and renderer; the toolkit attaches to them at
// the first opening.
void overlay_init(SDL_Window *window, SDL_Renderer *renderer);
// The game's panel picture for the textured frames, w x h words 0xAARRGGBB
// (1 to 256 each); copied, so the caller keeps its buffer. Any thread.
void overlay_set_panel_tile(const uint32_t *argb, int32_t w, int32_t h);
// Takes a pending open request and answers whether the overlay is open.
bool overlay_is_open(void);
// Opens when closed, closes when open; a pending request is dropped.
void overlay_toggle(void);
void overlay_close(void);
// True when the overlay consumed the event.
bool overlay_event(const SDL_Event *event);
// Draws the overlay when open, after the game's frame and before the present;
// with_frame wraps it in the toolkit's overlay frame.
void overlay_draw(int with_frame);
// The overlay's text of an id in the chosen language; "" for an unknown id.
const char *tr_ov(int id);

#endif
