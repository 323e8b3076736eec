// The launcher window: what the program shows when it is started without a
// game to run. It leads a new user from choosing the game folder through the
// copy and the translation to the main page, and from there starts the game
// as a child process. Each frame redraws the page in view from the state
// below and acts on the controls that report a click; long work runs on the
// job thread, the game in its own process (frontend/launcher_core.h).
// Main thread only.
#ifndef KLB_LAUNCHER_H
#define KLB_LAUNCHER_H

#include <stddef.h>
#include <stdint.h>

#include "frontend/launcher_core.h"
#include "frontend/patch_defs.h"
#include "frontend/ui.h"

// Runs the launcher until the user quits; the process's exit status (0).
int launcher_run(int argc, char **argv);
// The game never runs in the launcher's own process: none.
const char *launcher_gen_dir(void);

// The pieces of launcher_run, for tests: the start-up (folders, settings,
// language, build check, window, the installed copy, script, update check),
// one pass of the frame loop (true when the launcher is to quit), and the end.
void launcher_start(int argc, char **argv);
bool launcher_pass(void);
void launcher_finish(void);
// Step 9 of a pass: one frame of the page in view with what stands over it.
void launcher_draw(void);

// A backdrop picture from the game copy: words 0xAARRGGBB or none.
struct LauncherPicture {
    uint32_t *pixels;
    int width, height;
};

// Design units of the current frame.
struct LauncherLayout {
    bool compact;
    float width, height;
    float button_h;
    float frame_x, frame_y, frame_w, frame_h;
    float side_w;  // compact: the column left of the picture
};
LauncherLayout launcher_layout(bool compact, float width, float height);

// Which picture the toolkit shows behind the page.
enum { BACKDROP_UNSET = -1, BACKDROP_STONE = 0, BACKDROP_MAIN = 1, BACKDROP_OPTIONS = 2 };

// The button grid of a sub-page: buttons placed so far in this frame and
// the y of the first row in either layout.
struct SubGrid {
    int index;
    float top_compact, top_normal;
};

struct LauncherState {
    int page;
    bool first_start;  // no supported copy yet; cleared when a translation ends
    bool quit;
    char status[512];
    char soundfont[256];  // display name of the SoundFont in use
    LauncherPicture pic_main, pic_options;
    int backdrop_now;
    bool comfort_ticked, game_ticked;
    int ds_count, own_count;
    bool update_asked;
    LauncherLayout L;
    bool language_open, soundfont_open, projects_open;
    int update_seen;  // the update state the last pass acted on; -1 none yet
    SubGrid sub;
    UiScroll patches_scroll;  // kept while the launcher runs
    // Where the last frame put each patch row's control (x, y, w, h), scrolled.
    float patch_rect[PATCH_ROWS][4];
    char entry[DIALOG_PATH_SIZE];  // the path typed into the launcher's own entry
    bool had_input;                // the last frame's ui_end reported input
    long frames;                   // frames drawn
};
extern LauncherState launcher;

// ---- the frame loop (launcher.cpp) ----

// How long the loop sleeps in its wait for events (milliseconds).
struct WaitCause {
    bool child_running;
    bool had_input;
    bool update_busy;  // checking, downloading or installing
    bool page_busy;    // PAGE_COPYING or PAGE_TRANSLATING
    bool job_running;
    bool script_loaded;
};
int launcher_wait_ms(const WaitCause *cause);
// Whether a pass draws: an idle pass whose long wait brought nothing and
// changed nothing leaves the frame on screen as it is.
bool launcher_redraw(int wait_ms, bool events, bool changed, bool drawn_before);
// True while no job runs and no file dialog is open: controls may start one.
bool launcher_idle(void);
// The status line, printf-style, cut at 511 bytes.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Start-up: the older-build check against setting "last_build" for a build
// made at revision_time (seconds); opens the information box when a newer
// build ran before.
void launcher_build_check(long long revision_time);
// First start, after the copy: the patch settings from the welcome ticks.
void seed_patches(bool comfort, bool game);
// The display name of the SoundFont the music would play ("" for none).
void refresh_soundfont(void);
// Starts the game child, hiding the window; a failure opens the error box.
void launcher_play(void);
// Play on the main page: translates first when the copy is not translated
// (or a faster build is wanted), else starts the game.
void launcher_play_or_translate(void);

// ---- pages (launcher_pages.cpp) ----

void header(void);
void draw_page(void);
// The status line (amber) when it is not empty.
void status_line(float x, float y, float w);
// Reads GFX/PICS/name of the game copy into the picture (empty when missing).
void load_picture(LauncherPicture *picture, const char *name);
void load_pictures(void);
// Places picture BACKDROP_* behind the page and hands it to the toolkit
// when it is not the one shown already.
void set_backdrop(int which);
// The backdrop of a page: the stone on the first-start pages, the main
// picture on the main page and the pages over it, else the options picture.
int page_backdrop(int page, bool first_start);
// Where a backdrop goes (x, y, w, h) for the layout: the main picture at
// the right edge in the compact layout, any other covering the window.
void backdrop_rect(const LauncherLayout *L, int which, float title_w, float out[4]);
// The label of the installed edition (a launcher text, or the file name of
// an unknown configuration).
const char *edition_label(const char *config);
// The compact welcome page's column split: the fraction of the text width
// given to the left column, and the font that fits.
struct WelcomeSplit {
    float fraction;
    int slot;
    float height;  // of the taller column
};
WelcomeSplit welcome_split(float text_w, float frame_h);

// ---- sub-pages: maps, settings, patches, tools (launcher_subpages.cpp) ----

// Shared by the sub-pages: the options picture, the title and the intro
// (returns the y below the intro; starts the grid), the Back button.
float sub_page(int title_id, int intro_id);
void back_button(void);
// Grid button n of this frame (x, y, w, h), and where the status line goes.
void sub_grid_rect(int n, float out[4]);
float sub_message_y(void);
void page_maps(void);
void page_settings(void);
void page_patches(void);
void page_tools(void);
// The settings page's eight rows: the label with the current value, and
// what a click on the row stores (rows 0-2 and 5-7; 3 and 4 open sheets).
enum { SETTINGS_ROWS = 8 };
void settings_label(int row, char *out, size_t size);
void settings_click(int row);
// "SoundFont: NAME" (or "none"), the name cut back by whole characters and
// ended with "…" until the label fits into width units of button font.
void soundfont_button_label(const char *name, float width, char *out, size_t size);
// A patch row's label with its value.
void launcher_patch_label(int row, char *out, size_t size);
// "Check the game copy": the copy is supported and holds its four parts.
bool game_copy_complete(void);

// ---- message box, sheets, path entry (launcher_sheets.cpp) ----

struct LauncherModal {
    bool open;
    char text[512];
    char detail[1200];  // empty for none
    int patch;          // patch row asking to be turned on; -1 otherwise
    bool info;          // an information, not an error
};
extern LauncherModal modal;

// Opening a box replaces the one shown; both clear the status line and drop
// the keys queued so far, so that the key that caused the box cannot close it.
void box_error(const char *text, const char *detail);
void box_info(const char *text, const char *detail);
// Asks before patch row `row` is turned on; "Turn on" stores 1.
void box_confirm(int row);
// A job's or the child's box (text -1: none).
void box_show(const LauncherBox *box);
// Drawn after the page, in this order; each only while it is open.
void language_sheet(void);
void soundfont_sheet(void);
void projects_sheet(void);
void entry_sheet(void);
void message_box(void);
// True while a sheet, the entry or the box stands over the page.
bool launcher_covered(void);

#endif
