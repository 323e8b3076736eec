// The game child: the launcher starts this same executable again with the
// game copy, the gen folder and "--launched", and reads its standard output
// and error from one pipe. The pipe is never read to its end before the
// child has gone: a child may close its output and keep running, or leave a
// process behind that holds it open. Its own log lines ("[tag] text") it
// writes into the shared log itself; everything else it prints is logged
// here, and a fatal line, a game error and the exit code make the verdict.
//
// Exit codes 2 and 3 ask for a restart. A usage error ends with 2 as well,
// so a child that ends with 2 or 3 early twice in a row is not started again.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "frontend/launcher_core.h"
#include "frontend/net.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/settings.h"


GameChild child = {0, -1, 0, "", 0, "", "", false, 0};
const char *launcher_child_program;
uint64_t (*launcher_clock)(void) = host_time_us;

static int saved_argc;
static char **saved_argv;
static int quick_ends;  // 2 or 3 ends within QUICK_END_US in a row

void launcher_keep_args(int argc, char **argv) {
    saved_argc = argc;
    saved_argv = argv;
}

// ---------------------------------------------------------------- arguments

int game_args(int argc, char **argv, const char *game_path, const char *gen_path, int log_setting,
              char *extra, const char **out) {
    int n = 0, i = 0;
    // The launcher's own options up to "--", without its script.
    for (; i < argc && strcmp(argv[i], "--") != 0 && n < 76; i++) {
        if (strcmp(argv[i], "--script") == 0) {
            i++;
            continue;
        }
        out[n++] = argv[i];
    }
    if (i > argc) i = argc;
    out[n++] = "-g";
    out[n++] = game_path;
    out[n++] = "--gen";
    out[n++] = gen_path;
    out[n++] = "--launched";
    int verbose = log_setting == 1 ? 2 : log_setting == 2 ? 3 : 0;
    while (verbose--) out[n++] = "-v";
    for (char *p = extra; *p && n <= 87;) {
        while (*p == ' ') p++;
        if (!*p) break;
        out[n++] = p;
        p += strcspn(p, " ");
        if (*p) *p++ = 0;
    }
    for (; i < argc && n <= 93; i++) out[n++] = argv[i];
    out[n] = nullptr;
    return n;
}

// ---------------------------------------------------------------- lines

void game_line(void) {
    const char *line = child.line;
    static const char fatal_prefix[] = "[fatal] ";
    if (strncmp(line, fatal_prefix, 8) == 0) {
        if (!child.fatal[0]) snprintf(child.fatal, sizeof child.fatal, "%.1000s", line + 8);
        return;
    }
    if (line[0] == 0 || line[0] == ' ' || line[0] == '[') return;
    rt_log(LOG_INFO, "game: %s", line);
    bool outer = strstr(line, "OUTER MAIN LOOP ERROR") != nullptr;
    if (outer || strstr(line, "CRITICAL ERROR")) {
        size_t len = strlen(child.errors);
        if (len < sizeof child.errors - 1)
            snprintf(child.errors + len, sizeof child.errors - len, "%s%.500s", len ? "\n" : "", line);
    }
    if (outer) child.outer_loop_error = true;
}

void child_feed(const char *bytes, size_t size) {
    for (size_t i = 0; i < size; i++) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            child.line[child.line_len] = 0;
            game_line();
            child.line_len = 0;
        } else if (child.line_len < sizeof child.line - 1) {
            child.line[child.line_len++] = c;
        }
    }
}

// Reads what is there now; the end of the output only closes our side.
static void drain(void) {
    char chunk[4096];
    while (child.out >= 0) {
        ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n > 0) {
            child_feed(chunk, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(child.out);
        child.out = -1;
    }
}

// ---------------------------------------------------------------- start

static const char *self_program(void) {
    static char self[4096];
    if (launcher_child_program) return launcher_child_program;
    if (!self[0]) {
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) self[n] = 0;
        else if (saved_argc > 0) snprintf(self, sizeof self, "%s", saved_argv[0]);
    }
    return self;
}

static int spawn_child(const char *program, const char **args, int out_fd, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    int err = net_spawnp(pid, program, &actions, args);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

static void start_failed(LauncherBox *box, const char *why) {
    rt_log(LOG_WARN, "cannot start the game: %s", why);
    box->text = 130;
    box->code = 0;
    box->detail_text = -1;
    snprintf(box->detail, sizeof box->detail, "%s", why);
}

bool start_game(LauncherBox *box) {
    static char extra[SCRIPT_ARG_SIZE];
    snprintf(extra, sizeof extra, "%s", script_game_args);
    script_game_args[0] = 0;  // the words serve this one start
    const char *program = self_program();
    char *self_only[] = {(char *)program, nullptr};
    int argc = saved_argc > 0 ? saved_argc : 1;
    char **argv = saved_argc > 0 ? saved_argv : self_only;
    const char *args[GAME_ARGS_MAX];
    game_args(argc, argv, launcher_paths.game_path, launcher_paths.gen_path, settings_get("log", 0), extra, args);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        start_failed(box, strerror(errno));
        return false;
    }
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    pid_t pid;
    int err = spawn_child(program, args, p[1], &pid);
    close(p[1]);
    if (err) {
        close(p[0]);
        char why[600];
        snprintf(why, sizeof why, "%.500s: %s", program, strerror(err));
        start_failed(box, why);
        return false;
    }
    rt_log(LOG_INFO, "started the game");
    child.pid = pid;
    child.out = p[0];
    child.start_us = launcher_clock();
    struct timespec now;
    child.started_ns = clock_gettime(CLOCK_REALTIME, &now) == 0
                           ? (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - 1000000000
                           : 0;
    child.line_len = 0;
    child.line[0] = child.fatal[0] = child.errors[0] = 0;
    child.outer_loop_error = false;
    return true;
}

bool game_running(void) { return child.pid > 0; }

// ---------------------------------------------------------------- end

int child_end_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1;
}

ChildVerdict child_verdict(const ChildEnd *end) {
    ChildVerdict v = {};
    v.box.text = -1;
    v.box.detail_text = -1;
    bool restart_code = end->code == 2 || end->code == 3;
    v.quick = restart_code && end->ran_us <= QUICK_END_US;
    bool looping = v.quick && end->quick_ends_before >= 1;
    if (restart_code && end->ran_us > RESTART_AFTER_US && !end->fatal[0] && !looping) {
        v.restart = true;
        return v;
    }
    if (end->fatal[0]) {
        v.box.text = 128;
        snprintf(v.box.detail, sizeof v.box.detail, "%s", end->fatal);
    } else if (end->outer_loop_error) {
        v.heap_log = strstr(end->errors, "HEAP") != nullptr;
        v.box.text = 128;
        snprintf(v.box.detail, sizeof v.box.detail, "%s", end->errors);
    } else if (looping) {
        v.box.text = 129;
        v.box.code = end->code;
        v.box.detail_text = TEXT_RESTART_REFUSED;
    } else if ((unsigned)end->code >= 4) {
        v.box.text = 129;
        v.box.code = end->code;
        v.box.detail_text = 131;
    }
    return v;
}

// The game's heap report, when it was written during this run.
static void log_heap(void) {
    char folder[1100], save[64], path[1200];
    user_data_dirs(folder, save);
    if (!path_format(path, sizeof path, "%s/HEAP.LOG", folder)) return;
    struct stat st;
    if (stat(path, &st) != 0) return;
    int64_t modified = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    if (modified < child.started_ns) return;
    FILE *f = fopen(path, "r");
    if (!f) return;
    for (char line[256]; fgets(line, sizeof line, f);) {
        line[strcspn(line, "\r\n")] = 0;
        rt_log(LOG_INFO, "HEAP.LOG: %s", line);
    }
    fclose(f);
}

int child_poll(LauncherBox *box) {
    box->text = -1;
    box->detail_text = -1;
    box->detail[0] = 0;
    if (!child.pid) return CHILD_ENDED;
    drain();
    int status = 0;
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return CHILD_RUNNING;
    bool ended = r == child.pid;
    int code = ended ? child_end_code(status) : -1;
    // What a crashing child wrote last is still in the pipe.
    drain();
    if (child.line_len) {
        child.line[child.line_len] = 0;
        game_line();
        child.line_len = 0;
    }
    if (child.out >= 0) close(child.out);
    child.out = -1;
    child.pid = 0;

    rt_log(LOG_INFO, "the game ended with code %d", code);
    if (ended && WIFSIGNALED(status)) rt_log(LOG_INFO, "the game was ended by signal %d", WTERMSIG(status));
    settings_load();
    ChildEnd end = {code, launcher_clock() - child.start_us, child.fatal, child.errors, child.outer_loop_error,
                    quick_ends};
    ChildVerdict v = child_verdict(&end);
    quick_ends = v.quick ? quick_ends + 1 : 0;
    if (v.quick && !v.restart && quick_ends >= 2)
        rt_log(LOG_WARN, "the game ended with code %d early twice in a row; it is not started again", code);
    if (v.restart) return start_game(box) ? CHILD_RESTARTED : CHILD_ENDED;
    if (v.heap_log) log_heap();
    *box = v.box;
    return CHILD_ENDED;
}

void child_stop(void) {
    if (!child.pid) return;
    kill(child.pid, SIGTERM);
    if (child.out >= 0) close(child.out);
    child.out = -1;
    child.pid = 0;
}
