// Lines are formatted whole and written with one call per stream, so lines
// from different threads never interleave inside a line; the file is flushed
// after every line because the process ends with _exit.
#include "runtime/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "cpu.h"
#include "devices/sound.h"
#include "runtime/platform_box.h"
#include "runtime/startup.h"

// Written from git at every build (runtime/build_id.cmake); builds made
// without it (the fuzz harnesses) are development builds of no time.
#if __has_include("build_id.h")
#include "build_id.h"
#endif
#ifndef KLB_REVISION
#define KLB_REVISION "dev+"
#endif
#ifndef KLB_REVISION_TIME
#define KLB_REVISION_TIME 0
#endif

extern "C" {
int log_level = 1;
uint8_t guest_started;
const char *rt_revision = KLB_REVISION;
const char *rt_platform = "Linux";
const char *rt_arch = "x86-64";
const long long rt_revision_time = KLB_REVISION_TIME;
}

enum { LOG_MSG_MAX = 2048, LOG_PATH_MAX = 1100 };
// 0 free, 1 taken by fatal, 2 taken by rt_exit on its way out.
enum { END_FREE = 0, END_FATAL = 1, END_EXIT = 2 };

static const char *const tags[] = {"error", "warn", "info", "debug", "trace"};
static FILE *log_file;
static char log_path[LOG_PATH_MAX];
static std::atomic<int> end_owner;
static std::atomic<long> fatal_thread;

static long thread_id(void) { return (long)syscall(SYS_gettid); }

void log_line(FILE *stream, const char *tag, const char *text) {
    char line[LOG_MSG_MAX + 16];
    int n = snprintf(line, sizeof line, "[%s] %s\n", tag, text);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) {
        n = (int)sizeof line - 1;
        line[n - 1] = '\n';
    }
    fwrite(line, 1, (size_t)n, stream);
    if (stream == log_file) fflush(stream);
}

void log_open(const char *dir, int append) {
    char path[LOG_PATH_MAX], previous[LOG_PATH_MAX];
    int a = snprintf(path, sizeof path, "%skilnbrook.log", dir);
    int b = snprintf(previous, sizeof previous, "%skilnbrook-previous.log", dir);
    // A cut name would point at some other file beside the data folder.
    if (a < 0 || b < 0 || (size_t)a >= sizeof path || (size_t)b >= sizeof previous) {
        rt_log(LOG_WARN, "cannot write %skilnbrook.log: %s", dir, strerror(ENAMETOOLONG));
        return;
    }
    if (!append) {
        unlink(previous);
        rename(path, previous);
    }
    FILE *f = fopen(path, "a");
    if (!f) {
        rt_log(LOG_WARN, "cannot write %s", path);
        return;
    }
    memcpy(log_path, path, (size_t)a + 1);
    log_file = f;
    rt_log(LOG_INFO, "Kilnbrook II %s, %s %s", rt_revision, rt_platform, rt_arch);
}

const char *rt_log_path(void) { return log_file ? log_path : ""; }

extern "C" void rt_log(int level, const char *fmt, ...) {
    int to_stderr = level <= log_level;
    int to_file = log_file && (level <= LOG_INFO || level <= log_level);
    if (!to_stderr && !to_file) return;
    char msg[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *tag = level >= 0 && level <= LOG_TRACE ? tags[level] : "log";
    if (to_stderr) log_line(stderr, tag, msg);
    if (to_file) log_line(log_file, tag, msg);
}

// Only async-signal-safe calls: this runs when the fatal path itself faulted.
static void write_all(int fd, const char *text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

[[noreturn]] static void wait_for_the_end(void) {
    for (;;) sleep(1);
}

// A second caller waits for the first to end the process; the first caller
// re-entering (a fault inside its own report) would wait for itself forever.
[[noreturn]] static void end_taken(void) {
    if (end_owner.load() == END_FATAL && fatal_thread.load() == thread_id()) {
        static const char line[] = "[fatal] another fatal error while reporting the first one\n";
        write_all(2, line);
        if (log_file) write_all(fileno(log_file), line);
        _exit(1);
    }
    wait_for_the_end();
}

extern "C" void fatal(const char *fmt, ...) {
    int expected = END_FREE;
    if (!end_owner.compare_exchange_strong(expected, END_FATAL)) end_taken();
    fatal_thread.store(thread_id());
    char msg[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fflush(stdout);
    log_line(stderr, "fatal", msg);
    if (log_file) log_line(log_file, "fatal", msg);
    if (guest_started) {
        guest_state(stderr);
        if (log_file) {
            guest_state(log_file);
            fflush(log_file);
        }
    }
    if (opt_headless || opt_launched) _exit(1);
    char text[3300];
    if (log_file)
        snprintf(text, sizeof text, "%s\n\nThe log is in %s", msg, log_path);
    else
        snprintf(text, sizeof text, "%s", msg);
    platform_error_box("Kilnbrook II", text);
    _exit(1);
}

enum { DUMP_CALLS = 24 };

// Read without a lock while the guest may still run: a best-effort snapshot,
// with the shadow stack's count kept inside the array.
static void guest_call_stack(FILE *stream) {
    char line[64 + DUMP_CALLS * 9];
    uint32_t top = rt_shadow_top;
    if (top > RT_SHADOW_SIZE) top = RT_SHADOW_SIZE;
    int n = snprintf(line, sizeof line, "        guest call stack (innermost first):");
    for (uint32_t i = 0; i < top && i < DUMP_CALLS; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %08x", rt_shadow[top - 1 - i]);
    snprintf(line + n, sizeof line - (size_t)n, "\n");
    fputs(line, stream);
}

void guest_state(FILE *stream) {
    const uint32_t *r = cpu.reg;  // EAX ECX EDX EBX ESP EBP ESI EDI
    fprintf(stream,
            "        eax=%08x ebx=%08x ecx=%08x edx=%08x esi=%08x edi=%08x ebp=%08x esp=%08x\n",
            r[0], r[3], r[1], r[2], r[6], r[7], r[5], r[4]);
    guest_call_stack(stream);
}

extern "C" void rt_exit(int code) {
    rt_log(LOG_INFO, "game exited with code %d", code);
    sound_shutdown();
    if (log_level >= LOG_DEBUG) guest_call_stack(stderr);
    fflush(stdout);
    // A fatal report running on another thread owns the exit status.
    int expected = END_FREE;
    if (!end_owner.compare_exchange_strong(expected, END_EXIT)) end_taken();
    _exit(code);
}
