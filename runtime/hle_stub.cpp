// Stand-ins for the interrupt module's entry points that dispatch and DPMI
// call. Weak: the interrupt module's definitions win at link time, and this
// file goes once that module is in the tree.
#include "runtime/dispatch.h"
#include "runtime/hle.h"
#include "runtime/log.h"

__attribute__((weak)) int hle_interrupt(int vector) {
    rt_log(LOG_WARN, "default handler of int %#x not emulated yet", vector);
    return 0;
}

__attribute__((weak)) void hle_service(int vector, HleRegs *r) {
    rt_log(LOG_WARN, "unhandled interrupt %#x (ax=%04x)", vector, r->eax & 0xFFFF);
    r->cf = 1;
}
