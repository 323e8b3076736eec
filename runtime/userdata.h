// The data folder (settings, logs, the game copy, translations, saved games),
// the program's base folder, and the game's user data mounted into its DOS
// view so saves live in the data folder rather than in the game copy.
#ifndef KLB_USERDATA_H
#define KLB_USERDATA_H

#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

// The data folder ending in "/", or none (headless without --user-dir, or
// it cannot be created). The first successful call fixes the answer.
const char *user_dir(void);
// The executable's folder ending in "/", or "./" when it cannot be told.
const char *platform_base_dir(void);

#ifdef __cplusplus
}
#endif

// Why there is no data folder, for a message: the reason a folder could not
// be made, else the advice given.
const char *user_dir_missing(const char *advice);

// Start-up, before the guest starts: user_data_mount with the module's
// description.
void user_data_init(const GameModule *game);
// Prepares the folder user_dir_name in the data folder: fills an empty save
// folder from the first of save_from found in the game copy, writes missing
// save_defaults (name, content pairs) and mounts the save folder and each of
// user_files. The lists end with a null entry.
void user_data_mount(const char *user_dir_name, const char *save_dir, const char *const *save_from,
                     const char *const *user_files, const char *const *save_defaults);

#endif
