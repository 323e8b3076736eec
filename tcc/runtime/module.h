/* The game module record that image.c defines as game_module. Every field is
   read-only data: the loader copies the record (also out of a read-only
   shared object) and changes only its copy. */
#ifndef KLB_MODULE_H
#define KLB_MODULE_H

#include "image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of the guest memory image. */
typedef struct ImageObject {
    uint32_t base;    /* guest linear address */
    uint32_t size;
    uint32_t offset;  /* where its bytes start in image.bin */
    uint32_t flags;   /* LE object flags; 0x2043 for relocated pieces */
} ImageObject;

typedef struct GameModule {
    const char *sha256;            /* of the H2.EXE it was made from */
    uint64_t exe_fnv;              /* FNV-1a 64 of the whole H2.EXE */
    uint32_t entry;
    uint32_t esp;
    const ImageObject *objects;
    int object_count;
    const uint8_t *data;           /* image bytes; the loader's copy points at image.bin */
    uint32_t mouse_xy;             /* guest address of the cursor x, y words; 0 for none */
    const char *user_dir;
    const char *save_dir;
    const char *const *save_from;  /* null-ended DOS paths */
    const char *const *user_files; /* null-ended DOS paths */
    const char *const *save_defaults; /* null-ended pairs: name, content */
    const GuestFunc *funcs;        /* ascending by address */
    uint32_t func_count;
    const RmDriver *const *drivers; /* null-ended */
    uint32_t driver_count;
    const uint32_t *resume;        /* 0-ended */
    uint32_t resume_count;
} GameModule;

extern const uint8_t image_data[];
extern const GameModule game_module;

#ifdef __cplusplus
}
#endif

#endif
