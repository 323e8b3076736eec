// Timed input scripts ("--script F") and screenshots of the frame slot.
// The script runs on the main thread after every present and reaches the
// game only through the input queue, the wheel, the overlay and the window.
//
// One command a line, "TIME COMMAND ARGS" with TIME in seconds from the
// loop's start; "#" starts a comment line. key/keydown/keyup CODE (set-1 scan
// code in hex, 100h added for E0 keys), mouse/rel X Y, click/down/up X Y
// [left|right|middle], wheel N, resize W H, uiclick X Y, options, shot NAME,
// quit. Entries run in file order: one due earlier waits for its predecessor.
#ifndef KLB_SCRIPT_H
#define KLB_SCRIPT_H

#include <stdint.h>
#include <time.h>

enum { SCRIPT_MAX = 256, SCRIPT_PIECE = 255, SHOT_MAX_W = 6144, SHOT_MAX_H = 3840 };

struct ScriptEntry {
    double time;
    char command[16];
    int32_t a, b;
    char text[64];
};

// Reads the whole file; false when it cannot be opened. Replaces an earlier
// script and starts at its first entry.
bool script_load(const char *path);
// One line into *e; false for a comment or a line without time and command.
bool script_parse_line(const char *line, ScriptEntry *e);
// The loaded entries, for tests.
const ScriptEntry *script_entries(int *count);
// Runs the entries due at t seconds after the loop's start, in file order;
// false once "quit" ran.
bool run_script(double t);

// Creates the "--shots" folder with its parents, as the data folder is made;
// a warning when it cannot be.
void shots_dir_init(void);
// Script "shot": "<shots or .>/<name>.png", through the overlay's capture
// while the overlay is open in a window.
void save_shot(const char *name);
// Writes the frame slot as PNG, composited with the map at the map's
// resolution when one is shown; nothing without a frame.
void write_shot(const char *path);
// The folder Print Screen saves into, ending in "/": the XDG pictures folder
// (or ~/Pictures) when it exists, else the preference path; "" for none.
void shot_pictures_dir(char *out, int size);
// The Print Screen file "Kilnbrook II <local time>.png": in the "--shots"
// folder, else in Kilnbrook2 of the pictures folder (created); false when
// there is no folder to write into.
bool shot_print_path(char *out, int size, time_t when);

// Size of a composited shot: one scale factor for both sides, so the picture
// keeps its shape, capped to SHOT_MAX_W x SHOT_MAX_H.
void shot_composite_size(int frame_w, int frame_h, int view_w, int view_h, int map_w, int map_h,
                         int *out_w, int *out_h);

#endif
