// Start-up and idle cost of the game process, measured from outside as a
// player meets them:
//   cached start  from the process start to the guest's entry ("starting
//                 guest at" in the log) for each program, its gen folder in
//                 the data folder and current (a first start translated it)
//   idle cost     CPU seconds per wall second and wake-ups per second of the
//                 whole process while the demo waits in hlt for keys ("--
//                 input", no script), headless and in a window on Xvfb
// Best of the runs, taken in rounds over all programs.
//
//     out/bench/startup [NAME...]     (demo gen256k gen1m gen2m)
#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include "bench/benchutil.h"

enum { ROUNDS = 3, IDLE_SETTLE_MS = 2000, IDLE_SAMPLE_MS = 5000 };
static const char GUEST_STARTED[] = "starting guest at";

struct Game {
    const char *name;
    char game[1200], user[1200], log[1200];
    int runs;
    double start_s;
};

// A game process with its merged output on a pipe.
struct Running {
    pid_t pid;
    int fd;
    uint64_t spawned_us;
};

static Running spawn_game(const char *const argv[], const char *display) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) bench_die("pipe: %s", strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p[1], 2);
    // The environment as it is, with DISPLAY replaced or removed.
    static char display_var[64];
    char *env[512];
    int n = 0;
    for (char **e = environ; *e && n < 510; e++)
        if (strncmp(*e, "DISPLAY=", 8) != 0) env[n++] = *e;
    if (display) {
        snprintf(display_var, sizeof display_var, "DISPLAY=%s", display);
        env[n++] = display_var;
    }
    env[n] = nullptr;
    Running r = {0, -1, host_time_us()};
    int err = posix_spawn(&r.pid, argv[0], &actions, nullptr, (char *const *)argv, env);
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    if (err) bench_die("cannot start %s: %s", argv[0], strerror(err));
    r.fd = p[0];
    return r;
}

// Reads the output into log_path until a line holds `want` (true, the time
// since the spawn in *at_s) or the output ends (false).
static bool read_until(Running *r, const char *want, const char *log_path, double *at_s) {
    FILE *log = fopen(log_path, "ab");
    char buf[8192];
    size_t held = 0;
    bool found = false;
    while (!found) {
        ssize_t got = read(r->fd, buf + held, sizeof buf - 1 - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (log) fwrite(buf + held, 1, (size_t)got, log);
        held += (size_t)got;
        buf[held] = 0;
        if (strstr(buf, want)) {
            *at_s = (double)(host_time_us() - r->spawned_us) / 1e6;
            found = true;
        }
        // Keep the unfinished last line only.
        char *nl = strrchr(buf, '\n');
        if (nl) {
            held = strlen(nl + 1);
            memmove(buf, nl + 1, held);
        } else if (held > sizeof buf / 2) {
            held = 0;
        }
    }
    if (log) fclose(log);
    return found;
}

// Reads and drops the output for ms milliseconds: the pipe must not fill
// while the game runs. The game must still be running afterwards.
static void drain(Running *r, int ms) {
    uint64_t end = host_time_us() + (uint64_t)ms * 1000;
    char buf[4096];
    for (uint64_t now; (now = host_time_us()) < end;) {
        struct pollfd p = {r->fd, POLLIN, 0};
        if (poll(&p, 1, (int)((end - now) / 1000) + 1) <= 0) continue;
        ssize_t got = read(r->fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR)) bench_die("the game ended while it was measured");
    }
}

static void stop(Running *r) {
    kill(r->pid, SIGKILL);
    int status;
    while (waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(r->fd);
}

// The process's CPU time (all threads) and voluntary context switches.
struct Usage {
    double cpu_s;
    long switches;
};

// /proc files have no size: read what one holds, at most cap - 1 bytes.
static bool read_proc(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    for (ssize_t k; got < cap - 1 && (k = read(fd, buf + got, cap - 1 - got)) > 0;) got += (size_t)k;
    close(fd);
    buf[got] = 0;
    return got > 0;
}

static Usage usage_of(pid_t pid) {
    Usage u = {0, 0};
    char path[128], text[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_proc(path, text, sizeof text)) {
        // After the command's closing parenthesis: the state is field 3,
        // utime 14 and stime 15.
        const char *p = strrchr(text, ')');
        unsigned long long utime = 0, stime = 0;
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            u.cpu_s = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (!d) return u;
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        char status[320];
        snprintf(status, sizeof status, "/proc/%d/task/%s/status", (int)pid, e->d_name);
        if (!read_proc(status, text, sizeof text)) continue;
        const char *v = strstr(text, "\nvoluntary_ctxt_switches:");
        if (v) u.switches += atol(v + 25);
    }
    closedir(d);
    return u;
}

static const char *the_exe;

static void game_argv(const Game &g, bool headless, const char **argv) {
    int n = 0;
    argv[n++] = the_exe;
    argv[n++] = "-g";
    argv[n++] = g.game;
    argv[n++] = "--user-dir";
    argv[n++] = g.user;
    argv[n++] = "-v";
    argv[n++] = "--nosound";
    if (headless) argv[n++] = "--headless";
    argv[n++] = "--";
    argv[n++] = "input";
    argv[n] = nullptr;
}

// One start up to the guest's entry; the first of a game translates.
static double start_once(Game *g) {
    const char *argv[16];
    game_argv(*g, true, argv);
    Running r = spawn_game(argv, nullptr);
    double at = 0;
    bool started = read_until(&r, GUEST_STARTED, g->log, &at);
    stop(&r);
    if (!started) bench_die("%s did not reach its entry; see %s", g->name, g->log);
    return at;
}

struct Idle {
    const char *where;
    bool ran;
    const char *missing;
    int runs;
    double cpu_per_s;
    double wakes_per_s;
    double server_per_s;  // the X server's share, in a window
};

static pid_t xvfb_pid;

static void idle_once(Game *demo, Idle *idle, const char *display) {
    const char *argv[16];
    game_argv(*demo, display == nullptr, argv);
    Running r = spawn_game(argv, display);
    double at;
    if (!read_until(&r, GUEST_STARTED, demo->log, &at)) bench_die("the demo did not start; see %s", demo->log);
    drain(&r, IDLE_SETTLE_MS);
    Usage a = usage_of(r.pid), xa = display ? usage_of(xvfb_pid) : Usage{0, 0};
    uint64_t t0 = host_time_us();
    drain(&r, IDLE_SAMPLE_MS);
    Usage b = usage_of(r.pid), xb = display ? usage_of(xvfb_pid) : Usage{0, 0};
    double wall = (double)(host_time_us() - t0) / 1e6;
    stop(&r);
    double cpu = (b.cpu_s - a.cpu_s) / wall, wakes = (double)(b.switches - a.switches) / wall;
    double server = (xb.cpu_s - xa.cpu_s) / wall;
    if (!idle->runs || cpu < idle->cpu_per_s) idle->cpu_per_s = cpu;
    if (!idle->runs || wakes < idle->wakes_per_s) idle->wakes_per_s = wakes;
    if (!idle->runs || server < idle->server_per_s) idle->server_per_s = server;
    idle->runs++;
    idle->ran = true;
}

// Xvfb on a display it picks itself (-displayfd); 0 without Xvfb.
static pid_t start_xvfb(char *display, size_t size) {
    int p[2];
    if (pipe(p) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1440x900x24", "-nolisten", "tcp", nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, "Xvfb", &actions, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    if (err) {
        close(p[0]);
        return 0;
    }
    char n[32] = "";
    size_t got = 0;
    for (ssize_t k; got < sizeof n - 1 && (k = read(p[0], n + got, sizeof n - 1 - got)) > 0;) {
        got += (size_t)k;
        if (memchr(n, '\n', got)) break;
    }
    close(p[0]);
    n[got] = 0;
    if (!strchr(n, '\n')) bench_die("Xvfb is installed but its display did not come up");
    *strchr(n, '\n') = 0;
    snprintf(display, size, ":%s", n);
    return pid;
}

int main(int argc, char **argv) {
    const char *root = bench_tmp_root("startup");
    the_exe = bench_resource_folder(root);
    static Game games[sizeof BENCH_PROGRAMS / sizeof BENCH_PROGRAMS[0]];
    int count = 0;
    Game *demo = nullptr;
    for (const BenchProgram &p : BENCH_PROGRAMS) {
        bool wanted = argc < 2 || !strcmp(p.name, "demo");
        for (int i = 1; i < argc; i++) wanted |= strcmp(argv[i], p.name) == 0;
        if (!wanted) continue;
        char from[1024], config[1024];
        snprintf(from, sizeof from, "%s/%s", KLB_BINARY_DIR, p.exe);
        if (p.config) snprintf(config, sizeof config, "%s/%s", KLB_BINARY_DIR, p.config);
        Game *g = &games[count++];
        g->name = p.name;
        snprintf(g->game, sizeof g->game, "%s", bench_game(root, p.name, from, p.config ? config : nullptr));
        snprintf(g->user, sizeof g->user, "%s/user-%s", root, p.name);
        snprintf(g->log, sizeof g->log, "%s/%s.log", root, p.name);
        bench_mkdir(g->user);
        if (!strcmp(p.name, "demo")) demo = g;
        fprintf(stderr, "first start (translates): %s\n", g->name);
        start_once(g);
    }
    for (int round = 0; round < ROUNDS; round++)
        for (int i = 0; i < count; i++) {
            Game *g = &games[i];
            fprintf(stderr, "round %d of %d: cached start of %s\n", round + 1, ROUNDS, g->name);
            double s = start_once(g);
            if (!g->runs || s < g->start_s) g->start_s = s;
            g->runs++;
        }

    Idle idle[2] = {{"headless", false, nullptr, 0, 0, 0, 0}, {"window (Xvfb)", false, nullptr, 0, 0, 0, 0}};
    char display[32];
    pid_t xvfb = xvfb_pid = start_xvfb(display, sizeof display);
    if (!xvfb) idle[1].missing = "no Xvfb";
    for (int round = 0; round < ROUNDS; round++)
        for (int k = 0; k < 2; k++) {
            if (k == 1 && !xvfb) continue;
            fprintf(stderr, "round %d of %d: idle demo, %s\n", round + 1, ROUNDS, idle[k].where);
            idle_once(demo, &idle[k], k == 1 ? display : nullptr);
        }
    if (xvfb) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }

    printf("\nCached start: process start to the guest's entry, gen folder current (best of %d)\n\n", ROUNDS);
    printf("%-8s %9s\n", "program", "start s");
    for (int i = 0; i < count; i++) printf("%-8s %6.3f(%d)\n", games[i].name, games[i].start_s, games[i].runs);
    printf("\nIdle cost: the demo waiting in hlt for keys, whole process over %.0f s (best of %d)\n\n",
           (double)IDLE_SAMPLE_MS / 1000.0, ROUNDS);
    printf("%-14s %14s %12s %16s\n", "where", "cpu s/wall s", "wake-ups/s", "X server s/s");
    for (const Idle &d : idle) {
        if (!d.ran) {
            printf("%-14s %s\n", d.where, d.missing ? d.missing : "not run");
            continue;
        }
        printf("%-14s %10.4f(%d) %12.0f", d.where, d.cpu_per_s, d.runs, d.wakes_per_s);
        if (&d == &idle[1]) printf(" %16.4f", d.server_per_s);
        printf("\n");
    }
    bench_remove_tree(root);
    return 0;
}
