// The progress pair and the result codes shared by the launcher's jobs.
#ifndef KLB_JOBS_H
#define KLB_JOBS_H

#include <atomic>

// Writers set total first, then raise done.
struct JobProgress {
    std::atomic<int> done;
    std::atomic<int> total;
};

enum {
    IMPORT_NOT_DS_IMAGE = -2,
    IMPORT_WRITE_FAILED = -3,
    IMPORT_NO_GAME_EXE = -4,
    IMPORT_UNKNOWN_GAME_EXE = -5,
    IMPORT_MISSING_GAME_FILES = -6,
    IMPORT_COPY_FAILED = -7,
    IMPORT_NOT_A_MAP = -8,
    IMPORT_NOT_A_SOUNDFONT = -9,
    IMPORT_DOWNLOAD_FAILED = -10,
};

#endif
