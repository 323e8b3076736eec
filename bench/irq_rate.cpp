// Timer delivery at 100 Hz end to end: a game handler hooked on INT 8 through
// DPMI 0205h counts the ticks that reach it while the guest waits in a
// backward-jump loop with HLT, over 2 s of wall time; then IRQ0 is masked
// through port 21h and the count must stand still. Exit status 1 when the
// rate is off by more than 10 % or the masked count moves.
#include <stdio.h>

#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/irq.h"
#include "runtime/log.h"

enum : uint32_t { HANDLER = 0x401000, TICKS = 0x8000, STACK = 0x90000 };

static void handler(void) {
    WD(TICKS, RD(TICKS) + 1);
    rt_out8(0x20, 0x20);
    cpu.last_ret = POP32();
    POP32();
    SET_EFLAGS(POP32());
}

static uint32_t wait_for(uint64_t us) {
    uint64_t end = host_time_us() + us;
    while (host_time_us() < end) {
        IRQ_CHECK();
        rt_hlt();
    }
    return RD(TICKS);
}

int main(void) {
    log_level = LOG_INFO;
    guest_mem_init();
    static const GuestFunc rows[] = {{HANDLER, handler}};
    dispatch_init(rows, 1, nullptr, 0);
    dpmi_init();
    rt_load_seg(SEG_CS, 0x08);
    rt_load_seg(SEG_SS, 0x10);
    rt_load_seg(SEG_DS, 0x10);
    ESP = STACK;
    cpu.iflag = 1;
    irq_init();

    EAX = 0x0205;
    EBX = 0x08;
    ECX = 0x08;
    EDX = HANDLER;
    rt_int(0x31);
    rt_out8(0x43, 0x36);
    rt_out8(0x40, 0x9C);
    rt_out8(0x40, 0x2E);
    wait_for(100000);  // settle on the new rate

    uint32_t start = RD(TICKS);
    uint64_t t0 = host_time_us();
    uint32_t end = wait_for(2000000);
    double seconds = (host_time_us() - t0) / 1e6;
    double rate = (end - start) / seconds;

    rt_out8(0x21, 0x01);
    uint32_t masked = wait_for(20000);
    uint32_t later = wait_for(500000);
    printf("%u ticks in %.3f s: %.1f per second; masked: %u -> %u\n", end - start, seconds, rate, masked, later);
    bool ok = rate > 90.0 && rate < 110.0 && later == masked;
    return ok ? 0 : 1;
}
