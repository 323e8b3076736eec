// Self-update from the project's releases: a check of the chosen channel's
// release (its build marker and the archive for this platform), and the
// install of a newer build: download, size, SHA-256 and signature checks,
// unpacking beside the installed folder, the swap, and the start of the new
// program. Both run on one thread named "update"; the launcher's main thread
// starts them and polls update_state.
#ifndef KLB_UPDATE_H
#define KLB_UPDATE_H

enum UpdateState {
    UPDATE_IDLE = 0,         // no check made
    UPDATE_CHECKING = 1,     // the check runs
    UPDATE_CURRENT = 2,      // this build is current, or nothing installable is offered
    UPDATE_AVAILABLE = 3,    // a newer build with an archive for this platform is offered
    UPDATE_DOWNLOADING = 4,  // the install downloads and verifies
    UPDATE_INSTALLING = 5,   // the install unpacks and swaps
    UPDATE_RELAUNCHED = 6,   // the new program was started; the launcher quits
    UPDATE_FAILED = 7,       // update_error has the reason
};

// True for a released folder (RELEASE beside the executable) or while
// KLB_UPDATE_URL is set to a location.
bool update_possible(void);
// Channel 1 stable, 2 nightly; 0 (off) does nothing, nor does a call while
// the update thread exists. data_dir ends with a separator.
void update_check(int channel, const char *data_dir);
// The state; joins the thread once it has finished.
UpdateState update_state(void);
// Installs the offered build (only in UPDATE_AVAILABLE).
void update_start(void);
// The offered version (from UPDATE_AVAILABLE on) and the reason of a failure
// (in UPDATE_FAILED).
const char *update_version(void);
const char *update_error(void);
// The download's progress 0 to 1 while downloading, else -1 (unknown).
float update_progress(void);
// The arguments the new program starts with (the launcher's own, after the
// program name); kept by pointer.
void update_arguments(int argc, char **argv);

// Tests only: the installed folder (instead of the executable's) and the
// public key releases are signed with, as a minisign public key line.
void update_test_setup(const char *install_dir, const char *public_key);

#endif
