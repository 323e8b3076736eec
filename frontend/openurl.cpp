// xdg-open hands the URL to the desktop's own opener and normally ends at
// once with its verdict. Without a desktop environment it runs the chosen
// program in the foreground instead and ends only when that program does,
// so a caller waits a bounded time: an opener still running by then has
// done its job, and a thread of its own collects its exit status.
#include "frontend/openurl.h"

#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runtime/host_posix.h"
#include "runtime/log.h"

extern char **environ;

// The watcher's stack also holds the program's static thread-local storage
// (glibc carves it from there), 64 KiB and more: a smaller stack makes
// pthread_create refuse and leaves the opener unwatched.
enum { WAIT_STEP_US = 2000, WATCH_STACK = 256 * 1024, WHY_SIZE = 96, SHOWN_PATH = 200 };

static std::atomic<int> wait_ms{1000};

void open_set_wait_ms(int ms) { wait_ms.store(ms); }

// Describes a failed exit status in why; false when the status is success.
static bool failed(int status, char *why, size_t size) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
    if (WIFEXITED(status))
        snprintf(why, size, "xdg-open ended with status %d", WEXITSTATUS(status));
    else
        snprintf(why, size, "xdg-open was stopped by signal %d", WTERMSIG(status));
    return true;
}

struct Watch {
    pid_t pid;
    char url[OPEN_URL_MAX];
};

static void *watch_opener(void *arg) {
    Watch *w = (Watch *)arg;
    int status;
    pid_t got;
    while ((got = waitpid(w->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    char why[WHY_SIZE];
    if (got == w->pid && failed(status, why, sizeof why)) rt_log(LOG_WARN, "cannot open %s: %s", w->url, why);
    free(w);
    return nullptr;
}

// Leaves a running opener to a detached thread, so it never stays a zombie.
static void watch(pid_t pid, const char *url) {
    Watch *w = (Watch *)malloc(sizeof *w);
    if (!w) return;
    w->pid = pid;
    snprintf(w->url, sizeof w->url, "%s", url);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WATCH_STACK);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, watch_opener, w);
    pthread_attr_destroy(&attr);
    if (err) {
        rt_log(LOG_DEBUG, "cannot watch xdg-open for %s: %s", url, strerror(err));
        free(w);
    }
}

bool open_url(const char *url) {
    if (!url || !url[0]) return false;
    char *argv[] = {(char *)"xdg-open", (char *)url, nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (err) {
        rt_log(LOG_WARN, "cannot open %s: cannot run xdg-open: %s", url, strerror(err));
        return false;
    }
    uint64_t deadline = host_time_us() + (uint64_t)wait_ms.load() * 1000;
    for (;;) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return true;  // someone else collected it: no verdict to check
        char why[WHY_SIZE];
        if (got == pid) {
            if (!failed(status, why, sizeof why)) return true;
            rt_log(LOG_WARN, "cannot open %s: %s", url, why);
            return false;
        }
        if (host_time_us() >= deadline) break;
        host_sleep_us(WAIT_STEP_US);
    }
    watch(pid, url);
    return true;
}

// Bytes copied as they are; every other byte is percent-encoded.
static bool plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("/-_.~:", c);
}

// The file URL of path; false when it would not stay below OPEN_URL_MAX bytes.
static bool file_url(const char *path, char url[OPEN_URL_MAX]) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = (size_t)snprintf(url, OPEN_URL_MAX, "file://%s", path[0] == '/' ? "" : "/");
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        unsigned char c = *p == '\\' ? '/' : *p;
        size_t need = plain(c) ? 1 : 3;
        if (n + need >= OPEN_URL_MAX) return false;
        if (need == 1) {
            url[n++] = (char)c;
        } else {
            url[n++] = '%';
            url[n++] = hex[c >> 4];
            url[n++] = hex[c & 15];
        }
    }
    url[n] = 0;
    return true;
}

bool open_path(const char *path) {
    if (!path || !path[0]) return false;
    char url[OPEN_URL_MAX];
    if (!file_url(path, url)) {
        // The start of the path is enough to tell it, and keeps the reason
        // inside the log's line length.
        int shown = (int)strnlen(path, SHOWN_PATH);
        while (shown > 0 && ((unsigned char)path[shown] & 0xC0) == 0x80) shown--;
        rt_log(LOG_WARN, "cannot open %.*s…: %s", shown, path, strerror(ENAMETOOLONG));
        return false;
    }
    return open_url(url);
}
