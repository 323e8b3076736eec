// lewrite: packs 32-bit ELF relocatable code into an LE executable fixture.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/fixture/le_writer.h"

static const char usage[] =
    "usage: lewrite [options] -o OUT.EXE INPUT.o...\n"
    "  --object FLAGS[@BASE]:SECTIONS  one LE object per option, in order; SECTIONS is a\n"
    "                                  comma list of section names, NAME* matches a prefix\n"
    "                                  (default: 1 code 0x2045, 2 data 0x2043, 3 bss 0x2043)\n"
    "  --base ADDR        base of the first object without @BASE (0x10000)\n"
    "  --entry SYMBOL     entry point (_start, else the start of object 1)\n"
    "  --stack BYTES      stack added at the end of the last object (0x1000)\n"
    "  --page-size BYTES  LE page size (4096)\n"
    "  --source-lists     one fixup record per target with a source list\n"
    "  --pad BYTE         fill of page bytes past an object's initialised end (0)\n"
    "  --map FILE         write \"ADDRESS NAME\" lines for every symbol\n";

// fclose is evaluated first, so the file is closed even after a short write, and an error that
// shows up only when the buffer is flushed still counts as failure.
static int write_bytes(const char *path, const void *data, size_t n) {
    FILE *f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// Accepts decimal, 0x hex and octal, and refuses empty text or trailing characters. It sets no
// range of its own; callers that need one, such as --page-size and --pad, test *out after it
// succeeds.
static int number(const char *text, uint32_t *out) {
    char *end;
    unsigned long v = strtoul(text, &end, 0);
    *out = (uint32_t)v;
    return *text && !*end;
}

// Arguments fill opt and files, lw_from_elf turns the loaded objects into the module in r, and
// lw_write serialises that into one buffer. The map comes from the same r, so it describes the
// module just written. Bad usage returns 2.
int main(int argc, char **argv) {
    LwObjectSpec specs[64];
    LwElfOptions opt = {};
    // opt only points at specs, so the array has to outlive the lw_from_elf call. Base and page
    // size stay zero unless given; their defaults are not filled in here.
    opt.objects = specs;
    opt.stack = 0x1000;
    const char *out_path = nullptr, *map_path = nullptr;
    LwElfFile files[256];
    int file_count = 0;
    uint32_t pad = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        int ok = 1;
        if (!strcmp(a, "--source-lists")) {
            opt.source_lists = 1;
            // Skips the i++ at the end of the loop, which steps over an option's value; this
            // option and input names have none.
            continue;
        }
        if (a[0] != '-') {
            // The 257th input leaves ok at 0 and drops through to the bad-argument message.
            if (file_count == 256) ok = 0;
            else files[file_count++].name = a;
            if (ok) continue;
        } else if (!v) {
            ok = 0;
        } else if (!strcmp(a, "-o")) {
            out_path = v;
        } else if (!strcmp(a, "--map")) {
            map_path = v;
        } else if (!strcmp(a, "--entry")) {
            opt.entry = v;
        } else if (!strcmp(a, "--object")) {
            // The count is tested before specs is indexed, so a 65th --object is refused without
            // touching the array. The count goes up even when parsing fails, which does not matter
            // because main then returns.
            ok = opt.object_count < 64 && lw_parse_object_spec(v, &specs[opt.object_count++]);
        } else if (!strcmp(a, "--base")) {
            ok = number(v, &opt.base);
        } else if (!strcmp(a, "--stack")) {
            ok = number(v, &opt.stack);
        } else if (!strcmp(a, "--page-size")) {
            ok = number(v, &opt.page_size) && opt.page_size >= 16 && opt.page_size <= 0x8000;
        } else if (!strcmp(a, "--pad")) {
            // The limit lets the later cast to uint8_t keep the value whole.
            ok = number(v, &pad) && pad < 256;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "lewrite: bad argument %s\n%s", a, usage);
            return 2;
        }
        i++;
    }
    if (!out_path || !file_count) {
        fputs(usage, stderr);
        return 2;
    }
    for (int i = 0; i < file_count; i++) {
        char *data;
        size_t size;
        if (!read_file(files[i].name, &data, &size)) rc_fatal("cannot read %s", files[i].name);
        // The input buffers are kept through writing and mapping and are released last, after
        // lw_elf_free.
        files[i].data = (const uint8_t *)data;
        files[i].size = size;
    }
    LwElfResult r;
    lw_from_elf(files, file_count, &opt, &r);
    // lw_from_elf fills r, so the fill byte is set after it and before lw_write uses the module.
    r.module.pad = (uint8_t)pad;
    StrBuf exe = {};
    lw_write(&r.module, &exe, nullptr);
    if (!write_bytes(out_path, exe.data, exe.len)) rc_fatal("cannot write %s", out_path);
    if (map_path) {
        StrBuf map = {};
        lw_map_text(&r, &map);
        // An empty map may leave map.data null; the empty string gives fwrite a valid pointer for
        // its zero bytes.
        if (!write_bytes(map_path, map.data ? map.data : "", map.len)) rc_fatal("cannot write %s", map_path);
        buf_free(&map);
    }
    buf_free(&exe);
    lw_elf_free(&r);
    for (int i = 0; i < file_count; i++) free((void *)files[i].data);
    return 0;
}
