// Weak stand-ins for the steps named in pending.h. They only say what the
// real step will do, so a start-up without those modules runs to its end.
#include "runtime/pending.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "runtime/log.h"
#include "runtime/startup.h"

#define PENDING __attribute__((weak))

void pending_say(int level, const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    rt_log(level, "not built yet: %s", what);
}

