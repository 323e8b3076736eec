// Process start-up: the command line, the process modes and the order in
// which the game process brings up its parts. The option globals are written
// only here, on the main thread, before any other thread exists.
#ifndef KLB_STARTUP_H
#define KLB_STARTUP_H

#include <stdint.h>

#include "module.h"

enum { MUSIC_AUTO = 0, MUSIC_FM = 1, MUSIC_GM = 2, MUSIC_OFF = 3, MUSIC_DS = 4 };

// Game arguments after "--" plus the heap-size argument.
enum { GUEST_ARGS_MAX = 64, GUEST_ARGS_GIVEN_MAX = 62 };

// Text options keep the argument string itself.
extern const char *game_dir;
extern int opt_sound;
extern int opt_fullscreen;  // -1: the "fullscreen" setting decides
extern bool opt_fps;
extern int opt_scroll_speed;
extern const char *opt_wav;
extern const char *opt_soundfont;
extern int opt_music;
extern bool opt_headless;
extern bool opt_launched;
extern const char *opt_gen_dir;
extern const char *opt_ds_maps;
extern const char *opt_install;
extern const char *opt_user_dir;
extern const char *opt_shot_dir;
extern int opt_shot_ms;
extern const char *opt_script;
extern double opt_quit_after;

extern "C" {
extern int video_custom_w, video_custom_h;
extern bool opt_res;
extern int opt_ui_scale;
extern int opt_map_scale;
}

// The loaded game module, from start-up step 6 on.
extern GameModule *game;

extern int guest_argc;
extern char *guest_argv[GUEST_ARGS_MAX];

// Writes the usage text to standard error and exits with status 2.
[[noreturn]] void usage(const char *program);
// Reads the options and the game arguments. "--help" prints the usage text on
// standard output and exits with 0; misuse names the offending argument and
// ends in usage; a value out of range ends in fatal.
void startup_parse(int argc, char **argv);
// KLB_LOG overrides -v and -q.
void startup_log_env(void);
// 1 when the folder holds an H2.EXE with this FNV-1a 64 hash; 0 without an
// H2.EXE (after a warning); another build is fatal.
int startup_check_exe(const char *dir, uint64_t exe_fnv, const char *sha256);
// Picks opt_music from "--music" or the stored setting.
void startup_music(void);
// The whole start-up; never returns.
[[noreturn]] void startup_run(int argc, char **argv);

#endif
