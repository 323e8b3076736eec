// The OPL3 (YMF262) FM chip as the guest sees it: ports 388h-38Bh, 220h-223h
// and 228h-229h with the register latch and the second register set, the two
// timers that sound drivers use to detect the chip, and the sound, made by
// Nuked OPL3 in an audio stream opened on the first register write that needs
// it. The port entries themselves are declared in runtime/ports.h.
#ifndef KLB_OPL_H
#define KLB_OPL_H

#include <stdint.h>

enum { OPL_RATE = 49716 };

// The host clock the timers run on, plus one microsecond per port read;
// tests freeze it.
extern uint64_t (*opl_clock)(void);
// Closes the FM recording at exit.
void opl_shutdown(void);

#endif
