// The gen folder: every file a translation writes, from the lists the
// translation driver prepares.
#ifndef KLB_GEN_H
#define KLB_GEN_H

#include <stddef.h>
#include <stdint.h>

#include "recomp/json.h"
#include "recomp/util.h"

// The C text of one translated function, in the scratch arena; the writer
// copies it and resets the arena before asking for the next one.
typedef const char *(*GenText)(void *ctx, uint32_t entry);

struct GenObject {
    uint32_t base;
    uint32_t size;
    uint32_t flags;
    const uint8_t *data;
};

struct GenGame {
    const char *sha256;
    uint64_t exe_fnv;
    uint32_t entry;
    uint32_t esp;
    const GenObject *objects;
    int object_count;
    const uint32_t *funcs;  // ascending
    size_t func_count;
    GenText text;
    void *text_ctx;
    const char *const *imm_names;  // "runtime_imm" variables, any order, repeats allowed
    size_t imm_count;
    const uint32_t *resume;  // return addresses of the setjmp calls, ascending
    size_t resume_count;
    const JsonValue *config;  // "user_data", "mouse_xy", "patches", "patch_addresses"
    const char *const *log;
    size_t log_count;
    const uint32_t *rejected;  // ascending, with the reason at the same index
    const char *const *rejected_reasons;
    size_t rejected_count;
};

struct GenDriver {
    const char *name;       // letters and digits, lower case
    const char *file_name;  // as found on disk
    const uint8_t *data;
    size_t size;
    const uint32_t *funcs;  // ascending
    size_t func_count;
    GenText text;
    void *text_ctx;
};

// funcs.h, the code files (stale ones removed), functable.c, image.bin and
// imagedata.S; returns the number of code files.
size_t gen_write_game(const char *dir, const GenGame *g);
// drv_NAME.c when changed; returns its path, the caller's to free.
char *gen_write_driver(const char *dir, const GenDriver *d);
// Removes driver files not in paths, then drivers.c, image.c, files.mk and
// analysis.log. names are the driver names, in module order.
void gen_write_module(const char *dir, const GenGame *g, size_t code_files,
                      const char *const *paths, const char *const *names, size_t driver_count);

void write_text(const char *dir, const char *name, const StrBuf *b);
void write_always(const char *dir, const char *name, const void *bytes, size_t len);
// Appends text as a C string literal.
void c_str(StrBuf *b, const char *text);
uint64_t gen_fnv1a64(const void *bytes, size_t len);

#endif
