// Stand-ins for the interrupt module's default handler and service dispatch
// while it is not in the tree; weak, so the real ones win once linked.
#ifndef KLB_GUESTSTUBS_H
#define KLB_GUESTSTUBS_H

#include "runtime/hle.h"

// Tests drive the default handlers through these hooks.
static int (*stub_interrupt)(int vector);
static void (*stub_service)(int vector, HleRegs *r);
__attribute__((weak)) int hle_interrupt(int vector) { return stub_interrupt ? stub_interrupt(vector) : 0; }
__attribute__((weak)) void hle_service(int vector, HleRegs *r) {
    if (stub_service) stub_service(vector, r);
}

#endif
