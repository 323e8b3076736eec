#include "runtime/pathutil.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

bool path_format(char *out, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, size, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool path_is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_mkdirs(const char *path, unsigned mode) {
    char p[4096];
    if (!path_format(p, sizeof p, "%s", path)) return false;
    for (char *s = p + 1; *s; s++) {
        if (*s != '/') continue;
        *s = 0;
        if (mkdir(p, mode) != 0 && errno != EEXIST) return false;
        *s = '/';
    }
    if (mkdir(p, mode) != 0 && errno != EEXIST) return false;
    if (!path_is_dir(p)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}
