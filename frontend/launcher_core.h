// The launcher's workings below its window: the one background job and what
// its result means, the file and folder dialogs, the game child process and
// the launcher's own timed scripts. Everything here runs on the launcher's
// main thread except the job body (thread "launcher work") and the dialog
// helper thread; the window module calls these functions from its frame
// loop and turns the records they return into pages, status lines and
// message boxes.
#ifndef KLB_LAUNCHER_CORE_H
#define KLB_LAUNCHER_CORE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "runtime/jobs.h"

// Pages of the launcher window, in the order their numbers are fixed.
enum {
    PAGE_WELCOME = 0,
    PAGE_COPYING = 1,
    PAGE_DS_OFFER = 2,
    PAGE_TRANSLATING = 3,
    PAGE_MAIN = 4,
    PAGE_MAPS = 5,
    PAGE_SETTINGS = 6,
    PAGE_PATCHES = 7,
    PAGE_TOOLS = 8,
    PAGE_UPDATING = 9,
};

// The kind of a job, and of the dialog that asks for its path.
enum LauncherJob {
    JOB_INSTALL = 0,
    JOB_DS_IMPORT = 1,
    JOB_MAP_IMPORT = 2,
    JOB_TRANSLATE = 3,
    JOB_SOUNDFONT_IMPORT = 4,
    JOB_SOUNDFONT_DOWNLOAD = 5,
    JOB_KINDS = 6,
};

enum {
    JOB_ARG_SIZE = 2048,
    JOB_MESSAGE_SIZE = 4400,
    JOB_NAME_SIZE = 256,
    BOX_DETAIL_MAX = 1150,  // bytes of a job's message an error box shows
    DIALOG_PATH_SIZE = 2048,
    TEXT_RESTART_REFUSED = 154,  // why a quickly ending game is not restarted
};

// ---------------------------------------------------------------- folders

// The launcher's folders, filled once at start, and the version
// configuration of the installed copy (module_installed writes it).
struct LauncherPaths {
    char data_dir[1100];   // the data folder, ending in a separator
    char game_path[1200];  // the game copy
    char gen_path[1200];   // data folder + "gen"
    char ds_path[1200];    // data folder + "dsmaps"
    char config[256];      // e.g. "h2_v151.json"; "" before a copy exists
};
extern LauncherPaths launcher_paths;

// Fills the folders from user_dir and module_installed_dir; false when there
// is no data folder (the caller stops through the fatal path).
bool launcher_paths_init(void);
// The game copy's WORLDS folder, found ignoring case, else "%s/WORLDS" of
// the copy, created. False when the path does not fit.
bool launcher_worlds_dir(char *out, size_t size);
// Number of "*.SWD" files (any case) among the imported handheld maps and in
// the copy's WORLDS folder.
void count_maps(int *ds_count, int *own_count);
// The game's user-data folder in the data folder and its save folder's name,
// from the configuration's "user_data" (defaults: the configuration's name
// up to its first '.', and "SAVE").
void user_data_dirs(char folder[1100], char save[64]);
// How the settings page names a SoundFont file: its display name without a
// final ".sf2".
void soundfont_label(const char *path, char *out, size_t size);

// ---------------------------------------------------------------- message box

// What an error box says: text (with code as its %d when the text is 129)
// and a detail, either the text detail_text or, when that is -1, detail.
struct LauncherBox {
    int text;  // -1: no box
    int code;
    int detail_text;
    char detail[BOX_DETAIL_MAX + 1];
};
// The message and the detail in the language in use.
void launcher_box_format(const LauncherBox *box, char *text, size_t text_size, char *detail,
                         size_t detail_size);

// ---------------------------------------------------------------- the job

// The one job record. The main thread writes kind, arg, play_after and
// page_after and reads result, message and name only after job_collect; the
// job thread writes result, message, name, gcc_failed and progress.
struct LauncherWork {
    int kind;
    char arg[JOB_ARG_SIZE];
    pthread_t thread;
    bool running;  // from start_job until job_collect joined the thread
    std::atomic<int> done;
    int result;
    char message[JOB_MESSAGE_SIZE];
    char name[JOB_NAME_SIZE];
    JobProgress progress;
    bool play_after;  // JOB_TRANSLATE: start the game when it succeeds
    int page_after;   // JOB_TRANSLATE: the page to show when it ends
    bool gcc_failed;  // JOB_TRANSLATE: the optional faster build failed
};
extern LauncherWork work;

// Starts the job on the thread "launcher work" with a clean record (result,
// message, name, progress and gcc_failed reset). False, doing nothing, while
// a job runs; a thread that cannot be created is fatal.
bool start_job(int kind, const char *argument);
// A translation: sets play_after and page_after, then start_job.
bool start_translation(bool play_after, int page_after, const char *argument);
bool job_running(void);
// When the running job has finished: joins it, logs a failure as a warning
// and returns true (once); the result is then in work.
bool job_collect(void);

// The text id that shows a job's failing result, by the job's kind.
int job_result_text(int kind, int result);
// Prefix of a job's failure in the log ("install: ", "maps: "...).
const char *job_log_prefix(int kind);
// True when the result is a failure for the kind (JOB_INSTALL and
// JOB_TRANSLATE: not 0; the others: below 0).
bool job_failed(int kind, int result);

// What the window does when a job has been collected, in this order: the
// error box; then page, first start and status; the refreshes; then the
// follow-up job or the game start.
enum { SAY_PLAIN = 0, SAY_RESULT = 1, SAY_NAME = 2, SAY_SOUNDFONT = 3 };
struct JobOutcome {
    LauncherBox box;         // box.text -1: no error box
    int page;                // -1: the page stays
    bool end_first_start;    // first_start = false
    bool clear_status;
    int say;                 // status text id, -1: none
    int say_arg;             // SAY_*: what say's placeholder takes
    bool copy_changed;       // module_installed(config), reload the backdrops, count_maps
    bool maps_changed;       // count_maps
    bool soundfont_changed;  // refresh the SoundFont name before formatting say
    bool seed_patches;       // first start: patch settings from the welcome ticks
    bool translate;          // start_translation(false, PAGE_MAIN, "") and PAGE_TRANSLATING
    bool play;               // start_game
};
JobOutcome job_outcome(const LauncherWork *w, bool first_start, int page);

// ---------------------------------------------------------------- dialogs

// A file or folder dialog on a helper thread, through zenity or, when only
// that exists, kdialog. Without either the launcher shows its own path box:
// dialog_needs_entry is true, and the box answers with dialog_enter.
void open_dialog(int kind);
bool dialog_is_open(void);
// The dialog of this kind waits for the launcher's own path entry.
bool dialog_needs_entry(int *kind);
// The entry box's answer: a path, or null or "" when cancelled.
void dialog_enter(const char *path);
// The answer of a dialog, from any thread: null when the dialog failed, an
// empty list (files[0] null) when cancelled, else files[0] is the path.
void dialog_answer(const char *const *files);
// Frame-loop step: when the dialog is answered, closes it; true when a path
// was chosen, with its kind and path (DIALOG_PATH_SIZE bytes).
bool dialog_take(int *kind, char *path);
// The X11 window the dialogs sit on (0: none).
void dialog_parent(unsigned long x11_window);
// Ends a dialog tool that still runs (the launcher quits).
void dialog_shutdown(void);

// ---------------------------------------------------------------- game child

enum {
    GAME_ARGS_MAX = 95,     // entries of the child's argument list, the null included
    CHILD_LINE_SIZE = 1024,
    RESTART_AFTER_US = 3000000,  // a restart request counts after this much running
    QUICK_END_US = 10000000,     // a 2 or 3 this early is suspect the second time in a row
};

struct GameChild {
    pid_t pid;  // 0 while no game runs
    int out;    // read end of the merged standard output and error; -1 after its end
    uint64_t start_us;
    char line[CHILD_LINE_SIZE];
    uint64_t line_len;
    char fatal[CHILD_LINE_SIZE];
    char errors[CHILD_LINE_SIZE];
    bool outer_loop_error;
    int64_t started_ns;  // wall clock at the start minus one second; 0 unknown
};
extern GameChild child;

// The program the child runs: null means this executable (tests: a script).
extern const char *launcher_child_program;
// The monotonic clock of the child's run time and of the script (tests).
extern uint64_t (*launcher_clock)(void);

// Keeps the launcher's own arguments for the child's argument list.
void launcher_keep_args(int argc, char **argv);
// The child's argument list into out (null-terminated, GAME_ARGS_MAX
// entries): the launcher's arguments without "--script F" up to "--", the
// game options, "-v" by the log setting, the words of extra (split in
// place), then the rest from "--". Returns the number of arguments.
int game_args(int argc, char **argv, const char *game_path, const char *gen_path, int log_setting,
              char *extra, const char **out);
// Starts the game child. True when it runs: hide the window. Otherwise box
// holds the error.
bool start_game(LauncherBox *box);
bool game_running(void);

enum { CHILD_RUNNING = 0, CHILD_RESTARTED = 1, CHILD_ENDED = 2 };
// Frame-loop step while a game runs: reads what the child wrote without
// waiting and judges each line; when it has ended, restarts it or returns
// CHILD_ENDED (show and raise the window; box.text -1: no box).
int child_poll(LauncherBox *box);
// Ends a running child without force (the launcher quits).
void child_stop(void);

// Pieces of child_poll, for tests: the line splitter over child.line, the
// judgement of one line, the code of a wait status (a signal is -signal).
void child_feed(const char *bytes, size_t size);
void game_line(void);
int child_end_code(int wait_status);

// The judgement of an end.
struct ChildEnd {
    int code;
    uint64_t ran_us;
    const char *fatal;
    const char *errors;
    bool outer_loop_error;
    int quick_ends_before;  // 2 or 3 ends within QUICK_END_US right before this one
};
struct ChildVerdict {
    bool restart;
    bool quick;     // this end counts as a quick 2 or 3
    bool heap_log;  // log HEAP.LOG of the game's user data before the box
    LauncherBox box;
};
ChildVerdict child_verdict(const ChildEnd *end);

// ---------------------------------------------------------------- scripts

enum { SCRIPT_STEPS_MAX = 128, SCRIPT_ARG_SIZE = 1024 };

struct ScriptStep {
    double time;  // seconds after the script was read
    char command[16];
    char argument[SCRIPT_ARG_SIZE];
};

// The UI actions a script drives; the window fills them in (the UI
// toolkit's ui_click, ui_wheel, ui_press with SDL_GetKeyFromName, ui_shot).
struct ScriptActions {
    void (*click)(float x, float y);
    void (*wheel)(float x, float y, float steps);
    void (*key)(const char *name);
    void (*shot)(const char *path);
};
extern ScriptActions script_actions;

// The words of a "game" step for the next game start only.
extern char script_game_args[SCRIPT_ARG_SIZE];

// Reads the script; one that cannot be opened is fatal.
void launcher_script_load(const char *path);
// One line into *step; false for a comment or a line without time and command.
bool launcher_script_parse(const char *line, ScriptStep *step);
bool launcher_script_loaded(void);
const ScriptStep *launcher_script_steps(int *count);
// Runs the steps that are due; true when a "quit" step ran.
bool launcher_script_run(void);
// The path a "choose" step left for the next dialog, taken once.
bool script_take_answer(char *path, size_t size);

#endif
