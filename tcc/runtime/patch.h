/* What a patch source includes: its registration, replacements of game
   functions, its log and guest memory for its own data. */
#ifndef KLB_PATCH_H
#define KLB_PATCH_H

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Owned by the patch; the runtime links it into its list. */
typedef struct Mod {
    const char *name;
    void (*start)(void); /* called once before the game runs; may be none */
    struct Mod *next;
} Mod;

/* Called from the patch's constructors, which run while the module is built. */
void mod_register(Mod *mod);
void mod_note_replace(uint32_t address, void (*fn)(void), const char *file, int line);
#ifdef __GNUC__
void mod_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#else
void mod_log(const char *fmt, ...);
#endif
/* Zero-filled guest memory for the rest of the process, 16-byte aligned, at
   40000000h..4FFFFFFFh. */
uint32_t mod_alloc(uint32_t size);

/* MOD_REPLACE(0001a2b0) { body } defines the game function's public name, so
   every caller and the function map reach the body. The address must have
   8 hexadecimal digits: a shorter name links beside the game function, which
   start-up then reports. */
#define MOD_REPLACE(hex)                                                        \
    void f_##hex(void);                                                         \
    __attribute__((constructor)) static void mod_note_##hex(void)               \
    {                                                                           \
        mod_note_replace(0x##hex##u, f_##hex, __FILE__, __LINE__);              \
    }                                                                           \
    void f_##hex(void)

#ifdef __cplusplus
}
#endif

#endif
