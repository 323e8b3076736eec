// Patch support: the patch list, the declared replacements and their check
// against the function map, the patches' start, log and guest memory.
#ifndef KLB_MOD_H
#define KLB_MOD_H

#include "patch.h"

#define MOD_REPLACE_MAX 1024u
#define MOD_DATA_BASE 0x40000000u
#define MOD_DATA_END 0x50000000u

// Start-up, after the module is loaded and before the guest thread starts:
// checks every replacement against game->funcs, then starts each patch in
// registration order.
void mods_start(void);

#endif
