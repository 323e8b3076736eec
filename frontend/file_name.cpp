// Normal paths: what follows the last '/' or '\'. "content://" paths: what
// follows the last '/', %XX decoded, and since the decoded text may name
// folders again ("primary%3AGames%2FH2"), every ':' or '/' starts the name
// anew. A ':' does so in normal paths too.
#include "frontend/file_name.h"

#include <string.h>

static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void file_name(const char *path, char *out, size_t size) {
    bool uri = strncmp(path, "content://", 10) == 0;
    const char *start = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || (!uri && *p == '\\')) start = p + 1;
    size_t n = 0;
    for (const char *p = start; *p; p++) {
        char c = *p;
        if (uri && c == '%' && p[1] && p[2] && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
            c = (char)(hex(p[1]) * 16 + hex(p[2]));
            p += 2;
            if (c == '/') {
                n = 0;
                continue;
            }
        }
        if (c == ':') {
            n = 0;
            continue;
        }
        if (n + 1 < size) out[n++] = c;
    }
    out[n] = 0;
}
