// The launcher's start-up and frame loop. A pass waits for events (long
// when nothing moves, so an idle launcher sleeps), runs the script steps
// that are due, takes a dialog's answer, a finished job and the game
// child's output, follows the update state, and then draws the page in
// view. While the game runs the window is hidden and nothing is drawn.
#include "frontend/launcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "devices/music.h"
#include "frontend/launcher_text.h"
#include "frontend/net.h"
#include "frontend/patch_defs.h"
#include "frontend/ui.h"
#include "frontend/update.h"
#include "runtime/install.h"
#include "runtime/log.h"
#include "runtime/module_tcc.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

// This state is shared by the start-up, the loop and the page code: controls and finished jobs
// change it, and the next drawn frame shows the result. launcher_start must run first, because it
// finds the folders, loads the settings and opens the window that launcher_pass needs. Each pass
// then gathers what has happened since the last one, and launcher_draw turns the state into a
// frame. The input flag from that frame sets how long the next pass waits.
LauncherState launcher;

const char *launcher_gen_dir(void) { return nullptr; }

void say(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(launcher.status, sizeof launcher.status, format, ap);
    va_end(ap);
}

bool launcher_idle(void) { return !job_running() && !dialog_is_open(); }

// The order of the tests matters. Nothing is drawn while the game runs, so had_input keeps the
// value of the last frame; if it were tested first, a click on Play could leave the loop spinning
// with a wait of 0.
int launcher_wait_ms(const WaitCause *c) {
    if (c->child_running) return 100;
    if (c->had_input) return 0;
    if (c->update_busy || c->page_busy || c->job_running || c->script_loaded) return 16;
    return 500;
}

// The 500 must stay equal to the longest wait launcher_wait_ms returns. Any shorter wait means
// something is moving and draws a frame, so lowering only the idle wait there would redraw on
// every idle pass.
bool launcher_redraw(int wait_ms, bool events, bool changed, bool drawn_before) {
    return !drawn_before || events || changed || wait_ms < 500;
}

// ---- start-up ----

static void format_build(long long minutes, char out[32]) {
    time_t t = (time_t)(minutes * 60);
    struct tm tm;
    if (!localtime_r(&t, &tm) || !strftime(out, 32, launcher_date_format(), &tm)) snprintf(out, 32, "?");
}

// Compares builds in whole minutes, which fit an int: 1700000000 seconds become 28333333. A time
// under 60 seconds would become 0, the value read when nothing is stored, so it is skipped.
void launcher_build_check(long long revision_time) {
    if (revision_time < 60) return;
    int now = (int)(revision_time / 60);
    int last = settings_get("last_build", 0);
    if (last == now) return;
    // Stored before the comparison, also for an older build, so the box appears once for a step
    // back and not at each start. On a first run last is 0, and no box opens.
    settings_set("last_build", now);
    if (last < now) return;
    char this_build[32], last_build[32], text[sizeof modal.text];
    format_build(now, this_build);
    format_build(last, last_build);
    rt_log(LOG_INFO, "launcher: this build (%s) is older than the one that ran last (%s)", this_build,
           last_build);
    snprintf(text, sizeof text, tr(149), last_build, this_build);
    box_info(text, "");
}

static void script_key(const char *name) { ui_press(ui_key_from_name(name)); }

void launcher_start(int argc, char **argv) {
    LauncherState *s = &launcher;
    launcher_keep_args(argc, argv);
    update_arguments(argc, argv);
    if (!launcher_paths_init()) fatal("Kilnbrook II has no data folder: give --user-dir DIR");
    settings_load();
    // The language comes before the build check, whose box uses translated text and the language's
    // date format.
    launcher_choose_language();
    modal.patch = -1;
    launcher_build_check(rt_revision_time);
    if (!ui_open("Kilnbrook II")) fatal("cannot open the launcher window: %s", ui_error());
    dialog_parent(ui_native_window());

    s->comfort_ticked = true;
    s->game_ticked = false;
    // Equals no real backdrop, so the first frame hands its picture to the toolkit.
    s->backdrop_now = BACKDROP_UNSET;
    s->update_seen = -1;
    // Also fills in launcher_paths.config, which the log line below prints.
    bool installed = module_installed(launcher_paths.config, sizeof launcher_paths.config);
    s->first_start = !installed;
    s->page = installed ? PAGE_MAIN : PAGE_WELCOME;
    if (installed) {
        load_pictures();
        count_maps(&s->ds_count, &s->own_count);
    }
    rt_log(LOG_INFO, "launcher: data folder %s, %s", launcher_paths.data_dir,
           installed ? launcher_paths.config : "no game yet");

    script_actions = {ui_click, ui_wheel, script_key, ui_shot};
    if (opt_script) launcher_script_load(opt_script);
    // With a script loaded, the check runs only when KLB_UPDATE_URL is set, so scripted runs do
    // not otherwise start one.
    if (update_possible() && (!opt_script || net_env_set("KLB_UPDATE_URL")))
        update_check(settings_get("update_channel", 1), launcher_paths.data_dir);
}

// ---- what a finished job, the child and the update bring ----

void seed_patches(bool comfort, bool game) {
    for (int i = 0; i < PATCH_ROWS; i++) {
        const PatchDef *p = &patch_defs[i];
        // Only top-level on/off rows are seeded; rows under a parent and rows with a list of
        // values keep their setting.
        if (p->parent != -1 || p->nvalues != 0) continue;
        int v = 0;
        // With comfort ticked and game not, a comfort row whose default is 1 stores 1, and row 15,
        // if outside that group, stores 0. Rows that match neither case are stored as 0. The
        // numbers 13 to 18 are positions in patch_defs, so inserting a row before them shifts the
        // choice.
        if (p->group == PATCH_COMFORT) v = comfort && p->default_value != 0;
        else if (i >= 13 && i <= 18) v = game;
        settings_set(p->key, v);
    }
    rt_log(LOG_INFO, "launcher: comfort patches %s, game patches %s", comfort ? "on" : "off", game ? "on" : "off");
}

void refresh_soundfont(void) {
    launcher.soundfont[0] = 0;
    char path[1024];
    if (music_soundfont(launcher.first_start ? nullptr : launcher_paths.game_path, path, sizeof path))
        soundfont_label(path, launcher.soundfont, sizeof launcher.soundfont);
}

void launcher_play(void) {
    LauncherBox box;
    // The window is hidden only once the child has started; on failure it stays up to show the
    // box.
    if (start_game(&box)) {
        launcher.status[0] = 0;
        ui_show(false);
    } else {
        box_show(&box);
    }
}

static void translate(bool play_after, const char *argument) {
    if (start_translation(play_after, PAGE_MAIN, argument)) launcher.page = PAGE_TRANSLATING;
}

void launcher_play_or_translate(void) {
    const LauncherPaths *p = &launcher_paths;
    if (!module_translated(p->game_path, p->gen_path))
        translate(true, "");
    else if (module_gcc_wanted(p->gen_path))
        translate(true, "gcc");
    else
        launcher_play();
}

static void job_done(void) {
    LauncherState *s = &launcher;
    // The outcome is worked out from the page and first-start flag as they were during the job,
    // before the lines below change them.
    JobOutcome o = job_outcome(&work, s->first_start, s->page);
    // Opening a box clears the status line, so this must come before the job's own message is set
    // further down.
    if (o.box.text >= 0) box_show(&o.box);
    if (o.page >= 0) s->page = o.page;
    if (o.end_first_start) s->first_start = false;
    if (o.clear_status) s->status[0] = 0;
    if (o.copy_changed) {
        module_installed(launcher_paths.config, sizeof launcher_paths.config);
        load_pictures();
    }
    if (o.copy_changed || o.maps_changed) count_maps(&s->ds_count, &s->own_count);
    // Runs after first_start is updated, which decides whether the game folder is searched, and
    // before the message that may name the SoundFont.
    if (o.soundfont_changed) refresh_soundfont();
    if (o.seed_patches) seed_patches(s->comfort_ticked, s->game_ticked);
    if (o.say >= 0) {
        const char *f = tr(o.say);
        if (o.say_arg == SAY_RESULT) say(f, work.result);
        else if (o.say_arg == SAY_NAME) say(f, work.name);
        else if (o.say_arg == SAY_SOUNDFONT) say(f, s->soundfont);
        else say("%s", f);
    }
    if (o.translate) translate(false, "");
    if (o.play) launcher_play();
}

static bool take_dialog(void) {
    static char path[DIALOG_PATH_SIZE];
    int kind;
    if (!dialog_take(&kind, path)) return false;
    launcher.status[0] = 0;
    if (kind == JOB_INSTALL) launcher.page = PAGE_COPYING;
    start_job(kind, path);
    return true;
}

static void poll_child(void) {
    LauncherBox box;
    // A restarted child also returns here, so the window stays hidden between the two runs.
    if (child_poll(&box) != CHILD_ENDED) return;
    ui_show(true);
    box_show(&box);
}

static bool poll_update(UpdateState state) {
    LauncherState *s = &launcher;
    // Each state is acted on once, when it first differs from the last one seen.
    if ((int)state == s->update_seen) return false;
    s->update_seen = (int)state;
    if (state == UPDATE_RELAUNCHED) {
        s->quit = true;
    } else if (state == UPDATE_FAILED && s->page == PAGE_UPDATING) {
        s->page = PAGE_MAIN;
        box_error(tr(136), update_error());
    } else if (s->update_asked && (state == UPDATE_CURRENT || state == UPDATE_AVAILABLE || state == UPDATE_FAILED)) {
        s->update_asked = false;
        if (state == UPDATE_CURRENT) say("%s", tr(141));
        else if (state == UPDATE_AVAILABLE) say(tr(132), update_version());
        else say("%s", tr(142));
    }
    return true;
}

// ---- the loop ----

bool launcher_pass(void) {
    LauncherState *s = &launcher;
    // Read once before the wait; a change during the wait is handled in the next pass.
    UpdateState us = update_state();
    WaitCause cause = {game_running(),
                       s->had_input,
                       us == UPDATE_CHECKING || us == UPDATE_DOWNLOADING || us == UPDATE_INSTALLING,
                       s->page == PAGE_COPYING || s->page == PAGE_TRANSLATING,
                       job_running(),
                       launcher_script_loaded()};
    int wait_ms = launcher_wait_ms(&cause);
    int got = ui_wait(wait_ms);
    // The window is hidden while the game runs: a close then is not the user's.
    if ((got & UI_WAIT_CLOSE) && !game_running()) s->quit = true;
    if (launcher_script_run()) s->quit = true;
    bool changed = take_dialog();
    if (job_collect()) {
        job_done();
        changed = true;
    }
    // Asked again because a finished job may just have started the game. Comparing before and
    // after the poll marks the pass as changed when the child ended, so the page is redrawn.
    bool child = game_running();
    if (child) poll_child();
    changed |= child && !game_running();
    changed |= poll_update(us);
    if (game_running()) return s->quit;
    if (launcher_redraw(wait_ms, got & UI_WAIT_EVENTS, changed, s->frames > 0)) launcher_draw();
    return s->quit;
}

void launcher_draw(void) {
    LauncherState *s = &launcher;
    s->L = launcher_layout(ui_compact(), ui_width(), ui_height());
    // ui_begin draws the backdrop: the page's own must be in place before.
    set_backdrop(page_backdrop(s->page, s->first_start));
    ui_begin();
    // The page under a sheet or the box takes no input.
    ui_block(launcher_covered());
    draw_page();
    language_sheet();
    soundfont_sheet();
    projects_sheet();
    entry_sheet();
    message_box();
    s->had_input = ui_end();
    s->frames++;
}

void launcher_finish(void) {
    if (game_running()) child_stop();
    dialog_shutdown();
    ui_close();
    // The pictures own their pixels; clearing them afterwards leaves no pointer to freed memory.
    free(launcher.pic_main.pixels);
    free(launcher.pic_options.pixels);
    launcher.pic_main = launcher.pic_options = {};
}

int launcher_run(int argc, char **argv) {
    launcher_start(argc, argv);
    while (!launcher_pass()) {
    }
    launcher_finish();
    return 0;
}
