// The launcher's timed scripts ("--script F"): lines of "TIME COMMAND
// ARGUMENT" read once at start, run in file order on the main thread when
// their time has come. The commands act on the window through the actions
// the window fills in (click, wheel, key, shot), on the next file dialog
// (choose), on the next game start (game), or end the launcher (quit).
#include <stdio.h>
#include <string.h>

#include "frontend/launcher_core.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/startup.h"

ScriptActions script_actions;
char script_game_args[SCRIPT_ARG_SIZE];

static ScriptStep steps[SCRIPT_STEPS_MAX];
static int nsteps, next_step;
static uint64_t script_start;
static bool loaded;
static char script_answer[DIALOG_PATH_SIZE];
static bool answer_pending;

enum { SCRIPT_LINE = 1100 };

bool launcher_script_parse(const char *line, ScriptStep *step) {
    *step = {};
    if (line[0] == '#') return false;
    int offset = -1;
    if (sscanf(line, "%lf %15s %n", &step->time, step->command, &offset) != 2) return false;
    if (offset < 0) offset = (int)strlen(line);
    snprintf(step->argument, sizeof step->argument, "%s", line + offset);
    step->argument[strcspn(step->argument, "\r\n")] = 0;
    return true;
}

void launcher_script_load(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) fatal("cannot open script %s", path);
    nsteps = next_step = 0;
    char line[SCRIPT_LINE];
    int lineno = 0;
    while (nsteps < SCRIPT_STEPS_MAX && fgets(line, sizeof line, f)) {
        lineno++;
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            // The rest of an over-long line is dropped, not read as a step of its own.
            for (int c; (c = fgetc(f)) != EOF && c != '\n';) {
            }
            rt_log(LOG_WARN, "script %s: line %d is longer than %d characters, the rest is ignored", path,
                   lineno, SCRIPT_LINE - 1);
        }
        if (launcher_script_parse(line, &steps[nsteps])) nsteps++;
    }
    fclose(f);
    loaded = true;
    script_start = launcher_clock();
}

bool launcher_script_loaded(void) { return loaded; }

const ScriptStep *launcher_script_steps(int *count) {
    *count = nsteps;
    return steps;
}

bool script_take_answer(char *path, size_t size) {
    if (!answer_pending) return false;
    answer_pending = false;
    snprintf(path, size, "%s", script_answer);
    return true;
}

// One step; true for "quit". A step that does not parse does nothing.
static bool run_step(const ScriptStep *s) {
    const char *c = s->command, *a = s->argument;
    const ScriptActions *act = &script_actions;
    float x, y, n;
    if (!strcmp(c, "click")) {
        if (sscanf(a, "%f %f", &x, &y) == 2 && act->click) act->click(x, y);
    } else if (!strcmp(c, "wheel")) {
        if (sscanf(a, "%f %f %f", &x, &y, &n) == 3 && act->wheel) act->wheel(x, y, n);
    } else if (!strcmp(c, "key")) {
        if (a[0] && act->key) act->key(a);
    } else if (!strcmp(c, "choose")) {
        if (a[0] && strlen(a) < sizeof script_answer) {
            memcpy(script_answer, a, strlen(a) + 1);
            answer_pending = true;
        }
    } else if (!strcmp(c, "shot")) {
        char path[4096];
        if (opt_shot_dir && a[0] && act->shot && path_format(path, sizeof path, "%s/%s.png", opt_shot_dir, a))
            act->shot(path);
    } else if (!strcmp(c, "game")) {
        snprintf(script_game_args, sizeof script_game_args, "%s", a);
    } else if (!strcmp(c, "quit")) {
        return true;
    }
    return false;
}

bool launcher_script_run(void) {
    if (!loaded) return false;
    double elapsed = (double)(int64_t)(launcher_clock() - script_start) / 1e6;
    while (next_step < nsteps && steps[next_step].time <= elapsed)
        if (run_step(&steps[next_step++])) return true;
    return false;
}
