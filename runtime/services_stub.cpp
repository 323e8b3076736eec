// Stand-ins for the emulated devices and services that are not written yet.
// They are weak: a module that brings the real function wins at link time,
// and its stand-in here is then deleted.
#include <stdint.h>

#include "runtime/hle.h"
#include "runtime/irq_deps.h"
#include "runtime/ports.h"

static void not_emulated(const char *what, HleRegs *r) {
    rt_log(LOG_WARN, "%s not emulated yet (ax=%04x)", what, r->eax & 0xFFFF);
    r->cf = 1;
}

extern "C" {
__attribute__((weak)) void sound_int66(HleRegs *r) { not_emulated("int 66h", r); }
__attribute__((weak)) int opl_port_in(uint16_t, uint8_t *) { return 0; }
__attribute__((weak)) int opl_port_out(uint16_t, uint8_t) { return 0; }
}

