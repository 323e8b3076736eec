// curl is judged by three things together: its exit status, its error file
// and the body it wrote. Its error text alone would count a curl that was
// killed before it could write one as a success.
#include "frontend/net.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime/pathutil.h"

extern char **environ;

enum { NET_PATH_MAX = 4096 };

// A variable that is set but empty counts as not set.
bool net_env_set(const char *name) {
    const char *v = getenv(name);
    return v && *v;
}

// The result is an error number, 0 for success, and not an errno to look up. A program inherits
// blocked and ignored signals from its parent, so both are reset here: if the launcher ignored
// SIGPIPE, for example, the child would otherwise ignore it too.
int net_spawnp(pid_t *pid, const char *program, const posix_spawn_file_actions_t *actions,
               const char *const *args) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    static const int reset[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};
    for (int sig : reset) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set stored in attr take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int err = posix_spawnp(pid, program, actions, &attr, (char *const *)args, environ);
    posix_spawnattr_destroy(&attr);
    return err;
}

// Starts the tool with stdin on /dev/null and stdout and stderr on output
// (or /dev/null).
static int spawn(const char *const *args, const char *output, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added, so descriptor 1 must be opened before it is
    // copied to 2. As a copy, 2 shares the file offset of 1, and the two streams do not overwrite
    // each other.
    posix_spawn_file_actions_addopen(&actions, 1, output ? output : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int err = net_spawnp(pid, args[0], &actions, args);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// The monotonic clock keeps a change of the system time from moving a deadline.
static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The wait status, or -1 when the tool ran past the time-out (it is killed).
static int wait_for(pid_t pid, int timeout_s) {
    int status = 0;
    // Zero or less means no time limit: the wait blocks and is only taken up again when a signal
    // interrupts it.
    if (timeout_s <= 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    uint64_t deadline = now_ms() + (uint64_t)timeout_s * 1000;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return status;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            // Even a killed child has to be waited for, or it would stay behind as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        // Polls every 10 ms, so the end of the tool is noticed about that much late at most,
        // without keeping a processor busy.
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Why a wait status is not a clean end, or false when it is one.
static bool judge(const char *tool, int status, int timeout_s, char *msg, size_t msg_size) {
    // This is wait_for's own mark for a time-out and no real wait status, so it is tested before
    // the W macros look at the value.
    if (status == -1)
        snprintf(msg, msg_size, "%s did not end within %d s", tool, timeout_s);
    else if (WIFSIGNALED(status))
        snprintf(msg, msg_size, "%s was ended by signal %d", tool, WTERMSIG(status));
    else if (!WIFEXITED(status))
        snprintf(msg, msg_size, "%s did not end normally", tool);
    else if (WEXITSTATUS(status) != 0)
        snprintf(msg, msg_size, "%s exited with status %d", tool, WEXITSTATUS(status));
    else
        return false;
    return true;
}

bool net_spawn(const char *const *args, bool wait) {
    pid_t pid;
    // spawn returns its error instead of setting errno; it is copied there for callers that read
    // errno.
    if (int err = spawn(args, nullptr, &pid)) {
        errno = err;
        return false;
    }
    // The status is dropped: true means that the tool was started, not that it succeeded.
    if (wait) wait_for(pid, 0);
    return true;
}

bool net_run(const char *const *args, const char *output, int timeout_s, char *msg, size_t msg_size) {
    pid_t pid;
    int err = spawn(args, output, &pid);
    if (err) {
        snprintf(msg, msg_size, "%s: %s", args[0], strerror(err));
        return false;
    }
    // judge is true for a failure, hence the negation; msg is written only in that case.
    return !judge(args[0], wait_for(pid, timeout_s), timeout_s, msg, msg_size);
}

// The first line of curl's error text into msg; false when it wrote none.
static bool error_text(const char *path, char *msg, size_t msg_size) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    // An empty error file proves nothing either way, so false leaves the verdict to the exit
    // status.
    if (n == 0) return false;
    text[n] = 0;
    text[strcspn(text, "\r\n")] = 0;
    snprintf(msg, msg_size, "%s", text[0] ? text : "curl gave nothing");
    return true;
}

bool net_fetch(const char *url, const char *out, const char *accept, char *msg, size_t msg_size) {
    char err_path[NET_PATH_MAX], header[200];
    if (!path_format(err_path, sizeof err_path, "%s.err", out)) {
        snprintf(msg, msg_size, "curl: %s", strerror(ENAMETOOLONG));
        return false;
    }
    // Leftovers of an earlier fetch must go first: an old body would pass the size test at the
    // end, and an old error text would be taken for this run's.
    unlink(out);
    unlink(err_path);
    snprintf(header, sizeof header, "Accept: %s", accept);
    // The "=" allows just the protocols listed. file is added only while one of the two URL
    // variables is set, and redirects stay limited to https even then.
    const char *protocols =
        net_env_set("KLB_UPDATE_URL") || net_env_set("KLB_SOUNDFONT_URL") ? "=https,file" : "=https";
    // "-f" turns HTTP errors into a failing exit, and "-sS" silences progress but keeps error
    // messages. "--" ends the options, so a url that starts with a dash is not read as one.
    const char *args[] = {"curl", "-fsSL", "--proto", protocols, "--proto-redir", "=https",
                          "--connect-timeout", "15", "--speed-limit", "1024", "--speed-time", "30",
                          "-A", "Kilnbrook2", "-H", header, "-o", out, "--stderr", err_path,
                          "--", url, nullptr};
    pid_t pid;
    int e = spawn(args, nullptr, &pid);
    if (e) {
        snprintf(msg, msg_size, "curl: %s", strerror(e));
        return false;
    }
    // No time limit here, so a large download may take as long as it needs; curl itself gives up
    // after 15 s without a connection or 30 s below 1024 bytes per second.
    int status = wait_for(pid, 0);
    // curl's own text comes first because it says more than an exit status; when there is some,
    // judge does not run and cannot overwrite msg.
    bool failed = error_text(err_path, msg, msg_size) || judge("curl", status, 0, msg, msg_size);
    unlink(err_path);
    if (failed) return false;
    struct stat st;
    // A clean exit is not enough: an absent or empty body still counts as a failure.
    if (stat(out, &st) == 0 && st.st_size > 0) return true;
    snprintf(msg, msg_size, "curl gave nothing");
    return false;
}
