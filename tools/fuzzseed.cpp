// fuzzseed: seed inputs of the fuzz harnesses from the built fixtures.
//   fuzzseed OUT_DIR FIXTURE...
// An LE fixture (.exe) is a seed of the loader and of the whole recompiler as
// it is, and each of its code objects a seed of the translators; a Miles
// driver (.MDI, .DIG) is a seed of the translators as 16-bit code entered
// where the runtime enters it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "recomp/le.h"
#include "recomp/util.h"

// The translate harness's input: mode byte, three 16-bit entries, the code.
enum { HEADER = 7, CODE_MAX = 4096 };

static const char *base_name(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

static void write_seed(const char *dir, const char *name, const uint8_t *head, size_t head_len,
                       const uint8_t *bytes, size_t len) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(head, 1, head_len, f) != head_len || fwrite(bytes, 1, len, f) != len || fclose(f))
        rc_fatal("cannot write %s", path);
}

static void code_seed(const char *out, const char *name, int mode16, const uint32_t *entries, size_t n,
                      const uint8_t *code, size_t len) {
    uint8_t head[HEADER] = {(uint8_t)mode16};
    for (size_t i = 0; i < n && i < 3; i++) le_put16(head + 1 + 2 * i, entries[i]);
    write_seed(out, name, head, sizeof head, code, len < (size_t)CODE_MAX ? len : (size_t)CODE_MAX);
}

static void from_le(const char *out, const char *path, const uint8_t *data, size_t size) {
    write_seed(out, af("le/%s", base_name(path)), nullptr, 0, data, size);
    write_seed(out, af("game/%s", base_name(path)), nullptr, 0, data, size);
    LeImage image;
    le_load(&image, data, size, 0);
    uint32_t entry = le_entry(&image);
    for (int32_t k = 0; k < image.object_count; k++) {
        const LeObject *o = &image.objects[k];
        if (!(o->flags & LE_OBJ_EXEC)) continue;
        uint32_t entries[1] = {entry - o->base};
        size_t n = entry >= o->base && entry - o->base < o->size && entry - o->base < CODE_MAX;
        code_seed(out, af("translate/%s.%d", base_name(path), (int)o->number), 0, entries, n, o->data, o->size);
    }
    le_free(&image);
}

static void from_driver(const char *out, const char *path, const uint8_t *data, size_t size) {
    // The INT 66h entry, then the first further entries of the header.
    uint32_t entries[3];
    size_t n = 0;
    if (size > 0x36) entries[n++] = le_get16(data + 0x34);
    for (uint32_t off = 0x10A; off + 2 <= size && off <= 0x124 && n < 3; off += 2)
        if (uint32_t e = le_get16(data + off)) entries[n++] = e;
    code_seed(out, af("translate/%s", base_name(path)), 1, entries, n, data, size);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fuzzseed OUT_DIR FIXTURE...\n");
        return 2;
    }
    const char *out = argv[1];
    static const char *const subs[] = {"", "/le", "/game", "/translate"};
    for (const char *sub : subs) mkdir(af("%s%s", out, sub), 0755);
    for (int i = 2; i < argc; i++) {
        char *data;
        size_t size;
        if (!read_file(argv[i], &data, &size)) rc_fatal("cannot read %s", argv[i]);
        const char *dot = strrchr(argv[i], '.');
        if (dot && !strcasecmp(dot, ".exe")) from_le(out, argv[i], (const uint8_t *)data, size);
        else from_driver(out, argv[i], (const uint8_t *)data, size);
        free(data);
    }
    return 0;
}
