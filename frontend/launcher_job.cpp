// The launcher's one background job. A job is a body chosen by its kind that
// fills the shared record; the main thread only looks at the result once the
// body has raised done and the thread is joined, so nothing but the progress
// pair and done needs to be atomic. Every start begins from a clean record:
// a body that leaves the result alone (a "gcc" translation with nothing to
// build) must not show the previous job's failure.
#include "frontend/launcher_core.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "frontend/dsmaps.h"
#include "frontend/file_name.h"
#include "frontend/launcher_text.h"
#include "frontend/soundfont.h"
#include "recomp/json.h"
#include "recomp/util.h"
#include "runtime/install.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/pathutil.h"
#include "runtime/userdata.h"

// Runs one background job at a time and turns its result into instructions for the window.
// start_job clears the shared record and creates the thread, worker runs the body picked by kind,
// and job_collect joins the thread once done is raised. After that job_outcome can read the record
// and describe the box, page, status and follow-up without doing any of it itself. The job bodies
// read the folders kept here, so launcher_paths_init has to succeed before the first job starts.
// Helpers beside them find the WORLDS folder, count maps and work out the game's user-data folder.
LauncherPaths launcher_paths;
LauncherWork work;

// ---------------------------------------------------------------- folders

bool launcher_paths_init(void) {
    LauncherPaths *p = &launcher_paths;
    const char *data = user_dir();
    const char *game = module_installed_dir();
    // An empty data folder is refused as well, since the paths below would otherwise become
    // relative ones such as "gen".
    if (!data || !*data || !game) return false;
    return path_format(p->data_dir, sizeof p->data_dir, "%s", data) &&
           path_format(p->game_path, sizeof p->game_path, "%s", game) &&
           path_format(p->gen_path, sizeof p->gen_path, "%sgen", data) &&
           path_format(p->ds_path, sizeof p->ds_path, "%sdsmaps", data);
}

bool launcher_worlds_dir(char *out, size_t size) {
    // The string from find_file is owned here, so it is freed whether or not it fits into out.
    if (char *found = find_file(launcher_paths.game_path, "WORLDS")) {
        bool fits = path_format(out, size, "%s", found);
        free(found);
        return fits;
    }
    if (!path_format(out, size, "%s/WORLDS", launcher_paths.game_path)) return false;
    // A folder that cannot be made shows up as the import's own write failure.
    mkdir(out, 0755);
    return true;
}

// A folder that cannot be opened counts as 0 maps, so a missing import folder is no error.
static int count_swd(const char *folder) {
    DIR *d = opendir(folder);
    if (!d) return 0;
    int n = 0;
    for (struct dirent *e; (e = readdir(d));) {
        size_t len = strlen(e->d_name);
        // The length test keeps the pointer from starting before the name when it is shorter than
        // four characters.
        if (len >= 4 && strcasecmp(e->d_name + len - 4, ".SWD") == 0) n++;
    }
    closedir(d);
    return n;
}

void count_maps(int *ds_count, int *own_count) {
    *ds_count = count_swd(launcher_paths.ds_path);
    // Asking for the WORLDS folder may create it, so merely counting can leave an empty one in the
    // game copy.
    char worlds[1400];
    *own_count = launcher_worlds_dir(worlds, sizeof worlds) ? count_swd(worlds) : 0;
}

void user_data_dirs(char folder[1100], char save[64]) {
    const char *config = launcher_paths.config;
    char stem[256];
    // The default stem ends before the first dot: "h2_v151.json" gives "h2_v151". An empty
    // configuration name gives an empty stem.
    snprintf(stem, sizeof stem, "%.*s", (int)strcspn(config, "."), config);
    snprintf(save, 64, "SAVE");
    char path[2048];
    char *text;
    size_t size;
    if (config[0] && path_format(path, sizeof path, "%stcc/config/%s", platform_base_dir(), config) &&
        read_file(path, &text, &size)) {
        char err[200];
        JsonValue *root = json_parse(text, err, sizeof err);
        free(text);
        const JsonValue *user = root ? json_get(root, "user_data") : nullptr;
        // Each setting replaces its default on its own, so a configuration with only "dir" keeps
        // "SAVE", and a file that does not parse keeps both defaults.
        if (user && user->kind == JSON_OBJECT) {
            const JsonValue *dir = json_get(user, "dir"), *name = json_get(user, "save");
            if (dir && dir->kind == JSON_STRING) snprintf(stem, sizeof stem, "%.255s", dir->str);
            if (name && name->kind == JSON_STRING) snprintf(save, 64, "%s", name->str);
        }
        // dir->str and name->str belong to this tree, so it may be freed only after both have been
        // copied out.
        if (root) json_free(root);
    }
    // The limits add up to 800 + 255 bytes and the terminator, which fits the 1100 bytes of
    // folder; longer parts are cut.
    snprintf(folder, 1100, "%.800s%.255s", launcher_paths.data_dir, stem);
}

void soundfont_label(const char *path, char *out, size_t size) {
    file_name(path, out, size);
    if (has_sf2_end(out)) out[strlen(out) - 4] = 0;
}

void launcher_box_format(const LauncherBox *box, char *text, size_t text_size, char *detail,
                         size_t detail_size) {
    // Only text 129 is used as a format, with the code filled in. The others go through "%s", so a
    // percent sign in them stays plain text.
    if (box->text == 129)
        snprintf(text, text_size, tr(129), box->code);
    else
        snprintf(text, text_size, "%s", tr(box->text));
    snprintf(detail, detail_size, "%s", box->detail_text >= 0 ? tr(box->detail_text) : box->detail);
}

// ---------------------------------------------------------------- job bodies

static int install_body(void) {
    return module_install(work.arg, &work.progress, work.message, sizeof work.message);
}

static int ds_import_body(void) {
    return dsmaps_import(work.arg, launcher_paths.ds_path, work.message, sizeof work.message);
}

static int map_import_body(void) {
    char worlds[1400];
    if (!launcher_worlds_dir(worlds, sizeof worlds)) {
        // map_import never runs in this case, so the message for the log and the error box has to
        // be written here.
        snprintf(work.message, sizeof work.message, "the path of the WORLDS folder in %s is too long",
                 launcher_paths.game_path);
        return IMPORT_WRITE_FAILED;
    }
    return map_import(work.arg, worlds, work.name, sizeof work.name, work.message, sizeof work.message);
}

static int translate_body(void) {
    const LauncherPaths *p = &launcher_paths;
    // The argument "gcc" skips the translation and goes straight to the optional build; with any
    // other argument a failed translation ends the job with -1 before that build.
    if (strcmp(work.arg, "gcc") != 0 && !module_translate(p->game_path, p->gen_path, work.message, sizeof work.message))
        return -1;
    if (module_gcc_wanted(p->gen_path)) {
        char why[1400] = "";
        // A failure here is only noted in gcc_failed and the job still returns 0, so job_outcome
        // reports it as a status line and can still start the game.
        work.gcc_failed = !module_build_gcc(p->gen_path, &work.progress, why, sizeof why);
        if (work.gcc_failed) rt_log(LOG_WARN, "the faster build failed: %s", why);
    }
    return 0;
}

static int soundfont_import_body(void) {
    return soundfont_import(launcher_paths.data_dir, work.arg, work.name, sizeof work.name, work.message,
                            sizeof work.message);
}

static int soundfont_download_body(void) {
    return soundfont_download(launcher_paths.data_dir, work.name, sizeof work.name, work.message,
                              sizeof work.message);
}

// By LauncherJob, in its order.
static int (*const bodies[])(void) = {
    install_body, ds_import_body, map_import_body, translate_body, soundfont_import_body, soundfont_download_body,
};
static_assert(sizeof bodies / sizeof bodies[0] == JOB_KINDS, "one body for every kind of job");

static void *worker(void *) {
    pthread_setname_np(pthread_self(), "launcher work");
    work.result = bodies[work.kind]();
    // The release store must come last: it pairs with the acquire load in job_collect, so whoever
    // sees 1 also sees the result, message and name written before it.
    work.done.store(1, std::memory_order_release);
    return nullptr;
}

// ---------------------------------------------------------------- starting and ending

bool start_job(int kind, const char *argument) {
    // This tests running, not done, so a finished job that has not been collected still blocks a
    // new one and its result cannot be overwritten.
    if (work.running) {
        rt_log(LOG_WARN, "launcher: job %d asked for while job %d runs", kind, work.kind);
        return false;
    }
    // The kind indexes bodies in worker, so a value outside the table has to be stopped here.
    if (kind < 0 || kind >= JOB_KINDS) {
        rt_log(LOG_WARN, "launcher: no job of kind %d", kind);
        return false;
    }
    // The whole record is filled before pthread_create, because the body may read or write it as
    // soon as the thread exists.
    work.kind = kind;
    snprintf(work.arg, sizeof work.arg, "%s", argument ? argument : "");
    work.result = 0;
    work.message[0] = 0;
    work.name[0] = 0;
    work.gcc_failed = false;
    work.progress.total.store(0);
    work.progress.done.store(0);
    work.done.store(0);
    if (int err = pthread_create(&work.thread, nullptr, worker, nullptr)) fatal("cannot start a thread: %s", strerror(err));
    work.running = true;
    return true;
}

bool start_translation(bool play_after, int page_after, const char *argument) {
    // The running job's own play_after and page_after stay as they are.
    if (work.running) return start_job(JOB_TRANSLATE, argument);
    work.play_after = play_after;
    work.page_after = page_after;
    return start_job(JOB_TRANSLATE, argument);
}

bool job_running(void) { return work.running; }

// The same number can mean different things: 2 is a failure for JOB_INSTALL but a success for
// JOB_DS_IMPORT, whose result is shown in the status line.
bool job_failed(int kind, int result) {
    return kind == JOB_INSTALL || kind == JOB_TRANSLATE ? result != 0 : result < 0;
}

const char *job_log_prefix(int kind) {
    switch (kind) {
    case JOB_INSTALL: return "install: ";
    case JOB_DS_IMPORT:
    case JOB_MAP_IMPORT: return "maps: ";
    case JOB_SOUNDFONT_IMPORT:
    case JOB_SOUNDFONT_DOWNLOAD: return "soundfont: ";
    default: return "";
    }
}

bool job_collect(void) {
    // Without a finished job this returns at once, so the frame loop can call it every frame.
    // Clearing running below makes it return true only once per job.
    if (!work.running || work.done.load(std::memory_order_acquire) != 1) return false;
    pthread_join(work.thread, nullptr);
    work.running = false;
    if (job_failed(work.kind, work.result)) rt_log(LOG_WARN, "%s%s", job_log_prefix(work.kind), work.message);
    return true;
}

// ---------------------------------------------------------------- what a result means

int job_result_text(int kind, int result) {
    if (kind == JOB_TRANSLATE) return 127;
    // SoundFont jobs are split off because they have texts of their own for a wrong file and a
    // failed download; other failures share 126.
    if (kind == JOB_SOUNDFONT_IMPORT || kind == JOB_SOUNDFONT_DOWNLOAD)
        return result == IMPORT_NOT_A_SOUNDFONT ? 49 : result == IMPORT_DOWNLOAD_FAILED ? 56 : 126;
    switch (result) {
    case IMPORT_NOT_DS_IMAGE: return 120;
    case IMPORT_WRITE_FAILED: return 122;
    case IMPORT_NO_GAME_EXE: return 123;
    case IMPORT_UNKNOWN_GAME_EXE: return 124;
    case IMPORT_MISSING_GAME_FILES: return 125;
    case IMPORT_COPY_FAILED: return 126;
    case IMPORT_NOT_A_MAP: return 121;
    default: return 126;
    }
}

static void error_box(JobOutcome *o, const LauncherWork *w) {
    o->box.text = job_result_text(w->kind, w->result);
    // The message can hold up to 4399 bytes, so it is cut to the 1150 the box has room for;
    // job_collect logs it uncut.
    snprintf(o->box.detail, sizeof o->box.detail, "%.1150s", w->message);
}

static void say(JobOutcome *o, int text, int arg) {
    o->say = text;
    o->say_arg = arg;
}

JobOutcome job_outcome(const LauncherWork *w, bool first_start, int page) {
    JobOutcome o = {};
    // Zero is a real value for these fields, PAGE_WELCOME for instance, so "nothing" has to be set
    // to -1 after the zero fill.
    o.box.text = -1;
    o.box.detail_text = -1;
    o.page = -1;
    o.say = -1;
    bool failed = job_failed(w->kind, w->result);
    switch (w->kind) {
    case JOB_DS_IMPORT:
    case JOB_MAP_IMPORT:
        if (failed) {
            error_box(&o, w);
            break;
        }
        o.maps_changed = true;
        if (w->kind == JOB_DS_IMPORT) say(&o, 39, SAY_RESULT);
        else say(&o, 40, SAY_NAME);
        // Maps imported from the offer page lead straight into a translation; imported from
        // another page they only refresh the counts and set the status.
        if (page == PAGE_DS_OFFER) {
            o.translate = true;
            o.page = PAGE_TRANSLATING;
        }
        break;
    case JOB_SOUNDFONT_IMPORT:
    case JOB_SOUNDFONT_DOWNLOAD:
        if (failed) {
            error_box(&o, w);
            break;
        }
        o.soundfont_changed = true;
        say(&o, 48, SAY_SOUNDFONT);
        break;
    case JOB_TRANSLATE:
        // Page and first start are set before the failure test, so a failed translation also
        // leaves the translating page.
        o.page = w->page_after;
        o.end_first_start = true;
        if (failed) {
            error_box(&o, w);
            break;
        }
        if (w->page_after == PAGE_TOOLS) say(&o, 119, SAY_PLAIN);
        // This comes second on purpose: when both apply, the note about the failed build replaces
        // text 119.
        if (w->gcc_failed) say(&o, 25, SAY_PLAIN);
        o.play = w->play_after;
        break;
    case JOB_INSTALL:
        if (failed) {
            error_box(&o, w);
            o.page = first_start ? PAGE_WELCOME : PAGE_TOOLS;
            break;
        }
        o.copy_changed = true;
        // On a first start the translation waits, as the offer page comes first and may add maps
        // to it. A later install translates at once.
        if (first_start) {
            o.seed_patches = true;
            o.page = PAGE_DS_OFFER;
            o.clear_status = true;
        } else {
            say(&o, 33, SAY_PLAIN);
            o.translate = true;
            o.page = PAGE_TRANSLATING;
        }
        break;
    }
    return o;
}
