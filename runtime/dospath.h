// The game's DOS view of its files: one drive whose root is game_dir, a
// current directory, prefix mounts onto other host folders and a
// case-insensitive walk through the host folders.
#ifndef KLB_DOSPATH_H
#define KLB_DOSPATH_H

#include <stddef.h>

enum { DOS_MOUNTS_MAX = 16, DOS_CWD_SIZE = 256 };

// Current directory below the root: backslashes, no drive, no leading or
// trailing backslash; "." and ".." are resolved at every use.
extern char dos_cwd[DOS_CWD_SIZE];

#ifdef __cplusplus
extern "C" {
#endif

// Paths below dos_prefix map into host_folder; the first matching mount wins.
void dos_mount(const char *dos_prefix, const char *host_folder);
// With must_exist 0 the last component may be missing and is taken as
// written. A path that does not fit (out_size included) fails; out is left
// unchanged on failure.
bool dos_to_host(const char *dos_path, char *out, size_t out_size, int must_exist);

#ifdef __cplusplus
}
#endif

#endif
