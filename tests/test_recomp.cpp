#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "recomp/recomp.h"
#include "recomp/util.h"
#include "tests/testutil.h"

TEST(RecompPaths, JoinAddsASeparatorOnlyWhenMissing) {
    struct Case { const char *dir, *name, *want; } cases[] = {
        {"gen", "a.c", "gen/a.c"},
        {"gen/", "a.c", "gen/a.c"},
        {"C:\\gen\\", "a.c", "C:\\gen\\a.c"},
        {"", "a.c", "/a.c"},
    };
    for (auto &c : cases) {
        char *p = path_join(c.dir, c.name);
        EXPECT_STREQ(p, c.want) << c.dir;
        free(p);
    }
}

TEST(RecompPaths, ListDirSortsByteWiseAndStopsOnAMissingFolder) {
    std::string dir = test_tmpdir("list");
    for (const char *n : {"h2.exe", "H2.EXE", "b", "H2.EXE.BAK", "a"}) write_text(dir + "/" + n, "x");
    size_t count;
    char **names = list_dir(dir.c_str(), &count);
    std::string joined;
    for (size_t i = 0; i < count; i++) {
        joined += std::string(names[i]) + " ";
        free(names[i]);
    }
    free(names);
    EXPECT_EQ(joined, "H2.EXE H2.EXE.BAK a b h2.exe ");
    std::string missing = dir + "/none";
    EXPECT_EQ(catch_rc_fatal([](void *p) { size_t n; list_dir((const char *)p, &n); }, (void *)missing.c_str()),
              "cannot open " + missing);
}

TEST(RecompRuntimeNames, OnlyExportedIdentifiers) {
    const char *const names[] = {"video_custom_w", "cpu", nullptr};
    struct Case { const char *name; int ok; } cases[] = {
        {"video_custom_w", 1}, {"cpu", 1}, {"video_custom_h", 0}, {"", 0},
        {"cpu; rt_exit(0)", 0}, {"1cpu", 0}, {"cpu.reg", 0}, {"CPU", 0},
    };
    for (auto &c : cases) EXPECT_EQ(recomp_runtime_name_ok(c.name, names), c.ok) << c.name;
    EXPECT_EQ(recomp_runtime_name_ok("cpu", nullptr), 0);
    EXPECT_EQ(recomp_runtime_name_ok("video_custom_w", recomp_runtime_names), 1);
    EXPECT_EQ(recomp_runtime_name_ok("rt_exit", recomp_runtime_names), 0);
}
