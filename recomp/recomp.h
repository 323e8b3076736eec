// The recompiler as one call: H2.EXE and its version configuration in, the
// gen folder out. Every failure ends the process through rc_fatal.
#ifndef KLB_RECOMP_H
#define KLB_RECOMP_H

#include <stddef.h>

void recomp_run(const char *game_dir, const char *out_dir, const char *config_dir);

// Where the owner of an edition without a configuration learns to write one.
#define RECOMP_CONFIG_FORMAT "their format is described in README.md under \"Version configurations\""

// Entry names of a folder without "." and "..", sorted byte-wise; each name and
// the array are the caller's to free.
char **list_dir(const char *path, size_t *out_count);
int cmp_str(const void *a, const void *b);
// "%s%s" when dir ends in '/' or '\', else "%s/%s"; the caller frees.
char *path_join(const char *dir, const char *name);

// The names a "runtime_imm" entry may bind: null-ended, the runtime variables
// the module builder exports. Points at the built-in list until the module
// builder hands over its table.
extern const char *const *recomp_runtime_names;
// 1 when name is a C identifier found in the null-ended list.
int recomp_runtime_name_ok(const char *name, const char *const *names);

#endif
