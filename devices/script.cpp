/*
 * Plays a timed input script and writes screenshots. script_load parses a file into a fixed table,
 * and run_script, called repeatedly with the current time, feeds each due entry to the input
 * queue, the window or the overlay, moving a cursor that never goes back until the next load. The
 * mouse entries share mouse_buttons with the host, so buttons held by either side combine.
 * Screenshots copy the frame slot under its lock, laying the frame over the map when one is shown,
 * and go out through png_write; the remaining functions choose the folder and name.
 */
#include "devices/script.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/input.h"
#include "frontend/overlay.h"
#include "frontend/ui.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "devices/platform_sdl.h"
#include "devices/png.h"
#include "runtime/startup.h"

// Entries below next_entry have been started and those from there to entry_count are waiting.
// stopped is set by "quit" and cleared only by a successful script_load.
static ScriptEntry entries[SCRIPT_MAX];
static int entry_count;
static int next_entry;
static bool stopped;

static bool blank(char c) { return c == ' ' || c == '\t'; }
static bool word_end(char c) { return c == 0 || blank(c) || c == '\n'; }

// The arguments follow the time and the whole command word, however long.
static const char *arguments(const char *line) {
    const char *p = line;
    while (blank(*p)) p++;
    while (!word_end(*p)) p++;
    while (blank(*p)) p++;
    while (!word_end(*p)) p++;
    return p;
}

// Clearing the entry first means arguments missing from the line read as 0 or empty text. A false
// return can still leave the time filled in, so the entry counts only on true.
bool script_parse_line(const char *line, ScriptEntry *e) {
    *e = {};
    if (line[0] == '#') return false;
    if (sscanf(line, "%lf %15s", &e->time, e->command) != 2) return false;
    const char *p = arguments(line);
    // The prefix catches key, keydown and keyup alike, whose argument is hexadecimal: "2.5 key 1C"
    // gives a = 28. Without digits strtol yields 0.
    if (strncmp(e->command, "key", 3) == 0)
        e->a = (int32_t)strtol(p, nullptr, 16);
    else if (strcmp(e->command, "shot") == 0)
        sscanf(p, "%63s", e->text);
    else
        sscanf(p, "%d %d %63s", &e->a, &e->b, e->text);
    return true;
}

// Used only to warn while loading. A command added to run_script belongs here too, before the
// nullptr that ends the search.
static const char *const commands[] = {"mouse", "rel",    "click",   "down",    "up",
                                       "key",   "keydown", "keyup", "wheel",   "resize",
                                       "uiclick", "options", "shot",  "quit",    nullptr};

static bool known_command(const char *word) {
    for (int i = 0; commands[i]; i++)
        if (!strcmp(word, commands[i])) return true;
    return false;
}

// One hexadecimal number (an optional 0x) and nothing but blanks after it.
static bool hex_argument(const char *p) {
    char *end;
    strtol(p, &end, 16);
    // strtol leaves end at p when it found no digits at all.
    if (end == p) return false;
    while (blank(*end) || *end == '\n' || *end == '\r') end++;
    return *end == 0;
}

static bool blank_line(const char *line) {
    while (blank(*line) || *line == '\n' || *line == '\r') line++;
    return *line == 0;
}

// The skipping and the order stay as they are; the writer of the script
// learns which lines do not do what they seem to.
static void check_line(const char *path, int lineno, const char *line, bool parsed, const ScriptEntry *e,
                       double latest, int latest_line) {
    if (!parsed) {
        if (line[0] != '#' && !blank_line(line))
            rt_log(LOG_WARN, "script %s: line %d is not TIME COMMAND ARGUMENTS, skipped", path, lineno);
        return;
    }
    if (!known_command(e->command))
        rt_log(LOG_WARN, "script %s: line %d: unknown command %s, ignored", path, lineno, e->command);
    else if (!strncmp(e->command, "key", 3) && !hex_argument(arguments(line)))
        rt_log(LOG_WARN, "script %s: line %d: %s needs a hexadecimal scan code, it sends %x", path, lineno,
               e->command, (unsigned)e->a);
    // latest_line is 0 until an entry has been stored, so the first one has nothing to be compared
    // with. Equal times are in order.
    if (latest_line && e->time < latest)
        rt_log(LOG_WARN, "script %s: line %d at %gs comes after line %d at %gs and waits for it", path,
               lineno, e->time, latest_line, latest);
}

// If the file cannot be opened, the script loaded before stays as it was, with its cursor.
bool script_load(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    entry_count = next_entry = 0;
    stopped = false;
    char piece[SCRIPT_PIECE + 1];
    int lineno = 0, latest_line = 0;
    double latest = 0;
    while (fgets(piece, sizeof piece, f)) {
        lineno++;
        size_t n = strlen(piece);
        // fgets stores at most SCRIPT_PIECE characters, so a full piece without a newline stopped
        // before reaching one. Reading on to the newline keeps lineno in step with the file.
        if (n == SCRIPT_PIECE && piece[n - 1] != '\n') {
            // The rest of an overlong line is dropped, not read as a command.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            rt_log(LOG_WARN, "script %s: line %d is longer than %d characters, the rest is ignored",
                   path, lineno, SCRIPT_PIECE);
        }
        // Once the table is full the remaining lines are read but neither parsed nor checked,
        // which keeps the index below within bounds.
        if (entry_count == SCRIPT_MAX) continue;
        // Parsed straight into the next free slot; entry_count rises only on success, so the next
        // line overwrites the slot of a skipped one.
        bool parsed = script_parse_line(piece, &entries[entry_count]);
        const ScriptEntry *e = &entries[entry_count];
        check_line(path, lineno, piece, parsed, e, latest, latest_line);
        if (!parsed) continue;
        entry_count++;
        // Holds the greatest time so far, not the previous one. With times 1, 5, 3, 4 both the 3
        // and the 4 are reported as waiting for the 5.
        if (!latest_line || e->time > latest) {
            latest = e->time;
            latest_line = lineno;
        }
    }
    fclose(f);
    return true;
}

const ScriptEntry *script_entries(int *count) {
    *count = entry_count;
    return entries;
}

// Only the first letter counts, and anything but r or m, including no word at all, means the left
// button.
static int button_bit(const char *word) {
    if (word[0] == 'r') return 2;
    if (word[0] == 'm') return 4;
    return 1;
}

// Returns false once "quit" has run and on every later call until a new load; a finished or empty
// script still returns true.
bool run_script(double t) {
    if (stopped) return false;
    while (next_entry < entry_count) {
        const ScriptEntry *e = &entries[next_entry];
        // The first entry not yet due ends the pass, even if a later one has an earlier time, so
        // file order is kept. One call runs all the entries that have come due.
        if (e->time > t) return true;
        next_entry++;
        const char *c = e->command;
        if (!strcmp(c, "mouse")) {
            input_push_mouse(e->a, e->b, mouse_buttons);
        } else if (!strcmp(c, "rel")) {
            input_push_mouse_rel(e->a, e->b, mouse_buttons);
        } else if (!strcmp(c, "click")) {
            // Move, press and release at one point. mouse_buttons itself is not changed, so
            // buttons held by an earlier "down" stay held through the click.
            input_push_mouse(e->a, e->b, mouse_buttons);
            input_push_mouse(e->a, e->b, mouse_buttons | button_bit(e->text));
            input_push_mouse(e->a, e->b, mouse_buttons);
        } else if (!strcmp(c, "down")) {
            // Changed before the push, so this event and later "mouse" or "rel" entries carry the
            // held button until "up" clears it.
            mouse_buttons |= button_bit(e->text);
            input_push_mouse(e->a, e->b, mouse_buttons);
        } else if (!strcmp(c, "up")) {
            mouse_buttons &= ~button_bit(e->text);
            input_push_mouse(e->a, e->b, mouse_buttons);
        } else if (!strcmp(c, "key")) {
            input_push_key(e->a, 1);
            input_push_key(e->a, 0);
        } else if (!strcmp(c, "keydown")) {
            input_push_key(e->a, 1);
        } else if (!strcmp(c, "keyup")) {
            input_push_key(e->a, 0);
        } else if (!strcmp(c, "wheel")) {
            input_push_wheel(e->a);
        } else if (!strcmp(c, "resize")) {
            if (e->a >= 1 && e->b >= 1) platform_script_resize(e->a, e->b);
        } else if (!strcmp(c, "uiclick")) {
            ui_click(e->a, e->b);
        } else if (!strcmp(c, "options")) {
            overlay_toggle();
        } else if (!strcmp(c, "shot")) {
            save_shot(e->text);
        } else if (!strcmp(c, "quit")) {
            stopped = true;
            return false;
        }
    }
    return true;
}

// ---- screenshots ----

void shots_dir_init(void) {
    if (opt_shot_dir && !path_mkdirs(opt_shot_dir, 0755))
        rt_log(LOG_WARN, "cannot create the screenshot folder %s: %s", opt_shot_dir, strerror(errno));
}

void save_shot(const char *name) {
    char path[1200];
    if (!path_format(path, sizeof path, "%s/%s.png", opt_shot_dir ? opt_shot_dir : ".", name))
        return;
    // With the overlay open in a window the path goes to ui_shot instead of being written from the
    // frame slot here.
    if (opt_headless || !overlay_is_open())
        write_shot(path);
    else
        ui_shot(path);
}

void shot_composite_size(int frame_w, int frame_h, int view_w, int view_h, int map_w, int map_h,
                         int *out_w, int *out_h) {
    // Scales the frame up until the view has at least as many pixels as the map, then limits that
    // by the caps. A 640x480 frame and view over a 1280x960 map give s = 2 and 1280x960, if the
    // caps allow it. Frame and view sizes must not be 0, as they are divisors.
    double s = fmax(1.0, fmax((double)map_w / view_w, (double)map_h / view_h));
    s = fmin(s, fmin((double)SHOT_MAX_W / frame_w, (double)SHOT_MAX_H / frame_h));
    int w = (int)lround(s * frame_w), h = (int)lround(s * frame_h);
    // A frame already larger than the cap is written at its own size.
    *out_w = w < frame_w ? frame_w : w;
    *out_h = h < frame_h ? frame_h : h;
}

static int clampi(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

void write_shot(const char *path) {
    // The view's pointers lead into the slot, so the lock is held until the pixels have been read
    // for the last time, and each return must release it.
    platform_slot_lock();
    FrameSlotView v = platform_slot_view();
    if (!v.pixels || v.w < 1 || v.h < 1) {
        platform_slot_unlock();
        return;
    }
    // Without a map or a visible view the frame is written alone, at its own size.
    if (!v.map_on || !v.map_px || v.view_w < 1 || v.view_h < 1) {
        if (png_write(path, v.pixels, v.w, v.h)) rt_log(LOG_INFO, "screenshot %s", path);
        platform_slot_unlock();
        return;
    }
    int W, H;
    shot_composite_size(v.w, v.h, v.view_w, v.view_h, v.map_w, v.map_h, &W, &H);
    uint32_t *out = (uint32_t *)malloc((size_t)W * (size_t)H * 4);
    if (!out) {
        platform_slot_unlock();
        rt_log(LOG_WARN, "no memory for a %dx%d screenshot", W, H);
        return;
    }
    for (int i = 0; i < H; i++) {
        // Picks the nearest source row at or above; the 64-bit product cannot overflow. With v.h =
        // 480 and H = 960, row 959 reads frame row 479.
        int fy = clampi((int)((int64_t)i * v.h / H), v.h - 1);
        // From output row to frame row, to a fraction of the view, to a map row. With the same
        // sizes, a view covering the whole frame and a source of 960 rows from 0, i = 480 gives
        // 240, then 0.5, then row 480. Rows outside the map are clamped to its edge.
        double ry = ((double)i * v.h / H - v.view_y) / v.view_h * v.src_h + v.src_y;
        int my = clampi((int)ry, v.map_h - 1);
        const uint32_t *frow = v.pixels + (size_t)fy * v.w;
        const uint32_t *mrow = v.map_px + (size_t)my * v.map_w;
        uint32_t *o = out + (size_t)i * W;
        for (int j = 0; j < W; j++) {
            int fx = clampi((int)((int64_t)j * v.w / W), v.w - 1);
            uint32_t px = frow[fx];
            // A frame pixel with zero alpha is a hole through which the map shows; any other alpha
            // takes the frame pixel whole, without blending.
            if (!(px >> 24)) {
                double rx = ((double)j * v.w / W - v.view_x) / v.view_w * v.src_w + v.src_x;
                px = mrow[clampi((int)rx, v.map_w - 1)];
            }
            o[j] = px;
        }
    }
    if (png_write(path, out, W, H)) rt_log(LOG_INFO, "screenshot %s (%dx%d composited)", path, W, H);
    platform_slot_unlock();
    free(out);
}

// XDG_PICTURES_DIR from user-dirs.dirs: "$HOME/rest" or an absolute path,
// in double quotes.
static bool xdg_pictures(const char *home, char *out, int size) {
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of .config under home.
    const char *cfg = getenv("XDG_CONFIG_HOME");
    char file[1100];
    bool ok = cfg && cfg[0] == '/' ? path_format(file, sizeof file, "%s/user-dirs.dirs", cfg)
                                   : path_format(file, sizeof file, "%s/.config/user-dirs.dirs", home);
    FILE *f = ok ? fopen(file, "r") : nullptr;
    if (!f) return false;
    char line[1100];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        const char *p = line;
        while (blank(*p)) p++;
        if (strncmp(p, "XDG_PICTURES_DIR=\"", 18)) continue;
        p += 18;
        const char *end = strchr(p, '"');
        if (!end) continue;
        int n = (int)(end - p);
        // The length test keeps a name such as $HOMEWORK from matching. "$HOME/Pics" has n = 10,
        // so the five characters "/Pics" follow home and a "/" is added. A result that does not
        // fit leaves found false and the search goes on.
        if (!strncmp(p, "$HOME", 5) && (n == 5 || p[5] == '/'))
            found = snprintf(out, size, "%s%.*s/", home, n - 5, p + 5) < size;
        else if (p[0] == '/')
            found = snprintf(out, size, "%.*s/", n, p) < size;
    }
    fclose(f);
    return found;
}

void shot_pictures_dir(char *out, int size) {
    const char *home = getenv("HOME");
    char dir[1100];
    // Tries the configured folder, then Pictures under home, each only if it exists, and falls
    // back to the preference folder. The first two results end in "/".
    if (home && home[0] &&
        ((xdg_pictures(home, dir, sizeof dir) && path_is_dir(dir)) ||
         (path_format(dir, sizeof dir, "%s/Pictures/", home) && path_is_dir(dir))) &&
        snprintf(out, size, "%s", dir) < size)
        return;
    platform_pref_dir(out, size);
}

bool shot_print_path(char *out, int size, time_t when) {
    char name[96];
    struct tm tm;
    localtime_r(&when, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
    snprintf(name, sizeof name, "Kilnbrook II %s", stamp);
    // The given folder is used as it is; shots_dir_init is what creates it.
    if (opt_shot_dir) return path_format(out, (size_t)size, "%s/%s.png", opt_shot_dir, name);
    char pics[1100], dir[1200];
    shot_pictures_dir(pics, sizeof pics);
    // pics already ends in "/", so the folder name is joined without one. An empty pics means no
    // folder was found.
    if (!pics[0] || !path_format(dir, sizeof dir, "%sKilnbrook2", pics) || !path_mkdirs(dir, 0755))
        return false;
    return path_format(out, (size_t)size, "%s/%s.png", dir, name);
}
