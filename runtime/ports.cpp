// Ports nobody emulates read as FFh and are reported once each, so a game
// probing hardware keeps running with a short log.
#include "runtime/ports.h"

#include <string.h>

#include "runtime/irq.h"
#include "runtime/irq_deps.h"

// Byte accesses carry all port traffic here: rt_in8 and rt_out8 cut the port to 16 bits, try the
// video, keyboard, timer and interrupt controller ports, then the FM chip, and last port_unknown.
// The 16-bit and 32-bit entries are built on them. The other entries answer special instructions
// with fixed results, work on cpu.iflag and pending interrupts, or end the run through fatal. Two
// fixed tables, filled from the front and never emptied, keep warnings from repeating.
enum { PORTS_REMEMBERED = 256, DS_SITES_REMEMBERED = 64 };

static struct {
    uint16_t seen[PORTS_REMEMBERED];
    uint32_t n;
} port_unknown_state;

static uint32_t ds_warning_seen[DS_SITES_REMEMBERED];  // 0 marks a free slot

// One entry stands for a port in both directions: after a reported read of 300h, a write to 300h
// stays silent. Callers pass ports already cut to 16 bits, so the cast loses nothing.
static void port_unknown(uint32_t port, int is_write, uint32_t value) {
    for (uint32_t i = 0; i < port_unknown_state.n; i++)
        if (port_unknown_state.seen[i] == port) return;
    // Past the table's size every further new port is reported at each access.
    if (port_unknown_state.n < PORTS_REMEMBERED) port_unknown_state.seen[port_unknown_state.n++] = (uint16_t)port;
    rt_log(LOG_WARN, "unhandled port %s %#x (value %#x)", is_write ? "write" : "read", port, value);
}

static bool is_video(uint32_t p) { return p >= 0x3B0 && p <= 0x3DF; }
static bool is_kbd(uint32_t p) { return p == 0x60 || p == 0x61 || p == 0x64; }
static bool is_pit(uint32_t p) { return p >= 0x40 && p <= 0x43; }
static bool is_pic(uint32_t p) { return p == 0x20 || p == 0x21 || p == 0xA0 || p == 0xA1; }

uint32_t rt_in8(uint32_t port) {
    port &= 0xFFFF;
    if (is_video(port)) return video_port_in((uint16_t)port);
    if (is_kbd(port)) return kbd_port_in((uint16_t)port);
    if (is_pit(port)) return pit_port_in(port);
    if (is_pic(port)) return pic_port_in(port);
    uint8_t value;
    if (opl_port_in((uint16_t)port, &value)) return value;
    port_unknown(port, 0, 0);
    return 0xFF;
}

void rt_out8(uint32_t port, uint32_t value) {
    port &= 0xFFFF;
    value &= 0xFF;
    if (is_video(port)) return video_port_out((uint16_t)port, (uint8_t)value);
    if (is_kbd(port)) return kbd_port_out((uint16_t)port, (uint8_t)value);
    if (is_pit(port)) return pit_port_out(port, value);
    if (is_pic(port)) return pic_port_out(port, value);
    if (port == 0x70 || port == 0x80) return;  // CMOS index and POST code: harmless
    if (opl_port_out((uint16_t)port, (uint8_t)value) & 1) return;
    port_unknown(port, 1, value);
}

// Wide accesses are byte accesses in ascending port order.
uint32_t rt_in16(uint32_t port) {
    // Two statements fix the order, which C++ leaves open for the operands of "|", and a read may
    // change device state. At port FFFFh the high byte comes from port 0.
    uint32_t lo = rt_in8(port);
    uint32_t hi = rt_in8((port + 1) & 0xFFFF);
    return lo | hi << 8;
}

uint32_t rt_in32(uint32_t port) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; i++) v |= rt_in8((port + i) & 0xFFFF) << (8 * i);
    return v;
}

void rt_out16(uint32_t port, uint32_t value) {
    rt_out8(port, value & 0xFF);
    rt_out8((port + 1) & 0xFFFF, (value >> 8) & 0xFF);
}

void rt_out32(uint32_t port, uint32_t value) {
    for (uint32_t i = 0; i < 4; i++) rt_out8((port + i) & 0xFFFF, (value >> (8 * i)) & 0xFF);
}

// value matters only to verr and verw, where a nonzero operand sets the zero flag. A name not
// listed here is logged at each execution and yields 0.
uint32_t rt_special(uint32_t site, const char *name, uint32_t value) {
    if (!strcmp(name, "smsw")) return 17;  // protection enabled, extension type
    if (!strcmp(name, "lsl")) return 0xFFFFFFFF;
    if (!strcmp(name, "lar")) return 0xCFF300;  // present writable 32-bit page-granular data
    if (!strcmp(name, "verr") || !strcmp(name, "verw")) {
        cpu.zf = value != 0;
        return 0;
    }
    if (!strcmp(name, "sldt") || !strcmp(name, "str")) return 0;
    rt_log(LOG_WARN, "privileged/special instruction %s at %#x ignored", name, site);
    return 0;
}

void rt_cli(void) { cpu.iflag = 0; }

void rt_sti(void) {
    // The flag is set before the check, so an interrupt held back while it was clear is serviced
    // here.
    cpu.iflag = 1;
    if (__atomic_load_n(&rt_irq_pending, __ATOMIC_ACQUIRE)) rt_service_irq();
}

void rt_hlt(void) {
    irq_wait();
    // With the interrupt flag clear this delivers nothing and the halt just ends.
    rt_service_irq();
}

void rt_div0(uint32_t site) { fatal("divide error at %#x", site); }

void rt_unimpl(uint32_t site, const char *text) { fatal("untranslated instruction at %#x: %s", site, text); }

void rt_fallthrough(uint32_t address) { fatal("execution reached undecoded code at %#x", address); }

void rt_bad_jump(uint32_t site, uint32_t target) {
    fatal("jump table at %#x selected unknown target %#x", site, target);
}

void rt_ds_warning(uint32_t site) {
    // Slots fill from the front, so reaching a free one proves the site is new. With all 64 taken,
    // a new site is logged at each call.
    for (uint32_t i = 0; i < DS_SITES_REMEMBERED; i++) {
        if (ds_warning_seen[i] == site) return;
        if (!ds_warning_seen[i]) {
            ds_warning_seen[i] = site;
            break;
        }
    }
    rt_log(LOG_WARN, "call at %#x made while DS has a non-zero base (%#x)", site, cpu.sbase[SEG_DS]);
}
