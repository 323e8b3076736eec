// The translation stamp and the translate child, and the game module: the
// generated C of a gen folder compiled in memory with TinyCC (or a shared
// object an ahead-of-time build made from the same sources).
#ifndef KLB_MODULE_TCC_H
#define KLB_MODULE_TCC_H

#include <stddef.h>
#include <stdint.h>

#include "module.h"

struct JobProgress;

enum { MODULE_STAMP_SIZE = 256, MODULE_EXPORT_COUNT = 133 };

// One symbol the generated code and the patch sources may link against.
struct ExportEntry {
    const char *name;
    const void *address;  // none for a runtime piece not in this build yet
    uint64_t is_variable;
};
extern const ExportEntry exports[MODULE_EXPORT_COUNT];

// Which build and which H2.EXE a gen folder was made from (two lines).
void source_stamp(const char *game_dir, char out[MODULE_STAMP_SIZE]);
// Whether gen_dir/source.txt holds the current stamp byte for byte.
bool module_translated(const char *game_dir, const char *gen_dir);
// Runs the translate child and blocks until it ends; writes the stamp on
// success, else the reason into message.
bool module_translate(const char *game_dir, const char *gen_dir, char *message, size_t size);

// Start-up: translates first when no gen folder is given and the stamp is
// stale. Every failure is fatal.
GameModule *module_load(const char *gen_dir);
// This build makes no ahead-of-time shared objects.
bool module_gcc_wanted(const char *gen_dir);
bool module_build_gcc(const char *gen_dir, JobProgress *progress, char *message, size_t size);

// The program started as the translate child and whose time enters the stamp
// (none: this executable), and the TinyCC resource folder (none: "tcc" in the
// base folder). Set by tests.
extern const char *module_child_program;
extern const char *module_tcc_dir;

#endif
