// The game copy in the data folder: checking a user's game folder, copying
// it so that a failed copy never harms the previous one, and finding it.
#ifndef KLB_INSTALL_H
#define KLB_INSTALL_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/jobs.h"

struct CopyState {
    uint64_t bytes;
    uint32_t files;
    bool failed;
    char message[4400];
    JobProgress *progress;
};

int module_install(const char *source, JobProgress *progress, char *message, size_t size);
bool supported(const char *exe_path, char *config_name, size_t name_size, char *digest);
bool module_installed(char *config_name, size_t name_size);
const char *module_installed_dir(void);
const char *module_game_dir(void);

void remove_tree(const char *path);
bool copy_tree(CopyState *state, const char *source, const char *destination);

#endif
