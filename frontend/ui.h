// The UI toolkit: an immediate-mode toolkit on an SDL renderer that draws the
// program's own interface (the launcher's window, the options overlay over
// the game's picture). Callers describe every control again in every frame
// and get back what the user did to it in that frame; the toolkit keeps all
// of its state in module-level variables. Main thread only.
//
// Positions and sizes are design units: an 800 x 600 space centred in the
// window with black margins (letterbox), or, in the compact layout chosen by
// the environment variable KLB_PHONE, a space 400 units high whose width
// follows the window. Colours are words 0xAABBGGRR (red in the lowest byte).
//
// A frame: ui_begin (own window) or ui_overlay_begin (over somebody else's
// picture), then the controls in drawing order, then ui_end / ui_overlay_end.
// Events go to ui_event between frames.
//
// Over the game's window: attach once to its window and renderer, and draw
// with the renderer's logical size off (the main loop does so around the
// overlay); pointer events may arrive in the logical coordinates SDL 2 hands
// out while a logical size is set, ui_event takes them back to the window.
#ifndef KLB_UI_H
#define KLB_UI_H

#include <stddef.h>
#include <stdint.h>

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;

// Font slots: what callers pass as `slot` to the text functions.
enum {
    UI_FONT_BODY = 0,        // Alegreya Sans 19: body text, check boxes, paragraphs
    UI_FONT_SMALL = 1,       // Alegreya Sans 15.5
    UI_FONT_BUTTON = 2,      // Alegreya Sans Bold 18: button labels
    UI_FONT_TITLE = 3,       // UnifrakturCook 34: frame titles
    UI_FONT_NUMERAL = 4,     // Cinzel Black 30: Roman numeral of a frame title
    UI_FONT_BIG = 5,         // UnifrakturCook 58: the big title
    UI_FONT_BIG_NUMERAL = 6, // Cinzel Black 54
    UI_FONTS = 7,
};

// Colours callers use (0xAABBGGRR).
#define UI_CREAM 0xffd2e8f0u  // body text (240, 232, 210)
#define UI_GREY 0xffa2b0b4u   // disabled controls and hints (180, 176, 162)

// ---- target, design space, shared pictures ----

// Opens the toolkit's own window (800 x 600, hidden until attached) with a
// renderer and attaches to it; false after one warning on failure.
bool ui_open(const char *title);
// Adopts a window and renderer owned by the caller (the game's window).
void ui_attach(SDL_Window *window, SDL_Renderer *renderer);
// Destroys the toolkit's own renderer and window; every texture is forgotten.
// An adopted target stays with its owner (only the toolkit's textures on it
// go): call this before destroying an adopted renderer.
void ui_close(void);
SDL_Window *ui_window(void);
bool ui_attached(void);
bool ui_compact(void);
// The design size: 800 x 600, or (window width / scale) x 400 when compact.
float ui_width(void);
float ui_height(void);
// The backdrop picture drawn by ui_begin: w x h words 0xAARRGGBB; no pixels
// removes it. ui_backdrop_at places it (design units; 0, 0, 800, 600 at start).
void ui_backdrop(const uint32_t *argb, int w, int h);
void ui_backdrop_at(float x, float y, float w, float h);
// Replaces the tile of textured frames (words 0xAARRGGBB); an empty or
// unusable picture leaves the old tile.
void ui_panel_tile(const uint32_t *argb, int w, int h);

// ---- the own window's life (ui_window.cpp) ----

// Sleeps until an event comes or timeout_ms passes (0: only what is there),
// then feeds every waiting event to ui_event. Returns UI_WAIT_* bits: events
// came, and the user asked to close the window (a quit event or a close
// request) meanwhile.
enum { UI_WAIT_EVENTS = 1, UI_WAIT_CLOSE = 2 };
int ui_wait(int timeout_ms);
// Hides the window, or shows and raises it again.
void ui_show(bool shown);
// The X11 id of the window, for dialogs of other programs; 0 when none.
unsigned long ui_native_window(void);
// The key code of a key's name ("Return", "Escape", "A"); 0 for no key.
int ui_key_from_name(const char *name);
// What made the last failing toolkit call fail.
const char *ui_error(void);

// ---- text ----

// One line (up to a newline) with a drop shadow; x, y is the line's top-left.
// Returns the width.
float ui_text(int slot, uint32_t colour, const char *text, float x, float y);
// The same in the gold gradient.
float ui_gold(int slot, const char *text, float x, float y);
float ui_text_width(int slot, const char *text);
float ui_line_height(int slot);
// The big title: its last word in Cinzel when it is a Roman numeral (I, V, X).
void ui_title(const char *text, float x, float y);
float ui_title_width(const char *text);
// Word-wrapped text no wider than width; returns its height.
float ui_paragraph(int slot, uint32_t colour, const char *text, float x, float y, float width);
float ui_paragraph_height(int slot, const char *text, float width);
// The program's logo stretched into the square (x, y, size, size).
void ui_logo(float x, float y, float size);

// ---- input ----

// Feeds one SDL event (pointer, buttons, wheel, keys, window size changes).
void ui_event(const SDL_Event *event);
// The SDL key code was pressed in this frame; false while blocked.
bool ui_key(int key);
// Controls drawn after ui_block(true) are inert and keys are hidden (under a
// modal); after ui_disabled(true) they are greyed and inert. Both end with
// the frame.
void ui_block(bool on);
void ui_disabled(bool on);
void ui_drop_keys(void);
void ui_reset_input(void);
// A click began and ended outside the rectangle in this frame; takes it.
bool ui_clicked_outside(float x, float y, float w, float h);
// Synthetic input for scripts, in design units: a full click (no pressed
// look), wheel steps at a point (positive: away from the user), a key press.
void ui_click(float x, float y);
void ui_wheel(float x, float y, float steps);
void ui_press(int key);

// ---- widgets ----

// Style 1: the red face (cancel, close, back); any other: green. Returns
// true when clicked (or activated from the keyboard) in this frame.
bool ui_button(const char *label, int style, float x, float y, float w, float h);
// A one-line text field over text (size bytes with its end): typed text and
// a paste (Ctrl+V, Shift+Insert) go to its end, Backspace takes the last
// character, while no block is on. The end of a text too long for the
// field stays in view. Returns true when the text changed in this frame.
bool ui_entry(char *text, size_t size, float x, float y, float w, float h);
// A tick box with its label; a click flips *value and returns true.
bool ui_checkbox(const char *label, bool *value, float x, float y, float w);
// fraction 0 to 1 fills the bar; a negative fraction bounces a block
// (work of unknown length).
void ui_progress(float x, float y, float w, float h, float fraction);
// Frames with a bevel and an optional title; return the design y where the
// content starts. The textured frame is tiled with the panel tile.
float ui_frame(const char *title, float x, float y, float w, float h);
float ui_frame_textured(const char *title, float x, float y, float w, float h);
// Darkens the whole window (under a dialog).
void ui_dim(void);

// ---- frame cycle, scroll areas, screenshots ----

// Own window: clears, draws the page background; ui_end presents. The result
// is true when something happened (a click ended, a control was activated,
// keys were queued): the caller then draws the next frame at once.
void ui_begin(void);
bool ui_end(void);
// Over somebody else's picture: follows the window's size, neither clears
// nor presents.
void ui_overlay_begin(void);
bool ui_overlay_end(void);

// One scroll area's state, owned by the caller, zero-initialised and kept
// across frames.
struct UiScroll {
    float offset;             // design units scrolled, 0 to the maximum
    float drag_start_offset;  // offset when the current press began
    bool tracking;            // this area has seen the current press
    bool thumb_drag;          // the press began on the thumb
    bool content_drag;        // the press began on the content
};
// Between the two, draw the content at y - scroll->offset; controls outside
// the box are clipped and take no clicks. Wheel, thumb and content drags
// scroll; a content drag of more than 8 units stops clicks of this press.
void ui_scroll_begin(UiScroll *scroll, float x, float y, float w, float h, float content_height);
void ui_scroll_end(void);

// Saves this frame as a PNG when it ends, after everything is drawn. A path
// longer than 1099 bytes is refused with a warning.
void ui_shot(const char *path);
// Takes back a request no frame has fulfilled yet (the overlay closing
// before its next frame); false when none is waiting.
bool ui_take_shot(char *path, int size);

#endif
