// Every option takes effect as soon as it is read, so a range error names the
// first bad value and the fatal path already knows about an earlier
// "--headless" or "--launched".
#include "runtime/startup.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/mod.h"
#include "runtime/module_tcc.h"
#include "runtime/dos.h"
#include "devices/dsmusic.h"
#include "devices/input.h"
#include "frontend/dsmaps.h"
#include "frontend/launcher.h"
#include "runtime/install.h"
#include "devices/platform_sdl.h"
#include "devices/script.h"
#include "devices/sound.h"
#include "runtime/settings.h"
#include "runtime/translate.h"
#include "runtime/userdata.h"
#include "devices/video.h"
#include "frontend/discord.h"

// Turns the command line into the option globals, then brings the game process up in a fixed
// order. startup_run has startup_parse store the options; process_mode may then end the process
// after an import, an installation or the launcher. Otherwise it settles game_dir and opt_gen_dir,
// from which the module is loaded, checked against H2.EXE and copied into guest memory. The
// devices follow, then guest_start, and the result of platform_run becomes the exit status. Text
// options and guest_argv point into argv, so its strings must stay unchanged.
const char *game_dir;
int opt_sound = 1;
int opt_fullscreen = -1;
bool opt_fps;
int opt_scroll_speed = 100;
const char *opt_wav;
const char *opt_soundfont;
int opt_music = MUSIC_AUTO;
bool opt_headless;
bool opt_launched;
const char *opt_gen_dir;
const char *opt_ds_maps;
const char *opt_install;
const char *opt_user_dir;
const char *opt_shot_dir;
int opt_shot_ms;
const char *opt_script;
double opt_quit_after;

extern "C" {
int video_custom_w = 1280, video_custom_h = 1024;
// Tells a given "--res" from the default: "--res 1280x1024" leaves the same width and height but
// sets this.
bool opt_res;
// 0 means the option was not given: "--ui-scale" accepts 100 to 300 and "--map-scale" 50 to 300,
// so neither can store it.
int opt_ui_scale;
int opt_map_scale;
}

GameModule *game;
int guest_argc;
char *guest_argv[GUEST_ARGS_MAX];

// Separates "--music auto" from no option at all. Both leave MUSIC_AUTO in opt_music, but the
// stored setting is read only without the option.
static bool music_given;
static bool game_dir_given;
// An array and not a literal, because guest_argv holds pointers to writable characters.
static char heap_arg[] = "HEAP_MAX_SIZE=222298112";

enum { RES_MAX_W = 6144, RES_MAX_H = 3840 };

// Serves as a printf format with the program name as its one argument, so a literal percent sign
// in the text would have to be doubled.
static const char usage_text[] =
    "usage: %s [options] [-- game arguments]\n"
    "  -g DIR      game directory with DATA/, GFX/, ... (default: .; kilnbrook-tcc\n"
    "              opens its launcher window instead, unless headless)\n"
    "  -v          more log output (repeat for more)\n"
    "  -q          errors only\n"
    "  --res WxH   start in WxH, e.g. 1920x1080 or 3440x1440 (the resolution menu offers\n"
    "              modern widescreen sizes too)\n"
    "  --ui-scale P  override UI scale percentage (100 to 300)\n"
    "  --map-scale P override map scale percentage (50 to 300, independent of UI)\n"
    "  --scroll-speed P  right-drag map scrolling in percent (default 100 = original)\n"
    "  --fullscreen, --window  start that way (Alt+Enter switches and is remembered)\n"
    "  --fps       show frame rates and times in the window (also a setting)\n"
    "  --nosound   start without sound and music\n"
    "  --wav FILE  record the game's digital audio to a WAV file\n"
    "  --soundfont F  SoundFont (.sf2) for the music\n"
    "  --music M   auto (default), fm, gm, ds (the music of Die Hollmer DS) or off;\n"
    "              auto follows DRIVERS\\MDI.INI\n"
    "  --headless  no window; use with --shots/--script for tests\n"
    "  --user-dir DIR  data folder for saved games and settings (default: the\n"
    "              platform's, e.g. ~/.local/share/Kilnbrook2; none headless)\n"
    "  --shots DIR save screenshots to DIR (PrintScreen, script, --shot-ms)\n"
    "  --shot-ms N in headless mode, save a screenshot every N ms\n"
    "  --script F  timed input script (see runtime/platform_sdl)\n"
    "  --quit-after S  exit after S seconds (the launcher window hands it to the game)\n"
    "  --gen DIR   (kilnbrook-tcc) compile the game code in DIR instead of\n"
    "              translating H2.EXE into the data folder\n"
    "  --ds-maps F copy the maps of a Die Hollmer DS cartridge image F into\n"
    "              the data folder and exit\n"
    "  --install D (kilnbrook-tcc) copy the game in folder D into the data\n"
    "              folder and exit; without -g that copy is played\n";

void usage(const char *program) {
    fprintf(stderr, usage_text, program);
    exit(2);
}

// A usage error names what is wrong before the usage text.
[[noreturn]] static void misuse(const char *program, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The text is built first, cut at 511 characters, and reaches rt_log as data behind "%s", so a
// percent sign in an argument is not read as a conversion.
static void misuse(const char *program, const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    rt_log(LOG_ERROR, "%s", what);
    usage(program);
}

// What each option with a value expects; null for any other argument.
static const char *value_wanted(const char *arg) {
    // An option that takes a value needs a row here as well as its handling in value_option or
    // startup_parse. Without the row, leaving out its value would be reported as an unknown
    // option.
    static const struct {
        const char *name, *what;
    } values[] = {
        {"-g", "a folder"},          {"--scroll-speed", "a percentage"},
        {"--wav", "a file"},         {"--soundfont", "a file"},
        {"--music", "auto, fm, gm, ds or off"}, {"--res", "WIDTHxHEIGHT"},
        {"--ui-scale", "a percentage"}, {"--map-scale", "a percentage"},
        {"--gen", "a folder"},       {"--ds-maps", "a cartridge image"},
        {"--install", "a folder"},   {"--user-dir", "a folder"},
        {"--shots", "a folder"},     {"--shot-ms", "milliseconds"},
        {"--script", "a file"},      {"--quit-after", "seconds"},
    };
    for (const auto &v : values)
        if (strcmp(arg, v.name) == 0) return v.what;
    return nullptr;
}

// Folders the program writes into: an empty one would be the root folder.
static bool empty_refused(const char *arg) {
    return strcmp(arg, "--user-dir") == 0 || strcmp(arg, "--shots") == 0 || strcmp(arg, "--gen") == 0;
}

// atoi's reading without its undefined overflow: out-of-range values stay
// out of range.
static int decimal(const char *s) {
    // strtol itself stops at the limits of long, and the two tests then bring the result into int
    // range: with a 64-bit long, "99999999999" becomes 2147483647. Text without a leading number
    // gives 0.
    long v = strtol(s, nullptr, 10);
    if (v > 0x7fffffff) return 0x7fffffff;
    if (v < -0x7fffffff - 1) return -0x7fffffff - 1;
    return (int)v;
}

// Both bounds are allowed. Text after the number is ignored, so "150%" reads as 150, while "abc"
// reads as 0 and fails wherever lo is above 0.
static int percent(const char *value, int lo, int hi, const char *option) {
    int p = decimal(value);
    if (p < lo || p > hi) fatal("%s expects a percentage between %d and %d", option, lo, hi);
    return p;
}

static void set_music(const char *word) {
    // The index of a word is stored as the MUSIC_ value, so the order follows that enum and not
    // the usage text: "off" is 3 and "ds" is 4.
    static const char *const names[] = {"auto", "fm", "gm", "off", "ds"};
    for (int i = 0; i < 5; i++) {
        if (strcmp(word, names[i]) == 0) {
            opt_music = i;
            music_given = true;
            return;
        }
    }
    fatal("--music expects auto, fm, gm, ds or off");
}

static void set_res(const char *value) {
    unsigned w = 0, h = 0;
    // The limits themselves are accepted. A small negative number read by %u wraps to a huge
    // unsigned one and fails the maximum. The globals are written after the tests, so a refused
    // size never reaches them.
    if (sscanf(value, "%ux%u", &w, &h) != 2 || w < 640 || w > RES_MAX_W || h < 480 ||
        h > RES_MAX_H)
        fatal("--res expects WIDTHxHEIGHT between 640x480 and %dx%d", RES_MAX_W, RES_MAX_H);
    video_custom_w = (int)w;
    video_custom_h = (int)h;
    opt_res = true;
}

// Options without a value; true when arg was one of them.
static bool flag_option(const char *arg) {
    struct Flag {
        const char *name;
        int *ivar;
        bool *bvar;
        int value;
    };
    // Each row sets one of the two pointers, and value is stored through it. "--fullscreen" and
    // "--window" share opt_fullscreen, so the later one on the command line wins.
    static const Flag flags[] = {
        {"--nosound", &opt_sound, nullptr, 0},     {"--fullscreen", &opt_fullscreen, nullptr, 1},
        {"--window", &opt_fullscreen, nullptr, 0}, {"--fps", nullptr, &opt_fps, 1},
        {"--headless", nullptr, &opt_headless, 1}, {"--launched", nullptr, &opt_launched, 1},
    };
    for (const Flag &f : flags) {
        if (strcmp(arg, f.name) != 0) continue;
        if (f.ivar) *f.ivar = f.value;
        if (f.bvar) *f.bvar = f.value != 0;
        return true;
    }
    return false;
}

// Options with a value; true when arg was one of them and took value.
static bool value_option(const char *arg, char *value) {
    struct Text {
        const char *name;
        const char **var;
    };
    // These options store the pointer to the argument without looking at the text. Whether the
    // file or folder exists shows when it is used.
    static const Text texts[] = {
        {"--wav", &opt_wav},           {"--soundfont", &opt_soundfont}, {"--gen", &opt_gen_dir},
        {"--ds-maps", &opt_ds_maps},   {"--install", &opt_install},     {"--user-dir", &opt_user_dir},
        {"--shots", &opt_shot_dir},    {"--script", &opt_script},
    };
    for (const Text &t : texts) {
        if (strcmp(arg, t.name) == 0) {
            *t.var = value;
            return true;
        }
    }
    if (strcmp(arg, "--scroll-speed") == 0) {
        opt_scroll_speed = percent(value, 5, 1000, arg);
    } else if (strcmp(arg, "--music") == 0) {
        set_music(value);
    } else if (strcmp(arg, "--res") == 0) {
        set_res(value);
    } else if (strcmp(arg, "--ui-scale") == 0) {
        opt_ui_scale = percent(value, 100, 300, arg);
    } else if (strcmp(arg, "--map-scale") == 0) {
        opt_map_scale = percent(value, 50, 300, arg);
    } else if (strcmp(arg, "--shot-ms") == 0) {
        opt_shot_ms = decimal(value);
    } else if (strcmp(arg, "--quit-after") == 0) {
        opt_quit_after = atof(value);
    } else {
        return false;
    }
    return true;
}

static bool heap_given(const char *arg) {
    return strncasecmp(arg, "HEAP_MAX_SIZE=", 14) == 0 || strncasecmp(arg, "HEAPMAXSIZE=", 12) == 0;
}

// Also runs without any game arguments, so the guest then still gets the heap argument. Given
// arguments beyond the 62nd are dropped without a message. With the heap argument the count
// reaches at most 63, which leaves the last element of guest_argv null.
static void game_arguments(int count, char **args) {
    bool heap = false;
    guest_argc = 0;
    for (int i = 0; i < count; i++) {
        if (guest_argc < GUEST_ARGS_GIVEN_MAX) guest_argv[guest_argc++] = args[i];
        if (heap_given(args[i])) heap = true;
    }
    if (!heap) guest_argv[guest_argc++] = heap_arg;
}

// The build identity; the self-update runs a new build with this option to
// see that it starts.
[[noreturn]] static void version(void) {
    char when[32] = "unknown";
    time_t t = (time_t)rt_revision_time;
    struct tm tm;
    // A revision time of 0 or less, or one that gmtime_r cannot convert, leaves "unknown" in
    // place.
    if (rt_revision_time > 0 && gmtime_r(&t, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
    printf("Kilnbrook II %s, %s %s, built %s (%lld)\n", rt_revision, rt_platform, rt_arch, when,
           rt_revision_time);
    exit(0);
}

void startup_parse(int argc, char **argv) {
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        // Stepping past "--" makes argv + i the first game argument. When there is no "--", the
        // loop ends with i at argc and the game gets no arguments from the command line.
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(arg, "--help") == 0) {
            printf(usage_text, argv[0]);
            exit(0);
        }
        // Tested before the branches below, so that "--wav" as the last argument is answered with
        // "--wav expects a file". The next argument is taken as the value whatever it looks like:
        // in "--wav --", the "--" is the file name and does not start the game arguments.
        if (const char *what = value_wanted(arg)) {
            if (!next) misuse(argv[0], "%s expects %s", arg, what);
            if (!next[0] && empty_refused(arg)) misuse(argv[0], "%s expects %s, not an empty path", arg, what);
        }
        if (strcmp(arg, "-g") == 0 && next) {
            game_dir = next;
            game_dir_given = true;
            i++;
        } else if (strcmp(arg, "-v") == 0) {
            log_level++;
        } else if (strcmp(arg, "-q") == 0) {
            log_level = 0;
        } else if (flag_option(arg)) {
        } else if (strcmp(arg, "--version") == 0) {
            version();
        } else if (next && value_option(arg, next)) {
            i++;
        } else if (arg[0] == '-') {
            misuse(argv[0], "unknown option %s", arg);
        } else {
            misuse(argv[0], "unexpected argument %s (game arguments follow --)", arg);
        }
    }
    game_arguments(argc - i, argv + i);
}

// Runs after startup_parse, since it replaces the level that "-v" and "-q" have set. An empty
// value or one without a leading number reads as 0, the level of "-q".
void startup_log_env(void) {
    const char *v = getenv("KLB_LOG");
    if (v) log_level = atoi(v);
}

// h carries the state from one call to the next, so a file can be hashed in chunks: hashing "a"
// and passing the result on with "b" equals hashing "ab" at once. The XOR must stay before the
// multiplication, which wraps at 64 bits; the other order gives a different hash.
static uint64_t fnv1a64(const uint8_t *bytes, size_t size, uint64_t h) {
    for (size_t i = 0; i < size; i++) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The caller owns the returned handle and closes it. A folder that cannot be opened ends the run
// here, so the result is never null.
static DIR *open_game_dir(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) fatal("cannot open the game directory %s: %s", dir, strerror(errno));
    return d;
}

int startup_check_exe(const char *dir, uint64_t exe_fnv, const char *sha256) {
    DIR *d = open_game_dir(dir);
    char path[4096];
    int found = 0, cut = 0;
    // The name is compared without regard to case, so "h2.exe" is found too, and the first match
    // ends the search. The path is built inside the loop because the entry belongs to the open
    // folder and is gone after closedir.
    for (struct dirent *e; !found && (e = readdir(d));) {
        if (strcasecmp(e->d_name, "H2.EXE") != 0) continue;
        found = 1;
        size_t n = (size_t)snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        cut = n >= sizeof path;
    }
    closedir(d);
    if (!found) {
        rt_log(LOG_WARN, "no H2.EXE in %s, cannot check that it is the game this binary was built for",
               dir);
        return 0;
    }
    // Gives a cut path its reason, as fopen is then not called. When fopen does run and fails, it
    // puts its own error here.
    errno = ENAMETOOLONG;
    FILE *f = cut ? nullptr : fopen(path, "rb");
    if (!f) fatal("cannot read %s: %s", path, strerror(errno));
    // The starting value of 64-bit FNV-1a. An empty file would leave it as the result.
    uint64_t h = 0xcbf29ce484222325ull;
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) h = fnv1a64(chunk, n, h);
    // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
    // errno is saved before fclose can change it.
    int failed = ferror(f) ? errno : 0;
    fclose(f);
    if (failed) fatal("cannot read %s: %s", path, strerror(failed));
    if (h != exe_fnv)
        fatal("%s is another build of the game than the one this binary was made from (H2.EXE "
              "with sha256 %.16s...). Build it for this game: make GAME=%s",
              path, sha256, dir);
    return 1;
}

void startup_music(void) {
    if (!music_given) {
        int v = settings_get("music", MUSIC_AUTO);
        // The stored number may come from an edited file: 4 is accepted as MUSIC_DS, while 7 or -1
        // falls back to MUSIC_AUTO.
        opt_music = v >= MUSIC_AUTO && v <= MUSIC_DS ? v : MUSIC_AUTO;
    }
    // Covers a choice from the command line as well as a stored one. The setting itself is not
    // rewritten, so it applies again once the music has been imported.
    if (opt_music == MUSIC_DS && !dsmusic_imported()) {
        rt_log(LOG_WARN, "the music of Die Hollmer DS is not in the data folder, using automatic music");
        opt_music = MUSIC_AUTO;
    }
}

// The cartridge import, the game copy and the launcher end the process here;
// otherwise game_dir names the game to run.
static void process_mode(int argc, char **argv) {
    char message[4400];
    // Tested before "--install", so a command line with both options does the import and exits.
    if (opt_ds_maps) {
        const char *data = user_dir();
        if (!data) fatal("no data folder for the DS maps: %s", user_dir_missing("give --user-dir DIR"));
        char destination[1100];
        snprintf(destination, sizeof destination, "%sdsmaps", data);
        int r = dsmaps_import(opt_ds_maps, destination, message, 1200);
        if (r < 0) fatal("%s", message);
        exit(0);
    }
    if (opt_install) {
        if (module_install(opt_install, nullptr, message, sizeof message) != 0) fatal("%s", message);
        printf("Copied the game in %s into the data folder\n", opt_install);
        exit(0);
    }
    // Without "-g" and "--gen" nothing says what to play, so the launcher asks, except in headless
    // mode, which has no window and takes the folder from module_game_dir.
    if (!game_dir_given && !opt_gen_dir) {
        if (opt_headless) {
            game_dir = module_game_dir();
            return;
        }
        int r = launcher_run(argc, argv);
        // A result of 0 or more is the exit status of the whole process. A negative one means this
        // process goes on to run the game, with both folders taken from the launcher and the
        // module code.
        if (r >= 0) exit(r);
        opt_gen_dir = launcher_gen_dir();
        game_dir = module_game_dir();
        return;
    }
    if (!game_dir_given) game_dir = module_game_dir();
}

void startup_run(int argc, char **argv) {
    // Has to come first: in a translate child it does the work and exits, whereas startup_parse
    // would refuse "--translate" as an unknown option.
    module_init(argc, argv);
    startup_parse(argc, argv);
    startup_log_env();
    // user_dir depends on "--user-dir" and "--headless", so it must not be called before the
    // options are parsed.
    if (const char *data = user_dir()) {
        log_open(data, opt_launched);
        module_installed_dir();  // mends what an interrupted installation left
    }
    shots_dir_init();
    process_mode(argc, argv);

    // Before a translation that would only say it cannot list the folder.
    closedir(open_game_dir(game_dir));
    // Needs process_mode to have run, because the launcher may have supplied opt_gen_dir.
    game = module_load(opt_gen_dir);
    // The result can be ignored: a missing H2.EXE has already been warned about, and another build
    // ends the run inside the call.
    startup_check_exe(game_dir, game->exe_fnv, game->sha256);
    // Fills the table that startup_music reads next; in the other order a music choice kept in the
    // file would be missed.
    settings_load();
    startup_music();
    // Guest memory is set up before the objects of the image are copied to their base addresses.
    // Each offset counts from the start of game->data.
    guest_mem_init();
    for (int i = 0; i < game->object_count; i++) {
        const ImageObject *o = &game->objects[i];
        guest_mem_load(o->base, o->size, game->data + o->offset);
    }

    dispatch_init(game->funcs, game->func_count, game->resume, game->resume_count);
    dpmi_init();
    dos_init(guest_argc, guest_argv);
    user_data_init(game);
    video_init();
    input_init();
    // Before the window: SDL then leaves its own handlers out.
    host_catch_stop_signals();
    platform_init();
    if (opt_sound == 1) sound_init();
    irq_init();
    discord_init();
    mods_start();

    // Comes after all the set-up above, since the guest may use any of those parts as soon as it
    // runs.
    guest_start(game->entry, game->esp);
    rt_exit(platform_run());
}
