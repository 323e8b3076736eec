// The four pages the main page leads to: maps (the cartridge and map
// imports, the folder of the user's own maps), settings for the next game
// start, the patch switches, and the tools for when something goes wrong.
// They share the options picture, a title with its introduction, one grid of
// buttons, the status line and the Back button. Every value shown is read
// from the settings store in each frame, so a change is seen at once.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL_keycode.h>

#include "devices/dsmusic.h"
#include "frontend/launcher.h"
#include "frontend/launcher_text.h"
#include "frontend/openurl.h"
#include "frontend/soundfont.h"
#include "frontend/update.h"
#include "recomp/util.h"
#include "runtime/install.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/settings.h"

// ---- the frame, the grid and the way back ----

float sub_page(int title_id, int intro_id) {
    // Starts a sub-page and must run before its first grid_button, since it resets the grid's
    // counter and both of its top edges. Returns the y just below the introduction, for pages that
    // put more there.
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    set_backdrop(BACKDROP_OPTIONS);  // in place already: launcher_draw sets it before the frame
    const char *title = tr(title_id);
    ui_gold(UI_FONT_TITLE, title, (L->width - ui_text_width(UI_FONT_TITLE, title)) / 2, L->compact ? 18 : 24);
    s->sub.index = 0;
    // The normal grid starts at a fixed height, whatever the introduction's length; a page that
    // needs another one sets it after this call. The compact grid follows the wrapped introduction
    // instead.
    s->sub.top_normal = 222;
    float x = L->compact ? 40 : 130, y = L->compact ? 76 : 92, w = L->compact ? L->width - 80 : 540;
    y += ui_paragraph(UI_FONT_BODY, UI_CREAM, tr(intro_id), x, y, w);
    s->sub.top_compact = y + 14;
    return y;
}

void back_button(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    bool back = L->compact ? ui_button(tr(2), 1, 24, 14, 160, L->button_h) : ui_button(tr(2), 1, 275, 550, 250, 26.25f);
    // While a job runs neither the button nor Escape leaves the page. The status is cleared so
    // that a sub-page's message does not turn up on the main page.
    if ((back || ui_key(SDLK_ESCAPE)) && launcher_idle()) {
        s->status[0] = 0;
        s->page = PAGE_MAIN;
    }
}

// The 96 taken off covers margins of 40 at both sides and the gap of 16 between the two columns. A
// window 800 wide gives 352; from 856 on the cap of 380 applies.
static float grid_w(const LauncherLayout *L) { return fminf(380, (L->width - 96) / 2); }

// Gives x, y, width and height of the cell with index n, without claiming it. The normal layout is
// a single column.
void sub_grid_rect(int n, float out[4]) {
    const LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    if (!L->compact) {
        out[0] = 240, out[1] = s->sub.top_normal + 37.5f * n, out[2] = 320, out[3] = 26.25f;
        return;
    }
    float w = grid_w(L);
    // Even cells go left and odd ones right. For n = 3 in a window 1280 wide, w is 380 and the row
    // starts at 252, so x is 252 + 396 = 648 and y is one row, 54 with buttons of 46, below the
    // top.
    out[0] = (L->width - 2 * w - 16) / 2 + (n % 2) * (w + 16);
    out[1] = s->sub.top_compact + (float)(n / 2) * (L->button_h + 8);
    out[2] = w;
    out[3] = L->button_h;
}

// The next grid button; a click counts only while the launcher is idle.
static bool grid_button(const char *label) {
    // The counter moves on with every button, so a button's place follows from the order of the
    // calls. Each one must be called in every pass, clicked or not, or those after it would shift.
    float r[4];
    sub_grid_rect(launcher.sub.index++, r);
    return ui_button(label, 0, r[0], r[1], r[2], r[3]) && launcher_idle();
}

// The place below the grid, to be asked for only after the last grid_button.
float sub_message_y(void) {
    const LauncherState *s = &launcher;
    const SubGrid *g = &s->sub;
    // Rounds up to whole rows, so a half-filled last row counts: 7 buttons take 4 rows.
    if (s->L.compact) return g->top_compact + (float)((g->index + 1) / 2) * (s->L.button_h + 8);
    // The minimum of 262.5 is seven rows, which keeps the message in one place on short pages.
    // Three buttons from 222 and eight from 184.5 both give 488.5.
    return fmaxf(g->top_normal + 262.5f, g->top_normal + 37.5f * g->index) + 4;
}

// Message position and width repeat the margins sub_page uses for the introduction, so both line
// up.
static float message_x(void) { return launcher.L.compact ? 40 : 130; }
static float message_w(void) { return launcher.L.compact ? launcher.L.width - 80 : 540; }

// Call after the page's last grid button, since the line's height comes from how many were drawn.
static void sub_status(void) { status_line(message_x(), sub_message_y(), message_w()); }

// ---- PAGE_MAPS ----

// The game copy's WORLDS folder, made when it is missing.
static void open_own_folder(void) {
    char worlds[1400];
    if (launcher_worlds_dir(worlds, sizeof worlds))
        open_path(worlds);
    else
        rt_log(LOG_WARN, "launcher: the WORLDS folder's path in %s is too long", launcher_paths.game_path);
}

void page_maps(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    float y = sub_page(27, 34) + 8;
    char counts[160];
    snprintf(counts, sizeof counts, tr(35), s->own_count, s->ds_count);
    ui_gold(UI_FONT_BODY, counts, message_x(), y);
    // The counts stand between the introduction and the grid, so the compact grid has to move down
    // before the first button is placed. The fixed top of the normal layout already leaves the
    // room.
    if (L->compact) s->sub.top_compact = y + ui_line_height(UI_FONT_BODY) + 14;
    if (grid_button(tr(36))) open_dialog(JOB_DS_IMPORT);
    if (grid_button(tr(37))) open_dialog(JOB_MAP_IMPORT);
    if (grid_button(tr(38))) open_own_folder();
    if (job_running()) {
        // Below the grid: the next free row's place (compact: the grid's width).
        float r[4];
        // Looks at the next cell without advancing the counter, so sub_status below still sees
        // only the real buttons.
        sub_grid_rect(s->sub.index, r);
        if (L->compact) {
            float w = grid_w(L);
            // With three buttons the next compact cell is the right half of the second row. The
            // bar therefore goes below the whole grid and spans both columns with their gap.
            r[0] = (L->width - 2 * w - 16) / 2, r[1] = sub_message_y(), r[2] = 2 * w + 16;
        }
        ui_progress(r[0], r[1] + 6, r[2], 14, -1);
    }
    sub_status();
    back_button();
}

// ---- PAGE_SETTINGS ----

static const int music_names[5] = {70, 71, 72, 67, 73};
// With the handheld music: automatic, FM, General MIDI, Hollmars DS, off.
static const int next_with_ds[5] = {1, 2, 4, 0, 3};
static const int log_names[3] = {107, 108, 109};
static const int channel_names[3] = {67, 138, 139};

// A setting read as one of 0..count-1, any other value as fallback.
static int setting_in(const char *key, int default_value, int count, int fallback) {
    // Keeps a stored value from indexing past a name table. The default goes to settings_get,
    // while fallback replaces a value outside the range, such as one from a changed settings
    // store.
    int v = settings_get(key, default_value);
    return v >= 0 && v < count ? v : fallback;
}

static const char *on_off(const char *key) { return tr(settings_get(key, 0) ? 66 : 67); }

// The row numbers must match settings_click. The labels other than row 4's are translated formats,
// so each language's entry has to take the one string given here.
void settings_label(int row, char *out, size_t size) {
    switch (row) {
    case 0: snprintf(out, size, tr(42), on_off("fullscreen")); break;
    case 1: snprintf(out, size, tr(43), tr(settings_get("smooth", 0) ? 69 : 68)); break;
    case 2: snprintf(out, size, tr(44), tr(music_names[setting_in("music", 0, 5, 0)])); break;
    case 3: snprintf(out, size, tr(45), launcher.soundfont[0] ? launcher.soundfont : tr(46)); break;
    case 4: snprintf(out, size, "%s", tr(58)); break;
    case 5: snprintf(out, size, tr(60), on_off("show_fps")); break;
    case 6: snprintf(out, size, tr(65), tr(log_names[setting_in("log", 0, 3, 0)])); break;
    case 7: snprintf(out, size, tr(137), tr(channel_names[setting_in("update_channel", 1, 3, 1)])); break;
    default: snprintf(out, size, "%s", ""); break;
    }
}

void settings_click(int row) {
    LauncherState *s = &launcher;
    switch (row) {
    // The comparison with 0 turns any non-zero value into 0 and 0 into 1, so a switch always ends
    // up as one of the two.
    case 0: settings_set("fullscreen", settings_get("fullscreen", 0) == 0); break;
    case 1: settings_set("smooth", settings_get("smooth", 0) == 0); break;
    case 2: {
        int v = setting_in("music", 0, 5, 0);
        // With the handheld music imported the order is 0, 1, 2, 4, 3 and back to 0. Without it
        // the mask keeps to 0 to 3; a stored 4 then leads to (4 + 1) & 3 = 1.
        settings_set("music", dsmusic_imported() ? next_with_ds[v] : (v + 1) & 3);
        break;
    }
    case 3: s->soundfont_open = true; break;
    case 4: s->language_open = true; break;
    case 5: settings_set("show_fps", settings_get("show_fps", 0) == 0); break;
    case 6: settings_set("log", (setting_in("log", 0, 3, 0) + 1) % 3); break;
    case 7: {
        // Off, stable, nightly: stable follows off, nightly stable, off nightly.
        static const int next[3] = {1, 2, 0};
        int v = next[setting_in("update_channel", 1, 3, 1)];
        settings_set("update_channel", v);
        // The new channel takes part in a check at once, 0 for off included, rather than at the
        // next start.
        if (update_possible()) update_check(v, launcher_paths.data_dir);
        break;
    }
    }
}

// The start of the UTF-8 character that ends before byte n.
static size_t char_back(const char *text, size_t n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop steps back over them to
    // the lead byte. For "aé", three bytes long, n goes from 3 past the continuation byte to 1; a
    // start at 0 stays 0.
    while (n > 0 && ((unsigned char)text[--n] & 0xC0) == 0x80) {
    }
    return n;
}

// Writes the SoundFont row's label and shortens the name, never the surrounding text, until the
// label fits the button.
void soundfont_button_label(const char *name, float width, char *out, size_t size) {
    if (!name[0]) {
        snprintf(out, size, tr(45), tr(46));
        return;
    }
    snprintf(out, size, tr(45), name);
    // The extra 4 bytes hold the ellipsis, three bytes in UTF-8, and the terminator.
    char cut[sizeof launcher.soundfont + 4];
    // The whole label is measured again after each cut, with 24 kept free for the button's edges.
    // "abcd" becomes "abc…", then "ab…", then "a…"; at one byte the loop stops, even if the label
    // is still too wide.
    for (size_t n = strlen(name); ui_text_width(UI_FONT_BUTTON, out) > width - 24 && n > 1;) {
        n = char_back(name, n);
        snprintf(cut, sizeof cut, "%.*s…", (int)n, name);
        snprintf(out, size, tr(45), cut);
    }
}

void page_settings(void) {
    LauncherState *s = &launcher;
    sub_page(28, 41);
    // Starts one row higher than sub_page's default to make room for another button. It has to
    // stand after sub_page, which sets that default, and before the first button.
    s->sub.top_normal = 184.5f;
    char label[sizeof s->soundfont + 160];
    for (int row = 0; row < SETTINGS_ROWS; row++) {
        if (row == 3) {
            float r[4];
            // Only the cell's width is needed here; the counter is left alone because grid_button
            // below claims the same cell.
            sub_grid_rect(s->sub.index, r);
            soundfont_button_label(s->soundfont, r[2], label, sizeof label);
        } else {
            settings_label(row, label, sizeof label);
        }
        if (grid_button(label)) settings_click(row);
    }
    // Taken after the loop, because the message's place depends on the number of buttons drawn.
    float x = message_x(), y = sub_message_y(), w = message_w();
    bool downloading = job_running() && work.kind == JOB_SOUNDFONT_DOWNLOAD;
    if (downloading) {
        float f = soundfont_progress(launcher_paths.data_dir);
        say(tr(55), (int)((double)f * (double)SOUNDFONT_DOWNLOAD_SIZE / 1048576), 31);
        // The bar stands one text line lower, leaving the line above it for the status.
        ui_progress(x, y + ui_line_height(UI_FONT_BODY) + 6, w, 14, f);
    }
    // Status and hint share one place, so the status comes first. The hint shows only with no
    // SoundFont present and none being downloaded.
    if (s->status[0])
        status_line(x, y, w);
    else if (!s->soundfont[0] && !downloading)
        ui_paragraph(UI_FONT_BODY, UI_CREAM, tr(47), x, y, w);
    back_button();
}

// ---- PAGE_PATCHES ----

static const int group_titles[PATCH_GROUPS] = {75, 76, 77, 78};
static const PatchTexts patch_texts = {
    tr, {79, 80, 84, 85, 87, 89, 90, 91, 92, 93, 95, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106}, 94, {81, 82, 83}};

void launcher_patch_label(int row, char *out, size_t size) { patch_label(&patch_texts, row, out, size); }

// The measures page_patches works out for each pass: the height of a group's title, the distance
// from row to row and the width of a column.
struct PatchGeometry {
    float title_h, pitch, column_w;
};

static void patch_row(int row, float x, float y, const PatchGeometry *g) {
    LauncherState *s = &launcher;
    const PatchDef *d = &patch_defs[row];
    // A patch with a parent is indented by 30. r points into the launcher's state, so the
    // assignments below also record where the row was drawn.
    float indent = d->parent >= 0 ? 30 : 0, *r = s->patch_rect[row];
    char label[160];
    launcher_patch_label(row, label, sizeof label);
    // Applies to whatever is drawn next, so it must be lifted again at the end, or the following
    // rows and the Back button would be disabled too.
    ui_disabled(!patch_enabled(row));
    // A patch with a list of values gets a button that steps to the next one; the others get a
    // tick.
    if (d->nvalues > 0) {
        float h = s->L.compact ? s->L.button_h - 8 : 28;
        // The control is centred in its row: in the compact layout a button of 46 - 8 = 38 in a
        // pitch of 44 leaves 3 above and below.
        r[0] = x + indent, r[1] = y + (g->pitch - h) / 2, r[2] = fminf(g->column_w - indent, 340), r[3] = h;
        if (ui_button(label, 0, r[0], r[1], r[2], r[3]) && launcher_idle()) settings_set(d->key, patch_next_value(row));
    } else {
        float h = fmaxf(ui_line_height(UI_FONT_BODY), 20);
        r[0] = x + indent, r[1] = y + (g->pitch - h) / 2, r[2] = g->column_w - indent, r[3] = h;
        // The checkbox changes only this copy. If the box is cancelled, the setting is untouched
        // and the next pass reads the tick as off again; message_box writes the 1 when the
        // question is confirmed.
        bool on = patch_value(row) != 0;
        // A game patch is turned on only once the box has asked.
        if (ui_checkbox(label, &on, r[0], r[1], r[2])) {
            if (on && patch_needs_confirm(row))
                box_confirm(row);
            else
                settings_set(d->key, on);
        }
    }
    ui_disabled(false);
}

// Each comparison adds 1 or 0, so the sum is the number of rows in the group.
static int rows_in(int group) {
    int n = 0;
    for (int row = 0; row < PATCH_ROWS; row++) n += patch_defs[row].group == group;
    return n;
}

void page_patches(void) {
    LauncherState *s = &launcher;
    const LauncherLayout *L = &s->L;
    bool compact = L->compact;
    float top = sub_page(59, 74) + 8;
    PatchGeometry g = {compact ? 34.0f : 32.0f, compact ? 44.0f : 32.0f,
                       compact ? (L->width - 96 - 26) / 2 : 520.0f};
    // Normal: the groups one below the other; compact: Comfort on the left,
    // the others below each other on the right.
    float height[2] = {0, 0};
    for (int group = 0; group < PATCH_GROUPS; group++)
        height[compact && group > 0] += g.title_h + rows_in(group) * g.pitch + 8;
    // The taller column decides how far the page scrolls. The sum must match the steps of the
    // drawing loop below: a compact group of three rows takes 34 + 3 * 44 + 8 = 174 in both.
    float content = fmaxf(height[0], height[1]) + 12;
    float ax = compact ? 24 : 120, aw = compact ? L->width - 48 : 570, bottom = compact ? L->height - 8 : 538;
    ui_scroll_begin(&s->patches_scroll, ax, top, aw, bottom - top, content);
    // Both columns start at the same scrolled height and then advance on their own; the normal
    // layout uses only the first.
    float y[2] = {top - s->patches_scroll.offset, top - s->patches_scroll.offset};
    for (int group = 0; group < PATCH_GROUPS; group++) {
        int column = compact && group > 0;
        // In a window 1280 wide a compact column is 579 wide, so the right one starts at 40 + 579
        // + 16 = 635.
        float x = !compact ? 130 : column ? 40 + g.column_w + 16 : 40;
        ui_gold(UI_FONT_BODY, tr(group_titles[group]), x, y[column]);
        y[column] += g.title_h;
        for (int row = 0; row < PATCH_ROWS; row++) {
            if (patch_defs[row].group != group) continue;
            patch_row(row, x, y[column], &g);
            y[column] += g.pitch;
        }
        y[column] += 8;
    }
    ui_scroll_end();
    // Stands after the scroll area's end, as the button keeps its place while the list moves.
    back_button();
}

// ---- PAGE_TOOLS ----

bool game_copy_complete(void) {
    bool complete = module_installed(launcher_paths.config, sizeof launcher_paths.config);
    for (const char *part : {"H2.EXE", "DATA", "GFX", "DRIVERS"}) {
        char *found = find_file(launcher_paths.game_path, part);
        // The loop goes on after a missing part, and each result is freed in its own round. A part
        // that is found later cannot make the answer true again.
        complete = complete && found;
        free(found);
    }
    return complete;
}

// A complete copy is reported in the status line with its edition; an incomplete one opens the
// error box with the game's path as detail.
static void check_copy(void) {
    if (game_copy_complete())
        say(tr(117), edition_label(launcher_paths.config));
    else
        box_error(tr(118), launcher_paths.game_path);
}

static void open_saves(void) {
    char folder[1100], save[64], path[1200];
    user_data_dirs(folder, save);
    if (!path_format(path, sizeof path, "%s/%s", folder, save)) {
        rt_log(LOG_WARN, "launcher: the path of the saved games in %s is too long", folder);
        return;
    }
    // Creates the folder so that it can be opened before any game was saved. A failure is only
    // logged, and opening is still tried.
    if (!path_mkdirs(path, 0755)) rt_log(LOG_WARN, "cannot create %s: %s", path, strerror(errno));
    open_path(path);
}

static void check_updates(void) {
    LauncherState *s = &launcher;
    // Where updating is not possible the answer is given at once and no check starts. The text
    // goes through "%s" so that a percent sign in a translation is not read as a format.
    if (!update_possible()) {
        say("%s", tr(143));
        return;
    }
    // Every channel but nightly, off included, asks the stable one.
    update_check(settings_get("update_channel", 1) == 2 ? 2 : 1, launcher_paths.data_dir);
    // Marks a check the user asked for by hand; the one settings_click starts on a change of
    // channel does not set it.
    s->update_asked = true;
    s->status[0] = 0;
    // A check that ends before the next pass looks must still be reported.
    s->update_seen = UPDATE_CHECKING;
}

void page_tools(void) {
    LauncherState *s = &launcher;
    sub_page(29, 110);
    if (grid_button(tr(111))) open_dialog(JOB_INSTALL);
    // start_translation runs only after a click, and the page changes only if it reports success.
    // PAGE_TOOLS is passed here where the handheld offer passes PAGE_MAIN.
    if (grid_button(tr(112)) && start_translation(false, PAGE_TOOLS, "")) s->page = PAGE_TRANSLATING;
    if (grid_button(tr(113))) check_copy();
    if (grid_button(tr(114))) open_saves();
    if (grid_button(tr(115))) open_path(launcher_paths.data_dir);
    if (grid_button(tr(116))) open_path(rt_log_path());
    if (grid_button(tr(140))) check_updates();
    sub_status();
    back_button();
}
