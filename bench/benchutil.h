// Shared by the benchmark programs: child processes with their resource use,
// a private copy of the executable with its own tcc/config folder (the
// translate child reads configurations only from there), and game folders.
#ifndef KLB_BENCHUTIL_H
#define KLB_BENCHUTIL_H

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recomp/sha256.h"
#include "recomp/util.h"
#include "runtime/host_posix.h"

extern char **environ;

#ifndef KLB_BINARY_DIR
#define KLB_BINARY_DIR "out"
#endif

// The programs the benchmarks translate and start: the demo and the
// generated programs of growing code size (target bench_inputs).
struct BenchProgram {
    const char *name;
    const char *exe;     // relative to the build folder
    const char *config;  // its own version configuration, or none
};

static const BenchProgram BENCH_PROGRAMS[] = {
    {"demo", "demo/game/H2.EXE", "tcc/config/demo.json"},
    {"gen256k", "bench/gen256k.exe", nullptr},
    {"gen1m", "bench/gen1m.exe", nullptr},
    {"gen2m", "bench/gen2m.exe", nullptr},
};

struct ChildRun {
    int code;           // exit status, -1 when it did not exit normally
    double wall_s;
    double cpu_s;       // user + system
    long peak_kib;      // peak resident set
};

[[noreturn]] static inline void bench_die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "bench: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(2);
}

static inline double tv_s(const struct timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

// Runs argv (looked up in PATH) with its output appended to log_path, and
// waits for it.
static inline ChildRun bench_spawn(const char *const argv[], const char *log_path) {
    ChildRun r = {-1, 0, 0, 0};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    uint64_t start = host_time_us();
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err) bench_die("cannot start %s: %s", argv[0], strerror(err));
    int status;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) bench_die("wait: %s", strerror(errno));
    r.wall_s = (double)(host_time_us() - start) / 1e6;
    r.cpu_s = tv_s(ru.ru_utime) + tv_s(ru.ru_stime);
    r.peak_kib = ru.ru_maxrss;
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    return r;
}

// Runs argv and ends the benchmark when it fails, pointing at its log.
static inline ChildRun bench_spawn_ok(const char *const argv[], const char *log_path) {
    ChildRun r = bench_spawn(argv, log_path);
    if (r.code != 0) bench_die("%s failed (exit %d); see %s", argv[0], r.code, log_path);
    return r;
}

static inline void bench_mkdir(const char *path) {
    if (mkdir(path, 0777) != 0 && errno != EEXIST) bench_die("cannot create %s: %s", path, strerror(errno));
}

static inline void bench_write(const char *path, const void *bytes, size_t size) {
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) bench_die("cannot write %s", path);
}

static inline void bench_copy(const char *from, const char *to) {
    char *bytes;
    size_t size;
    if (!read_file(from, &bytes, &size)) bench_die("cannot read %s (build it first: bash bench/run.sh)", from);
    bench_write(to, bytes, size);
    free(bytes);
}

// A fresh folder under TMPDIR (or /tmp) for one run of a benchmark.
static inline const char *bench_tmp_root(const char *name) {
    static char root[1024];
    const char *tmp = getenv("TMPDIR");
    snprintf(root, sizeof root, "%s/klb-%s-XXXXXX", tmp && *tmp ? tmp : "/tmp", name);
    if (!mkdtemp(root)) bench_die("cannot create a folder in %s", tmp && *tmp ? tmp : "/tmp");
    return root;
}

// root/res/kilnbrook-tcc with an empty root/res/tcc/config and the build's
// TinyCC headers and library beside it, so that it can start a game too;
// returns the executable's path.
static inline const char *bench_resource_folder(const char *root) {
    static char exe[1200];
    char path[1200];
    snprintf(path, sizeof path, "%s/res", root);
    bench_mkdir(path);
    snprintf(path, sizeof path, "%s/res/tcc", root);
    bench_mkdir(path);
    snprintf(path, sizeof path, "%s/res/tcc/config", root);
    bench_mkdir(path);
    static const char *const parts[] = {"include", "runtime", "lib"};
    for (const char *part : parts) {
        char from[1200];
        snprintf(from, sizeof from, "%s/tcc/%s", KLB_BINARY_DIR, part);
        snprintf(path, sizeof path, "%s/res/tcc/%s", root, part);
        if (symlink(from, path) != 0) bench_die("cannot link %s: %s", path, strerror(errno));
    }
    snprintf(exe, sizeof exe, "%s/res/kilnbrook-tcc", root);
    bench_copy(KLB_BINARY_DIR "/kilnbrook-tcc", exe);
    chmod(exe, 0755);
    return exe;
}

// root/games/NAME/H2.EXE copied from exe, with its version configuration
// NAME.json in the resource folder: the given one, or the digest alone with
// no relocation. Returns the game folder.
static inline const char *bench_game(const char *root, const char *name, const char *exe, const char *config) {
    static char game[1200];
    char path[1400];
    snprintf(path, sizeof path, "%s/games", root);
    bench_mkdir(path);
    snprintf(game, sizeof game, "%s/games/%s", root, name);
    bench_mkdir(game);
    snprintf(path, sizeof path, "%s/H2.EXE", game);
    bench_copy(exe, path);
    snprintf(path, sizeof path, "%s/res/tcc/config/%s.json", root, name);
    if (config) {
        bench_copy(config, path);
    } else {
        char *bytes;
        size_t size;
        if (!read_file(exe, &bytes, &size)) bench_die("cannot read %s", exe);
        char digest[65];
        sha256_hex(bytes, size, digest);
        free(bytes);
        char text[160];
        int n = snprintf(text, sizeof text, "{\"sha256\": \"%s\", \"delta\": 0}\n", digest);
        bench_write(path, text, (size_t)n);
    }
    return game;
}

static inline void bench_remove_tree(const char *path) {
    const char *argv[] = {"rm", "-rf", path, nullptr};
    bench_spawn(argv, "/dev/null");
}

#endif
