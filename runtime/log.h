// The one leveled log of every process mode, the fatal path and the orderly
// exit. Lines look like "[tag] message" on standard error and in the log
// file; the launcher reads them from a game child, so the format is fixed.
#ifndef KLB_LOG_H
#define KLB_LOG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_TRACE = 4 };

// Most detailed level written to standard error; debug and trace reach the
// file only when they reach standard error too.
extern int log_level;
// Set once by the guest thread just before it enters the game.
extern uint8_t guest_started;

// Build identity; a revision containing '+' is a development build.
extern const char *rt_revision;
extern const char *rt_platform;
extern const char *rt_arch;
extern const long long rt_revision_time;

void rt_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void rt_exit(int code);

#ifdef __cplusplus
}
#endif

// Opens "<dir>kilnbrook.log" (dir ends with a separator). Unless appending,
// the previous run's file moves to "<dir>kilnbrook-previous.log" first.
void log_open(const char *dir, int append);
// The open log file's path, or "" when there is none.
const char *rt_log_path(void);
void log_line(FILE *stream, const char *tag, const char *text);
// Register and call-stack dump of the guest.
void guest_state(FILE *stream);

#endif
