// The patch table's rules: which rows are disabled by their ancestors, what
// a click on a numeric row stores, and which rows ask before turning on.
// Each case runs in a child of its own: a stored key cannot be removed, and
// "never stored" is one of the states that matter.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "frontend/patch_defs.h"
#include "runtime/settings.h"
#include "tests/testutil.h"

static int row_of(const char *key) {
    for (int i = 0; i < PATCH_ROWS; i++)
        if (!strcmp(patch_defs[i].key, key)) return i;
    return -1;
}

struct Stored {
    const char *key;
    int value;
};

static void store(const Stored *s, int n) {
    for (int i = 0; i < n; i++) settings_set(s[i].key, s[i].value);
}

struct CycleCase {
    const char *what;
    Stored stored[2];
    int nstored;
    const char *key;
    int want_before, want_after_one, want_after_two;
};

static void cycle_child(void *arg) {
    const CycleCase *c = (const CycleCase *)arg;
    store(c->stored, c->nstored);
    int row = row_of(c->key);
    int before = patch_value(row);
    settings_set(c->key, patch_next_value(row));
    int one = patch_value(row);
    settings_set(c->key, patch_next_value(row));
    printf("%d %d %d", before, one, patch_value(row));
    fflush(stdout);
    _exit(0);
}

TEST(PatchDefs, NumericRowsCycle) {
    const CycleCase cases[] = {
        {"speed never stored shows 1x, then 2, 4", {}, 0, "speed", 1, 2, 4},
        {"after 4 comes 1 again", {{"speed", 4}}, 1, "speed", 4, 1, 2},
        {"max_fps 90 is not in the list: the second entry", {{"max_fps", 90}}, 1, "max_fps", 90, 60, 120},
        {"max_fps 240 wraps to as the display", {{"max_fps", 240}}, 1, "max_fps", 240, 0, 60},
        {"camera_speed's default is normal", {}, 0, "camera_speed", 2, 3, 1},
        {"a negative value is not in the list", {{"camera_speed", -1}}, 1, "camera_speed", -1, 2, 3},
        {"a disabled row still cycles its own value", {{"display_pace", 0}, {"max_fps", 60}}, 2, "max_fps", 60,
         120, 144},
    };
    for (const CycleCase &c : cases) {
        std::string out;
        ASSERT_EQ(run_forked(cycle_child, (void *)&c, &out), 0) << c.what;
        char want[64];
        snprintf(want, sizeof want, "%d %d %d", c.want_before, c.want_after_one, c.want_after_two);
        EXPECT_EQ(out, want) << c.what;
    }
}

struct ParentCase {
    const char *what;
    Stored stored[3];
    int nstored;
    const char *rows_on;   // the rows that are enabled, by number, in a list
};

static void parent_child(void *arg) {
    const ParentCase *c = (const ParentCase *)arg;
    store(c->stored, c->nstored);
    for (int row = 0; row < PATCH_ROWS; row++)
        if (patch_enabled(row)) printf("%d ", row);
    // A disabled row keeps its value.
    printf("| %d", patch_value(row_of("fix_anchorage")));
    fflush(stdout);
    _exit(0);
}

TEST(PatchDefs, ParentsDisableTheirRows) {
    const ParentCase cases[] = {
        {"defaults: seafaring and ship_fixes are off", {}, 0,
         "0 1 2 3 4 5 6 7 8 9 10 11 12 13 15 19 20 | 1"},
        {"display_pace off disables max_fps", {{"display_pace", 0}}, 1,
         "0 1 2 3 4 5 6 7 8 10 11 12 13 15 19 20 | 1"},
        {"the fixes follow ship_fixes, whatever their own values", {{"ship_fixes", 1}, {"fix_anchorage", 0}},
         2, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 15 16 17 18 19 20 | 0"},
        {"camera_keys off disables camera_speed; speed_4x off disables speed",
         {{"camera_keys", 0}, {"speed_4x", 0}, {"seafaring", 1}}, 3,
         "0 2 3 4 5 6 7 8 9 10 12 13 14 15 19 20 | 1"},
        {"any value but 0 counts as on", {{"seafaring", -3}, {"ship_fixes", 2}}, 2,
         "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 | 1"},
    };
    for (const ParentCase &c : cases) {
        std::string out;
        ASSERT_EQ(run_forked(parent_child, (void *)&c, &out), 0) << c.what;
        EXPECT_EQ(out, c.rows_on) << c.what;
    }
}

TEST(PatchDefs, GameAndFixesAskBeforeTurningOn) {
    std::string asking;
    for (int row = 0; row < PATCH_ROWS; row++)
        if (patch_needs_confirm(row)) asking += std::string(patch_defs[row].key) + " ";
    EXPECT_EQ(asking, "seafaring harbour_sites ship_fixes fix_ship_share fix_harbour_want fix_anchorage ");
    EXPECT_FALSE(patch_needs_confirm(-1));
    EXPECT_FALSE(patch_needs_confirm(PATCH_ROWS));
}

// The lists indent a row under its parent and cycle numeric rows: a parent
// must be an earlier on/off row, and a numeric row's values must hold its
// default, or a fresh install would show a value no click comes back to.
TEST(PatchDefs, TableIsConsistent) {
    for (int row = 0; row < PATCH_ROWS; row++) {
        const PatchDef &d = patch_defs[row];
        SCOPED_TRACE(d.key);
        EXPECT_EQ(row_of(d.key), row);  // keys are unique
        EXPECT_LT(strlen(d.key), (size_t)SETTING_KEY_MAX + 1);
        if (d.parent >= 0) {
            EXPECT_LT(d.parent, row);
            EXPECT_EQ(patch_defs[d.parent].nvalues, 0);
            EXPECT_EQ(patch_defs[d.parent].group, d.group);
        }
        if (d.nvalues > 0) {
            bool has_default = false;
            for (int i = 0; i < d.nvalues; i++) has_default |= d.values[i] == d.default_value;
            EXPECT_TRUE(has_default);
        }
        if (row > 0) {
            EXPECT_GE(d.group, patch_defs[row - 1].group);  // groups are shown in table order
        }
    }
}
