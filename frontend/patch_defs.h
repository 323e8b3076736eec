// The game's optional patches as the user sees them: one row per patch with
// the settings key the patch code reads, its group, the patch it depends on,
// its default and, for numeric patches, the values a click cycles through.
// The options overlay and the launcher's patches page build their lists from
// this one table, row by row in table order.
#ifndef KLB_PATCH_DEFS_H
#define KLB_PATCH_DEFS_H

#include <stddef.h>

enum {
    PATCH_ROWS = 21,
    PATCH_VALUES = 5,
    // Groups, in the order the lists show them.
    PATCH_COMFORT = 0,
    PATCH_GAME = 1,
    PATCH_FIXES = 2,
    PATCH_CHEATS = 3,
    PATCH_GROUPS = 4,
};

struct PatchDef {
    const char *key;     // settings key holding the value
    int group;
    int parent;          // row this one depends on, -1 for none
    int default_value;   // when the store has no entry for key
    int nvalues;         // 0: on/off (a check box); else entries of values (a cycling button)
    int values[PATCH_VALUES];
    int flag;            // carried along; nothing reads it
};

extern const PatchDef patch_defs[PATCH_ROWS];

// The stored value, or the row's default. On/off rows are on when not 0.
int patch_value(int row);
// False while any ancestor of the row is off; a disabled row keeps its value.
bool patch_enabled(int row);
// What a click on a numeric row stores: the value after the current one,
// after the last the first; a value not in the list gives the second entry.
int patch_next_value(int row);
// Turning the row on changes how the game plays (the Game and Fixes groups):
// the lists ask first and store 1 only once the user confirms.
bool patch_needs_confirm(int row);

// The texts a list labels its rows with, by the ids of its own table: each
// row's label (a format for numeric rows), "as the display" for max_fps 0,
// and the key scrolling speeds slow, normal, fast.
struct PatchTexts {
    const char *(*text)(int id);
    int names[PATCH_ROWS];
    int as_display;
    int speeds[3];
};
// A row's label with its value: max_fps in decimal (or as the display),
// camera_speed by name (normal for a value outside 1..3), other numeric
// rows through their format, on/off rows their name.
void patch_label(const PatchTexts *texts, int row, char *out, size_t size);

#endif
