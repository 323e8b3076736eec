/*
 * Builds paths in bounded buffers, creates folder chains and reads whole files into heap memory.
 * Formatting, folder creation and reading report failure as false with the reason in errno. The
 * caller of path_read owns the buffer only when it returns true.
 */
#include "runtime/pathutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Starting at the second character keeps a leading slash from being cut to an empty path. For
    // "/a/b" the loop makes "/a" and the call after it makes "/a/b".
    for (char *s = p + 1; *s; s++) {
        if (*s != '/') continue;
        *s = 0;
        if (mkdir(p, mode) != 0 && errno != EEXIST) return false;
        *s = '/';
    }
    if (mkdir(p, mode) != 0 && errno != EEXIST) return false;
    // EEXIST also comes back when a plain file has that name, so the result is checked to be a
    // folder.
    if (!path_is_dir(p)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool path_read(const char *path, uint64_t limit, uint8_t **out, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size >= limit) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    // The spare byte lets the read that finds the end fit without growing: a 10-byte file gets 11.
    size_t cap = st.st_size > 0 ? (size_t)st.st_size + 1 : 65536, len = 0;
    uint8_t *bytes = (uint8_t *)malloc(cap);
    bool ok = bytes != nullptr;
    while (ok) {
        if (len == cap) {
            uint8_t *more = cap < limit ? (uint8_t *)realloc(bytes, cap * 2) : nullptr;
            if (!more) {
                errno = cap < limit ? ENOMEM : EFBIG;
                ok = false;
                break;
            }
            bytes = more;
            cap *= 2;
        }
        ssize_t n = read(fd, bytes + len, cap - len);
        if (n < 0) ok = false;
        if (n <= 0) break;
        len += (size_t)n;
    }
    // close may change errno, so the reason is kept first.
    int err = errno;
    close(fd);
    if (ok && len >= limit) {
        ok = false;
        err = EFBIG;
    }
    if (!ok) {
        free(bytes);
        errno = err;
        return false;
    }
    *out = bytes;
    *size = len;
    return true;
}
