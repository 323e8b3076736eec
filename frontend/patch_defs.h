// The game's optional patches as the settings see them: one row per patch
// with its settings key, the group the user finds it in, the patch it
// depends on, its default and, for a numeric patch, the values it cycles
// through. The launcher and the options overlay build their lists from it.
#ifndef KLB_PATCH_DEFS_H
#define KLB_PATCH_DEFS_H

enum { PATCH_DEFS = 21, PATCH_VALUES_MAX = 5 };
enum { PATCH_COMFORT = 0, PATCH_GAME = 1, PATCH_FIXES = 2, PATCH_CHEATS = 3 };

struct PatchDef {
    const char *key;
    int group;
    int parent;  // row index, -1 for none
    int default_value;
    int nvalues;  // 0: on/off
    int values[PATCH_VALUES_MAX];
    int flag;
};

extern const PatchDef patch_defs[PATCH_DEFS];

#endif
