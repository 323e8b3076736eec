// Runs in the translate child: every line printed here lands in the parent's
// log, so progress goes to standard output and doubts to standard error.
#include "recomp/recomp.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

int cmp_str(const void *a, const void *b) { return strcmp(*(const char *const *)a, *(const char *const *)b); }

char **list_dir(const char *path, size_t *out_count) {
    DIR *d = opendir(path);
    if (!d) rc_fatal("cannot open %s", path);
    size_t count = 0, cap = 16;
    char **names = (char **)xmalloc(cap * sizeof(char *));
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (count == cap) names = (char **)xrealloc(names, (cap *= 2) * sizeof(char *));
        names[count++] = xstrdup(e->d_name);
    }
    closedir(d);
    qsort(names, count, sizeof(char *), cmp_str);
    *out_count = count;
    return names;
}

char *path_join(const char *dir, const char *name) {
    size_t n = strlen(dir);
    int sep = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
    size_t len = n + strlen(name) + 2;
    char *path = (char *)xmalloc(len);
    snprintf(path, len, sep ? "%s%s" : "%s/%s", dir, name);
    return path;
}

// The exported runtime variables, which the generated code can bind by name.
static const char *const RUNTIME_VARIABLES[] = {
    "cpu", "log_level", "rt_irq_pending", "rt_shadow", "rt_shadow_top", "rt_revision", "rt_platform", "rt_arch",
    "video_custom_w", "video_custom_h", "video_dynamic_default", "opt_res", "opt_ui_scale", "opt_map_scale",
    "desktop_w", "desktop_h", "input_drag_percent", nullptr,
};
const char *const *recomp_runtime_names = RUNTIME_VARIABLES;

int recomp_runtime_name_ok(const char *name, const char *const *names) {
    // The name is pasted into C text, so anything but an identifier is refused
    // before the table is even consulted.
    if (!name || !((*name >= 'a' && *name <= 'z') || (*name >= 'A' && *name <= 'Z') || *name == '_')) return 0;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return 0;
    return names && str_in(name, names);
}
