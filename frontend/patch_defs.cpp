/*
 * Holds the table of optional patches and answers questions about its rows: the current value,
 * whether a parent switches the row off, the next value for a click, and the label. Values are
 * read from the settings on each call and nothing here writes them, so the caller stores what
 * patch_next_value returns. Rows are addressed by position: the parent numbers, the row constants
 * and the names in PatchTexts all depend on the table order.
 */
#include "frontend/patch_defs.h"

#include <stdio.h>

#include "runtime/settings.h"

// On/off rows carry no values; the overlay's texts name each row.
const PatchDef patch_defs[PATCH_ROWS] = {
    {"camera_keys", PATCH_COMFORT, -1, 1, 0, {0}, 0},
    {"camera_speed", PATCH_COMFORT, 0, 2, 3, {1, 2, 3}, 0},
    {"middle_drag", PATCH_COMFORT, -1, 1, 0, {0}, 0},
    {"drag_board", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"wheel_zoom", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"pointer_stays", PATCH_COMFORT, -1, 1, 0, {0}, 0},
    {"smooth_scroll", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"smooth_figures", PATCH_COMFORT, -1, 0, 0, {0}, 1},
    {"display_pace", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"max_fps", PATCH_COMFORT, 8, 0, 5, {0, 60, 120, 144, 240}, 1},
    {"speed_4x", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"speed", PATCH_COMFORT, 10, 1, 3, {1, 2, 4}, 1},
    {"geologist", PATCH_COMFORT, -1, 1, 0, {0}, 1},
    {"seafaring", PATCH_GAME, -1, 0, 0, {0}, 1},
    {"harbour_sites", PATCH_GAME, 13, 1, 0, {0}, 1},
    {"ship_fixes", PATCH_FIXES, -1, 0, 0, {0}, 1},
    {"fix_ship_share", PATCH_FIXES, 15, 1, 0, {0}, 1},
    {"fix_harbour_want", PATCH_FIXES, 15, 1, 0, {0}, 1},
    {"fix_anchorage", PATCH_FIXES, 15, 1, 0, {0}, 1},
    {"all_chapters", PATCH_CHEATS, -1, 0, 0, {0}, 1},
    {"all_lands", PATCH_CHEATS, -1, 0, 0, {0}, 1},
};

static bool valid(int row) { return row >= 0 && row < PATCH_ROWS; }

int patch_value(int row) {
    if (!valid(row)) return 0;
    return settings_get(patch_defs[row].key, patch_defs[row].default_value);
}

bool patch_enabled(int row) {
    if (!valid(row)) return false;
    // At most one step per row: a table with a loop in it still ends.
    for (int p = patch_defs[row].parent, steps = 0; valid(p) && steps < PATCH_ROWS; steps++) {
        // For harbour_sites (row 14) this tests seafaring (row 13): a 0 there disables it,
        // whatever its own value.
        if (patch_value(p) == 0) return false;
        p = patch_defs[p].parent;
    }
    return true;
}

// max_fps steps through 0, 60, 120, 144, 240 and wraps by the modulo: 240 is index 4, and (4 + 1)
// % 5 is 0. A stored 75 matches nothing and gives 60.
int patch_next_value(int row) {
    if (!valid(row) || patch_defs[row].nvalues < 1) return 0;
    const PatchDef &d = patch_defs[row];
    int n = d.nvalues > PATCH_VALUES ? PATCH_VALUES : d.nvalues;
    int v = patch_value(row);
    for (int i = 0; i < n; i++)
        if (d.values[i] == v) return d.values[(i + 1) % n];
    return d.values[n > 1 ? 1 : 0];
}

bool patch_needs_confirm(int row) {
    return valid(row) && (patch_defs[row].group == PATCH_GAME || patch_defs[row].group == PATCH_FIXES);
}

// Positions in patch_defs; they must move with their rows.
enum { ROW_CAMERA_SPEED = 1, ROW_MAX_FPS = 9 };

void patch_label(const PatchTexts *t, int row, char *out, size_t size) {
    if (!valid(row)) {
        snprintf(out, size, "%s", "");
        return;
    }
    const char *text = t->text(t->names[row]);
    int v = patch_value(row);
    if (row == ROW_MAX_FPS) {
        char number[16];
        snprintf(number, sizeof number, "%d", v);
        snprintf(out, size, text, v > 0 ? number : t->text(t->as_display));
    } else if (row == ROW_CAMERA_SPEED) {
        // Value 3 picks speeds[2], fast; 0 or 7 falls back to speeds[1].
        snprintf(out, size, text, t->text(v >= 1 && v <= 3 ? t->speeds[v - 1] : t->speeds[1]));
    } else if (patch_defs[row].nvalues > 0) {
        snprintf(out, size, text, v);
    } else {
        snprintf(out, size, "%s", text);
    }
}
