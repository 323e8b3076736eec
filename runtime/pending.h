// Steps of the start-up whose modules are still to be written. Each has a
// weak stand-in in pending.cpp that prints what the step would do; the module
// that brings the real function deletes its stand-in and declaration here.
#ifndef KLB_PENDING_H
#define KLB_PENDING_H

#include <stddef.h>

#include "module.h"

struct JobProgress;

// What a stand-in would do, as a line of the log: a warning where the
// program does nothing visible in its place, else an info line
// that -q and the default level keep off the terminal.
void pending_say(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Front end.

#endif
