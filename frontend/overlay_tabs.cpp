// The overlay's three tabs: the settings buttons, the patch list and the
// keys. Every change is stored at once; the ones the patch code applies
// while the game runs also raise their bit in the change word.
#include <stdio.h>

#include "devices/dsmusic.h"
#include "devices/platform_sdl.h"
#include "devices/video.h"
#include "frontend/overlay_local.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

// ---- settings rows ----

static const int ui_scale_vals[] = {0, 100, 125, 150, 175, 200, 250, 300};
// The leading 0 is the automatic setting, which percent shows as a word.
static const int map_scale_vals[] = {0, 75, 100, 125, 150, 175, 200, 250, 300};
enum { MUSIC_VALUES = 5 };
// Text ids indexed by the stored music value. Value 3 is Off and shares text 5 with on_off; value
// 4 is the handheld music, added behind it.
static const int music_names[MUSIC_VALUES] = {16, 17, 18, 5, 19};
// With the handheld music: Automatic, FM, General MIDI, Hollmars DS, Off.
static const int next_with_ds[MUSIC_VALUES] = {1, 2, 4, 0, 3};

// The default counts while nothing is stored. A row's label and its click must pass the same one,
// or the first click could store what is already shown.
static bool on(const char *key, int default_value) { return settings_get(key, default_value) != 0; }

static const char *on_off(bool value) { return tr_ov(value ? 4 : 5); }

// The value after the shown one, wrapping; one not in the list gives 0.
static int next_in(const int *vals, int n, int shown) {
    // The modulo wraps the end to the start: in ui_scale_vals 300 is at index 7 of 8, so the next
    // index is 8 % 8 = 0, automatic.
    for (int i = 0; i < n; i++)
        if (vals[i] == shown) return vals[(i + 1) % n];
    return 0;
}

// A non-zero opt value overrides the stored setting, and clicks step on from it, since it is what
// the label shows.
static int shown_scale(int opt, const char *key) { return opt ? opt : settings_get(key, 0); }

bool (*ov_ds_music)(void) = dsmusic_imported;

// Numbers out of range, and 4 without the imported music, read as 0, Automatic. The result is
// therefore a valid index into music_names and next_with_ds.
static int music_value(void) {
    int v = settings_get("music", 0);
    if ((v >= 0 && v <= 3) || (v == 4 && ov_ds_music())) return v;
    return 0;
}

// One settings button. name is a text id; value may return a fixed text and leave out untouched,
// so use the returned pointer, not the buffer.
struct SettingRow {
    int name;
    // The value part of the label; out holds it when it is formatted.
    const char *(*value)(char *out, int size);
    void (*click)(void);
};

static const char *fullscreen_value(char *, int) { return on_off(on("fullscreen", 0)); }
static void fullscreen_click(void) { platform_set_fullscreen(!on("fullscreen", 0)); }

static const char *dynamic_value(char *, int) { return on_off(on("dynamic_res", video_dynamic_default)); }
static void dynamic_click(void) {
    opt_res = false;
    settings_set("dynamic_res", !on("dynamic_res", video_dynamic_default));
    // Raised after the store, so whoever takes the bit does not come before the new value.
    platform_notify_change(CHANGE_DYNAMIC_RES);
}

// 125 becomes "125%" in out; a value below 1 gives the text auto_text instead.
static const char *percent(char *out, int size, int value, int auto_text) {
    if (value < 1) return tr_ov(auto_text);
    snprintf(out, size, "%d%%", value);
    return out;
}

static const char *ui_scale_value(char *out, int size) {
    return percent(out, size, shown_scale(opt_ui_scale, "ui_scale"), 10);
}
static void ui_scale_click(void) {
    int n = (int)(sizeof ui_scale_vals / sizeof *ui_scale_vals);
    settings_set("ui_scale", next_in(ui_scale_vals, n, shown_scale(opt_ui_scale, "ui_scale")));
    // Cleared only after the next value was computed from it. With an override of 150 the click
    // stores 175; were the override kept, the label would stay at 150 and each further click would
    // store 175 again.
    opt_ui_scale = 0;
    platform_notify_change(CHANGE_UI_SCALE);
}

static const char *map_scale_value(char *out, int size) {
    return percent(out, size, shown_scale(opt_map_scale, "map_scale"), 11);
}
// Steps like the UI scale, but raises no bit: the change word has none for the map scale.
static void map_scale_click(void) {
    int n = (int)(sizeof map_scale_vals / sizeof *map_scale_vals);
    settings_set("map_scale", next_in(map_scale_vals, n, shown_scale(opt_map_scale, "map_scale")));
    opt_map_scale = 0;
}

static const char *smooth_value(char *, int) { return tr_ov(on("smooth", 0) ? 14 : 13); }
static void smooth_click(void) { platform_set_smooth(!on("smooth", 0)); }

static const char *fps_value(char *, int) { return on_off(on("show_fps", 0)); }
static void fps_click(void) { settings_set("show_fps", !on("show_fps", 0)); }

static const char *discord_value(char *, int) { return on_off(on("discord", 1)); }
static void discord_click(void) {
    settings_set("discord", !on("discord", 1));
    platform_notify_change(CHANGE_DISCORD);
}

static const char *music_value_text(char *, int) { return tr_ov(music_names[music_value()]); }
static void music_click(void) {
    int v = music_value();
    // Without the handheld music the values run 0, 1, 2, 3 and back to 0; music_value never gives
    // 4 then. With it the table puts 4 between 2 and 3, so that Off stays last.
    settings_set("music", ov_ds_music() ? next_with_ds[v] : (v + 1) % 4);
}

// The order here is the row number used by the label, the click and setting_y. All OV_SETTING_ROWS
// entries must be filled, since both functions are called without a null check.
static const SettingRow setting_rows[OV_SETTING_ROWS] = {
    {6, fullscreen_value, fullscreen_click}, {7, dynamic_value, dynamic_click},
    {8, ui_scale_value, ui_scale_click},     {9, map_scale_value, map_scale_click},
    {12, smooth_value, smooth_click},        {21, fps_value, fps_click},
    {20, discord_value, discord_click},      {15, music_value_text, music_click},
};

void ov_setting_label(int row, char *out, int size) {
    if (row < 0 || row >= OV_SETTING_ROWS) {
        snprintf(out, size, "%s", "");
        return;
    }
    // Holds only a formatted percentage; fixed texts are returned by pointer and are not bound by
    // its size.
    char value[32];
    snprintf(out, size, "%s: %s", tr_ov(setting_rows[row].name),
             setting_rows[row].value(value, sizeof value));
}

void ov_setting_click(int row) {
    if (row >= 0 && row < OV_SETTING_ROWS) setting_rows[row].click();
}

// ---- patch rows ----

static const PatchTexts patch_texts = {
    tr_ov, {27, 28, 32, 33, 35, 37, 38, 39, 40, 41, 43, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54}, 42, {29, 30, 31}};
static const int group_titles[PATCH_GROUPS] = {23, 24, 25, 26};
// Row numbers in patch_defs, which must follow when its rows are reordered.
enum { ROW_SPEED_4X = 10, ROW_SPEED = 11 };

// A negative size becomes 0, where a plain cast would turn it into a huge one.
void ov_patch_label(int row, char *out, int size) { patch_label(&patch_texts, row, out, (size_t)(size > 0 ? size : 0)); }

void ov_patch_click(int row) {
    if (row < 0 || row >= PATCH_ROWS) return;
    const PatchDef &d = patch_defs[row];
    // Kept to tell afterwards whether the click changed anything. Only switching a row on can ask
    // for confirmation; switching it off is stored at once.
    int before = patch_value(row);
    if (d.nvalues > 0) {
        settings_set(d.key, patch_next_value(row));
    } else if (before == 0 && patch_needs_confirm(row)) {
        // Stored only once confirmed; no key of this frame reaches the dialog.
        ov.confirm_patch = row;
        ui_drop_keys();
    } else {
        settings_set(d.key, before == 0);
    }
    // A row that now waits for its confirmation still has the old value and raises nothing.
    if ((row == ROW_SPEED_4X || row == ROW_SPEED) && patch_value(row) != before)
        platform_notify_change(CHANGE_SPEED);
}

// ---- drawing ----

// Room for the scroll bar beside content taller than its area.
static bool scrolls(float content_h) { return content_h > ov.last.area_h; }

static void draw_settings(void) {
    OverlayLayout &L = ov.last;
    bool compact = ui_compact();
    // Each row takes its height plus a gap of 6: 8 * 38 + 4 = 308 units, or 340 when compact.
    float rh = compact ? 36 : 32, content_h = (float)OV_SETTING_ROWS * (rh + 6) + 4;
    UiScroll *s = &ov.scroll[0];
    ui_scroll_begin(s, L.ix, L.area_y, L.iw, L.area_h, content_h);
    float w = L.iw - (scrolls(content_h) ? (compact ? 26 : 20) : 0);
    for (int row = 0; row < OV_SETTING_ROWS; row++) {
        // The offset moves the rows up as the list scrolls; row 3 of the normal layout starts 2 +
        // 3 * 38 = 116 below the area's top when unscrolled.
        float y = L.area_y + 2 + row * (rh + 6) - s->offset;
        L.setting_y[row] = y;
        char label[OV_LABEL_MAX];
        ov_setting_label(row, label, sizeof label);
        // The label was made before the click, so the new value shows from the next frame on.
        if (ui_button(label, 0, L.ix, y, w, rh)) ov_setting_click(row);
    }
    ui_scroll_end();
}

static void draw_patch_row(int row, float y) {
    OverlayLayout &L = ov.last;
    bool compact = ui_compact();
    const PatchDef &d = patch_defs[row];
    ui_disabled(!patch_enabled(row));
    // A row with a parent is indented by 28 and narrowed by as much, which keeps the right edges
    // in line. Room for the scroll bar is always left here.
    float k = d.parent >= 0 ? 28 : 0, S = L.iw - (compact ? 28 : 22) - k;
    char label[OV_PATCH_LABEL_MAX];
    ov_patch_label(row, label, sizeof label);
    if (d.nvalues > 0) {
        float v = compact ? 32 : 26;
        if (ui_button(label, 0, L.ix + k, y - (v - 20) / 2, S < 340 ? S : 340, v)) ov_patch_click(row);
    } else {
        // A copy for the checkbox alone. ov_patch_click decides what is stored, so a row awaiting
        // confirmation stays unticked.
        bool value = patch_value(row) != 0;
        if (ui_checkbox(label, &value, L.ix + k, y, S)) ov_patch_click(row);
    }
    // Set back at once, or what is drawn next would be disabled too.
    ui_disabled(false);
}

static void draw_patches(void) {
    OverlayLayout &L = ov.last;
    bool compact = ui_compact();
    // Four titles and all rows, plus 40 for the 2 above, four group gaps of 8 and 6 to spare.
    // Another group needs both the 4 and the 40 raised.
    float F = compact ? 32 : 28, R = compact ? 40 : 31, content_h = 4 * F + (float)PATCH_ROWS * R + 40;
    UiScroll *s = &ov.scroll[1];
    ui_scroll_begin(s, L.ix, L.area_y, L.iw, L.area_h, content_h);
    float y = L.area_y + 2 - s->offset;
    for (int g = 0; g < PATCH_GROUPS; g++) {
        ui_gold(UI_FONT_BODY, tr_ov(group_titles[g]), L.ix, y);
        y += F;
        // The whole table is searched for each group, so a group's rows need not be neighbours in
        // patch_defs; within a group they keep the table's order.
        for (int row = 0; row < PATCH_ROWS; row++) {
            if (patch_defs[row].group != g) continue;
            L.patch_y[row] = y;
            draw_patch_row(row, y);
            y += R;
        }
        y += 8;
    }
    ui_scroll_end();
}

static void draw_keys(void) {
    OverlayLayout &L = ov.last;
    // The scroll area needs its height before the texts are drawn, so it is reckoned as one line
    // plus 12 for each of the eight texts, ids 59 to 66.
    float content_h = (ui_line_height(UI_FONT_BODY) + 12) * 8 + 8;
    UiScroll *s = &ov.scroll[2];
    ui_scroll_begin(s, L.ix, L.area_y, L.iw, L.area_h, content_h);
    float w = L.iw - (scrolls(content_h) ? 22 : 0), y = L.area_y + 4 - s->offset;
    for (int id = 59; id <= 66; id++) y += ui_paragraph(UI_FONT_BODY, UI_CREAM, tr_ov(id), L.ix, y, w) + 10;
    ui_scroll_end();
}

// Tab 0 is the fallback branch, so a value other than 1 or 2 shows the settings.
void ov_draw_tab(void) {
    if (ov.tab == 1)
        draw_patches();
    else if (ov.tab == 2)
        draw_keys();
    else
        draw_settings();
}
