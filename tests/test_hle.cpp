#include <gtest/gtest.h>

#include "image.h"
#include "rm.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/hle.h"
#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/rtest.h"

// A fake service in place of one row of the table, recording what it got.
static HleRegs seen;
static int seen_calls;
static void (*fake_effect)(HleRegs *r);

static void fake_service(HleRegs *r) {
    seen = *r;
    seen_calls++;
    if (fake_effect) fake_effect(r);
}

// Translated guest code of the fixtures: handlers at these addresses.
enum : uint32_t {
    H_IRET = 0x401000,
    H_CHAIN21 = 0x401010,
    H_ISR = 0x401020,
    H_UNWIND = 0x401030,
    H_TICK = 0x401040,
    STACK = 0x90000,
    TICK_COUNT = 0x8000,
};
static int handler_calls;
static uint32_t handler_iflag, handler_in_isr;

static void guest_iret(void) {
    cpu.last_ret = POP32();
    (void)POP32();
    SET_EFLAGS(POP32());
}

static void h_iret(void) {
    handler_calls++;
    handler_iflag = cpu.iflag;
    handler_in_isr = in_isr;
    EAX = 0xBEEF;
    ESP -= 64;  // a handler may leave its stack in any state before restoring it
    ESP += 64;
    guest_iret();
}

// Chains to the previous vector: a far jump to its magic address.
static void h_chain21(void) {
    handler_calls++;
    rt_jump(MAGIC_VECTOR_BASE + 0x21 * 16);
}

static void h_isr(void) {
    handler_calls++;
    handler_iflag = cpu.iflag;
    handler_in_isr = in_isr;
    EAX = 0x1111;
    EBX = 0x2222;
    cpu.cf = 1;
    cpu.sreg[SEG_ES] = 0x48;
    ESP -= 12;  // leaves junk on the stack
    cpu.last_ret = ISR_RETURN_MARKER;
}

static void h_unwind(void) {
    cpu.last_ret = 0x5555;  // an outer frame's return address
}

// A game's timer handler: counts, acknowledges the controller, returns.
static void h_tick(void) {
    WD(TICK_COUNT, RD(TICK_COUNT) + 1);
    rt_out8(0x20, 0x20);
    guest_iret();
}

static const GuestFunc rows[] = {
    {H_IRET, h_iret}, {H_CHAIN21, h_chain21}, {H_ISR, h_isr}, {H_UNWIND, h_unwind}, {H_TICK, h_tick},
};

struct Hle : testing::Test {
    void SetUp() override {
        test_guest_memory();
        opt_headless = true;
        log_level = LOG_WARN;
        static bool once;
        if (!once) {
            dispatch_init(rows, sizeof rows / sizeof rows[0], nullptr, 0);
            once = true;
        }
        dpmi_init();
        memset(&cpu, 0, sizeof cpu);
        rt_load_seg(SEG_CS, 0x08);
        rt_load_seg(SEG_DS, 0x10);
        rt_load_seg(SEG_SS, 0x10);
        rt_load_seg(SEG_ES, 0x18);
        cpu.iflag = 1;
        ESP = STACK;
        rt_shadow_top = 0;
        in_isr = 0;
        handler_calls = 0;
        seen_calls = 0;
        fake_effect = nullptr;
        hle_local_seconds = [] { return 12 * 3600; };
    }
};

TEST_F(Hle, ClockAnswersTicksSinceMidnight) {
    struct Row {
        int seconds;
        uint32_t eax_in, cx, dx;
    } rows[] = {
        {12 * 3600, 0x12340000, 0x000C, 0x0058},  // 786520
        {0, 0x00000000, 0, 0},
        {86399, 0x00000000, 0x0018, 0x009F},  // 1573023, just under a day
    };
    for (const Row &r : rows) {
        static int now;
        now = r.seconds;
        hle_local_seconds = [] { return now; };
        EAX = r.eax_in | 0x00FF;  // AH 0, AL anything
        ECX = 0xAAAA0000;
        EDX = 0xBBBB0000;
        cpu.cf = 1;
        rt_int(0x1A);
        EXPECT_EQ(EAX, r.eax_in) << r.seconds;  // AX 0: midnight not passed
        EXPECT_EQ(ECX, 0xAAAA0000 | r.cx) << r.seconds;
        EXPECT_EQ(EDX, 0xBBBB0000 | r.dx) << r.seconds;
        EXPECT_EQ(cpu.cf, 1u) << "carry untouched";
    }
    // Other functions change nothing.
    EAX = 0x0100;
    ECX = 7;
    EDX = 9;
    rt_int(0x1A);
    EXPECT_EQ(EAX, 0x0100u);
    EXPECT_EQ(ECX, 7u);
    EXPECT_EQ(EDX, 9u);
}

TEST_F(Hle, VectorsWithoutAServiceWarnAndSetCarry) {
    EAX = 0x8600;
    cpu.cf = 0;
    std::string log = stderr_of([] { rt_int(0x15); });
    EXPECT_EQ(log, "[warn] unhandled interrupt 0x15 (ax=8600)\n");
    EXPECT_EQ(cpu.cf, 1u);

    cpu.cf = 0;
    int answer = 0;
    log = stderr_of([&] { answer = hle_interrupt(0x15); });
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_NE(log.find("unhandled interrupt 0x15"), std::string::npos);

    // Default handlers that do nothing: Ctrl-Break, critical error, other IRQs.
    for (int v : {0x1B, 0x1C, 0x23, 0x24, 0x0A, 0x0F, 0x70, 0x77}) {
        log = stderr_of([&] { answer = hle_interrupt(v); });
        EXPECT_EQ(answer, 0) << v;
        EXPECT_EQ(log, "") << v;
    }
}

TEST_F(Hle, ProtectedModeFrameAndWriteBack) {
    HleService old = hle_swap_service(0x21, fake_service);
    fake_effect = [](HleRegs *r) {
        r->eax = 0x4C00;
        r->ebx = 0x77;
        r->es = 0x10;  // comes back through a segment load
        r->ds = 0x18;  // never comes back
        r->fs = 0x40;
        r->cf = 3;  // only bit 0 counts
        r->zf = 1;
    };
    EAX = 0x3D00;
    EBX = 1, ECX = 2, EDX = 3, ESI = 4, EDI = 5, EBP = 6;
    cpu.zf = 0;
    rt_int(0x21);
    hle_swap_service(0x21, old);
    ASSERT_EQ(seen_calls, 1);
    EXPECT_EQ(seen.real_mode, 0);
    EXPECT_EQ(seen.eax, 0x3D00u);
    EXPECT_EQ(seen.ebx + seen.ecx + seen.edx, 6u);
    EXPECT_EQ(seen.esi * 100 + seen.edi * 10 + seen.ebp, 456u);
    EXPECT_EQ(seen.es, 0x18);
    EXPECT_EQ(seen.ds, 0x10);
    EXPECT_EQ(EAX, 0x4C00u);
    EXPECT_EQ(EBX, 0x77u);
    EXPECT_EQ(cpu.sreg[SEG_ES], 0x10);
    EXPECT_EQ(cpu.sbase[SEG_ES], 0u);
    EXPECT_EQ(cpu.sreg[SEG_DS], 0x10);
    EXPECT_EQ(cpu.sreg[SEG_FS], 0x40);
    EXPECT_EQ(cpu.sbase[SEG_FS], 0x400u);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(cpu.zf, 1u);
}

TEST_F(Hle, RealModeFrameAndWriteBack) {
    HleService old = hle_swap_service(0x66, fake_service);
    fake_effect = [](HleRegs *r) {
        r->eax = 0x1234;
        r->es = 0xB800;
        r->ds = 0xA000;
        r->fs = 0x1111;  // not written back
        r->cf = 1;
    };
    rm_load_seg(SEG_ES, 0x2000);
    rm_load_seg(SEG_DS, 0x3000);
    cpu.sreg[SEG_FS] = 0x4000;
    rt_int_rm(0x66);
    hle_swap_service(0x66, old);
    ASSERT_EQ(seen_calls, 1);
    EXPECT_EQ(seen.real_mode, 1);
    EXPECT_EQ(seen.es, 0x2000);
    EXPECT_EQ(seen.fs, 0x4000);
    EXPECT_EQ(EAX, 0x1234u);
    EXPECT_EQ(cpu.sbase[SEG_ES], 0xB8000u);
    EXPECT_EQ(cpu.sbase[SEG_DS], 0xA0000u);
    EXPECT_EQ(cpu.sreg[SEG_FS], 0x4000);
    EXPECT_EQ(cpu.cf, 1u);
}

TEST_F(Hle, LinearAddressesInTheFramesTerms) {
    HleRegs r = {};
    r.real_mode = 1;
    EXPECT_EQ(regs_lin(&r, 0x1234, 0x15678), 0x12340u + 0x5678u);
    EXPECT_EQ(regs_lin(&r, 0xFFFF, 0xFFFF), 0x10FFEFu);
    r.real_mode = 0;
    EXPECT_EQ(regs_lin(&r, 0x18, 0x80), 0x10080u);       // the PSP selector
    EXPECT_EQ(regs_lin(&r, 0x1230, 0x80), 0x80u);        // free descriptor: base 0
    EXPECT_EQ(regs_lin(&r, 0x10, 0x12345678), 0x12345678u);
}

TEST_F(Hle, HookedSoftwareInterruptRunsTheGameHandler) {
    pm_vector_set(0x60, 0x08, H_IRET);
    cpu.cf = 1;
    EAX = 0;
    rt_int(0x60);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_iflag, 0u);
    EXPECT_EQ(handler_in_isr, 0u);  // a software interrupt is not a delivery
    EXPECT_EQ(EAX, 0xBEEFu);        // nothing is restored
    EXPECT_EQ(ESP, (uint32_t)STACK);
    EXPECT_EQ(cpu.iflag, 1u);  // from the popped flags image
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(rt_shadow_top, 0u);
    // The frame: marker, CS, flags.
    EXPECT_EQ(RD(STACK - 12), INT_RETURN_MARKER);
    EXPECT_EQ(RD(STACK - 8), 0x08u);
    EXPECT_EQ(RD(STACK - 4), 0x203u);
}

TEST_F(Hle, HookedDosChainingToTheOldVectorGetsTheServicesCarry) {
    HleService old = hle_swap_service(0x21, fake_service);
    fake_effect = [](HleRegs *r) {
        r->cf = 1;
        r->eax = 2;  // file not found
    };
    pm_vector_set(0x21, 0x08, H_CHAIN21);
    cpu.cf = 0;
    EAX = 0x3D00;
    rt_int(0x21);
    hle_swap_service(0x21, old);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(seen_calls, 1);
    EXPECT_EQ(seen.real_mode, 0);
    EXPECT_EQ(cpu.cf, 1u);  // the pushed image said 0
    EXPECT_EQ(EAX, 2u);
    EXPECT_EQ(ESP, (uint32_t)STACK);
    EXPECT_EQ(cpu.iflag, 1u);
}

TEST_F(Hle, DpmiUnlessTheGameHookedIt) {
    EAX = 0x0400;
    rt_int(0x31);
    EXPECT_EQ(EAX & 0xFFFF, 0x005Au);
    pm_vector_set(0x31, 0x08, H_IRET);
    EAX = 0x0400;
    rt_int(0x31);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(EAX, 0xBEEFu);
}

TEST_F(Hle, DefaultTimerHandlerTicksAndRunsAHooked1Ch) {
    WD(0x46C, 41);
    EXPECT_EQ(hle_interrupt(0x08), 0);
    EXPECT_EQ(RD(0x46C), 42u);
    EXPECT_EQ(handler_calls, 0);
    pm_vector_set(0x1C, 0x08, H_IRET);
    EXPECT_EQ(hle_interrupt(0x08), 0);
    EXPECT_EQ(RD(0x46C), 43u);
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(Hle, HardwareInterruptHandlerLeavesTheInterruptedCodeUntouched) {
    EAX = 0xAAAA;
    EBX = 0xBBBB;
    cpu.cf = 0;
    cpu.zf = 1;
    cpu.fstack[3] = 2.5;
    CpuState before;
    memcpy(&before, &cpu, sizeof before);
    call_guest_isr(H_ISR);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_iflag, 0u);
    EXPECT_EQ(handler_in_isr, 1u);
    EXPECT_EQ(in_isr, 0u);
    EXPECT_EQ(memcmp(&before, &cpu, sizeof before), 0);
    EXPECT_EQ(RD(STACK - 12), ISR_RETURN_MARKER);
    EXPECT_EQ(rt_shadow_top, 0u);
}

TEST_F(Hle, HookedTimerGoesThroughTheGameHandlerInsteadOfTheBiosTick) {
    pm_vector_set(0x08, 0x08, H_ISR);
    for (int i = 0; i < 3; i++) irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(handler_calls, 3);
    EXPECT_EQ(RD(0x46C), 0u);
    pm_vector_set(0x08, 0x08, MAGIC_VECTOR_BASE + 0x80);  // unhooked again
    pm_vector_set(0x1C, 0x08, H_ISR);
    irq_timer_tick();
    rt_service_irq();
    EXPECT_EQ(handler_calls, 4);
    EXPECT_EQ(RD(0x46C), 1u);
}

TEST_F(Hle, HandlerUnwindingPastTheRuntimeFrameEndsTheProgram) {
    rt_shadow[0] = 0x5555;  // an outer guest call waits for this address
    rt_shadow_top = 1;
    EXPECT_EXIT(call_guest_isr(H_UNWIND), testing::ExitedWithCode(1),
                "code called from the runtime at 0x401030 unwound past it \\(returned to 0x5555\\)");
}

// A recompiled driver's dispatch function: checks the entry frame, answers
// in AX/BX/ES and returns as the test asks.
static int driver_calls;
static int driver_return_kind;  // 0 iret, 1 retf, 2 somewhere else
static bool driver_frame_ok;

static void driver_dispatch(uint32_t off) {
    driver_calls++;
    driver_frame_ok = off == 0x0123 && cpu.sreg[SEG_CS] == 0x2000 && cpu.sbase[SEG_CS] == 0x20000 &&
                      cpu.sreg[SEG_SS] == 0xC900 && SP == 0x0FFA && RW(0xC9000 + 0x0FFA) == 0xFFFF &&
                      RW(0xC9000 + 0x0FFC) == 0x2000 && (RW(0xC9000 + 0x0FFE) & 0x41) == 0x41 && cpu.iflag == 0 &&
                      in_isr == 1 && AX == 0x0300 && BX == 7 && cpu.sbase[SEG_DS] == 0x50000 && cpu.cf == 1 &&
                      rt_shadow[rt_shadow_top - 1] == RM_RETURN_IP;
    AX = 0x1;
    BX = 0x99;
    rm_load_seg(SEG_ES, 0x6000);
    rm_load_seg(SEG_FS, 0x7000);
    if (driver_return_kind == 2) {
        cpu.last_ret = 0x1234;
        return;
    }
    cpu.last_ret = RPOP16();
    RPOP16();
    if (driver_return_kind == 0) SET_EFLAGS(RPOP16());
    cpu.cf = 0;
}

static const RmDriver test_driver = {"A32SBDG.DIG", nullptr, 0, 0x0123, driver_dispatch};

TEST_F(Hle, DriverCallsRunOnTheDriverStackAndReturnTheirRegisters) {
    for (int kind : {0, 1}) {
        driver_return_kind = kind;
        driver_calls = 0;
        EAX = 0xDEAD0000;
        CpuState before;
        memcpy(&before, &cpu, sizeof before);
        HleRegs r = {};
        r.eax = 0x0300;
        r.ebx = 7;
        r.ds = 0x5000;
        r.fs = 0x1000;
        r.cf = 1;
        r.zf = 1;
        r.real_mode = 1;
        rm_driver_call(&test_driver, 0x2000, &r);
        EXPECT_EQ(driver_calls, 1);
        EXPECT_TRUE(driver_frame_ok) << kind;
        EXPECT_EQ(r.eax & 0xFFFF, 1u);
        EXPECT_EQ(r.ebx, 0x99u);
        EXPECT_EQ(r.es, 0x6000);
        EXPECT_EQ(r.ds, 0x5000);
        EXPECT_EQ(r.fs, 0x1000);  // FS does not come back
        EXPECT_EQ(r.cf, 0u);
        EXPECT_EQ(in_isr, 0u);
        EXPECT_EQ(rt_shadow_top, 0u);
        EXPECT_EQ(memcmp(&before, &cpu, sizeof before), 0) << kind;
    }
    driver_return_kind = 2;
    HleRegs r = {};
    r.real_mode = 1;
    EXPECT_EXIT(rm_driver_call(&test_driver, 0x2000, &r), testing::ExitedWithCode(1),
                "A32SBDG.DIG returned to 2000:1234 instead of the caller");
}

// The game's waiting loop as translated code writes it: a backward jump with
// its interrupt check (IRQ_CHECK, here as an atomic load so that a
// ThreadSanitizer build sees no race), and a halt. Gives up after `limit_us`
// of host time.
static void wait_loop(uint32_t until_count, uint64_t limit_us) {
    uint64_t end = host_time_us() + limit_us;
    while (RD(TICK_COUNT) < until_count && host_time_us() < end) {
        if (__atomic_load_n(&rt_irq_pending, __ATOMIC_RELAXED)) rt_service_irq();
        rt_hlt();
    }
}

TEST_F(Hle, TimerTicksReachTheHookedHandlerUntilIrq0IsMasked) {
    // In a child: the timer threads run until the process ends.
    EXPECT_EXIT(
        {
            log_level = LOG_WARN;
            irq_init();
            EAX = 0x0205;  // set protected-mode vector 08h
            EBX = 0x08;
            ECX = 0x08;
            EDX = H_TICK;
            rt_int(0x31);
            rt_out8(0x43, 0x36);
            rt_out8(0x40, 0x9C);
            rt_out8(0x40, 0x2E);  // 100 Hz
            // The timer thread's schedule on a simulated clock: the rate the
            // ports programmed (18.2 Hz, unprogrammed, would give 18).
            uint32_t per_second = 0;
            for (uint64_t d = pit_next_deadline(0, 0); d <= 1000000; d = pit_next_deadline(d, d)) per_second++;
            wait_loop(10, 5000000);
            uint32_t counted = RD(TICK_COUNT);
            rt_out8(0x21, 0x01);
            wait_loop(~0u, 20000);  // whatever was pending drains
            uint32_t masked = RD(TICK_COUNT);
            wait_loop(~0u, 100000);
            bool ok = per_second == 100 && counted >= 10 && RD(TICK_COUNT) == masked && RD(0x46C) == 0 &&
                      ESP == STACK && rt_shadow_top == 0 && in_isr == 0;
            fprintf(stderr, "%u per second; counted %u, then %u and %u masked\n", per_second, counted, masked,
                    RD(TICK_COUNT));
            _exit(ok ? 0 : 1);  // the timer threads live until the process ends
        },
        testing::ExitedWithCode(0), "counted");
}
