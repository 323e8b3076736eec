// In the child the recompiler keeps its own fatal handler: its "error: " line
// on standard error is the last line the parent reads, and the exit status is 1.
#include "runtime/translate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/recomp.h"
#include "recomp/util.h"
#include "runtime/log.h"
#include "runtime/userdata.h"

const char *module_self = nullptr;

static void rc_fatal_to_runtime(const char *message) { fatal("%s", message); }

void module_init(int argc, char **argv) {
    module_self = argv[0];
    if (argc == 4 && strcmp(argv[1], "--translate") == 0) {
        // The output is a pipe: progress lines must reach it before the
        // "error: " line on the unbuffered standard error.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        char config_dir[1024];
        snprintf(config_dir, sizeof config_dir, "%stcc/config", platform_base_dir());
        recomp_run(argv[2], argv[3], config_dir);
        fflush(stdout);
        exit(0);
    }
    rc_fatal_handler = rc_fatal_to_runtime;
}
