#include <gtest/gtest.h>
#include <sys/mman.h>

#include "runtime/dpmimem.h"
#include "tests/guestfix.h"

class GuestMemory : public testing::Test {
protected:
    static void SetUpTestSuite() { guest_test_init(); }
};

TEST_F(GuestMemory, ReserveIsExclusiveAndLowMemoryIsReady) {
    EXPECT_FALSE(host_reserve(GUEST_BASE, GUEST_RESERVE)) << "a second reservation over the first";
    EXPECT_FALSE(host_reserve(GUEST_BASE + 0x10000000, 0x10000)) << "inside the first";
    uint64_t free_spot = GUEST_BASE + 0x200000000ull;
    ASSERT_TRUE(host_reserve(free_spot, 0x10000));
    munmap((void *)(uintptr_t)free_spot, 0x10000);
    EXPECT_EQ(RW(0x410), 33);
    EXPECT_EQ(RW(0x413), 640);
    EXPECT_EQ(RW(0x463), 0x3D4);
    EXPECT_EQ(RB(0x484), 24);
    EXPECT_EQ(RB(0x10FFFF), 0);  // the high memory area is committed too
}

TEST_F(GuestMemory, ObjectsGetTheirWholePagesAndOnlyTheirBytes) {
    const char bytes[] = "image object bytes";
    guest_mem_load(0x2400123, sizeof bytes, bytes);
    EXPECT_STREQ((const char *)(uintptr_t)(GUEST_BASE + 0x2400123), bytes);
    EXPECT_EQ(RB(0x2400000), 0);
    EXPECT_EQ(RB(0x2400122), 0);
    EXPECT_EQ(RB(0x2400FFF), 0);
    EXPECT_EXIT(WB(0x2401000, 1), testing::ExitedWithCode(1),
                "guest memory fault \\(signal 11\\) at guest address 0x2401000");
    mem_commit(0xFFFFF000, 0x1000);  // ends at 4 GiB
    WB(0xFFFFFFFF, 7);
    EXPECT_EQ(RB(0xFFFFFFFF), 7);
}

TEST_F(GuestMemory, FaultsOutsideTheReserveAreHostFaults) {
    EXPECT_EXIT(*(volatile char *)(uintptr_t)0x1000 = 1, testing::ExitedWithCode(1),
                "host fault \\(signal 11\\) at 0x1000");
    EXPECT_EXIT(WB(0x7FFFF000, 1), testing::ExitedWithCode(1),
                "guest memory fault \\(signal 11\\) at guest address 0x7ffff000");
}

// The guest thread runs in a child each time: the process ends around it.
static void test_rt_int(uint32_t n) {
    if ((n & 0xFF) == 0x31) dpmi_int31();
}

static const char *const ENTRY = R"(
#include "cpu.h"
/* Allocates a descriptor and 4 KiB through INT 31h, fills the block, then runs past its end. */
void f_00001000(void)
{
    EAX = 0x0000; ECX = 1; rt_int(0x31);
    WD(0x8000, AX);
    EAX = 0x0501; EBX = 0; ECX = 0x1000; rt_int(0x31);
    EBX = (BX << 16) | CX;
    rt_log(1, "selector %#x, memory %#x, carry %u", RD(0x8000), EBX, cpu.cf);
    for (ECX = 0; ECX < 0x2000; ECX += 4) WD(EBX + ECX, ECX);
    RET(0);
}
void f_00002000(void) { RET(0); }
void f_00003000(void) { rt_jump(0x3000u); return; }
void f_00004000(void) { f_00004000(); return; }
)";

static TCCState *entry_module(void) {
    static TCCState *s;
    if (!s) s = tcc_build(ENTRY, {{"rt_int", (const void *)test_rt_int}});
    return s;
}

static void run_guest(uint32_t entry) {
    TCCState *s = entry_module();
    static GuestFunc rows[] = {
        {0x1000, tcc_fn(s, "f_00001000")}, {0x2000, tcc_fn(s, "f_00002000")},
        {0x3000, tcc_fn(s, "f_00003000")}, {0x4000, tcc_fn(s, "f_00004000")},
    };
    dispatch_init(rows, 4, nullptr, 0);
    dpmi_init();
    guest_start(entry, 0x80000);
    for (;;) pause();
}

TEST_F(GuestMemory, GuestThreadAllocatesThroughInt31AndFaultsPastItsBlock) {
    EXPECT_EXIT(run_guest(0x1000), testing::ExitedWithCode(1),
                "selector 0x48, memory 0x1000000, carry 0\n"
                "(.|\n)*guest memory fault \\(signal 11\\) at guest address 0x1001000\n"
                "        eax=[0-9a-f]{8} ebx=01000000 ecx=00001000 (.|\n)*guest call stack \\(innermost first\\):\n");
}

TEST_F(GuestMemory, GuestThreadEndsWhenTheEntryCannotRunOrReturns) {
    EXPECT_EXIT(run_guest(0x5000), testing::ExitedWithCode(1), "entry point 0x5000 not translated");
    EXPECT_EXIT(run_guest(0x2000), testing::ExitedWithCode(1), "guest entry point returned");
}

static void check_start_state(void) {
    bool ok = cpu.sreg[SEG_CS] == 0x08 && cpu.sreg[SEG_DS] == 0x10 && cpu.sreg[SEG_SS] == 0x10 &&
              cpu.sreg[SEG_ES] == 0x18 && cpu.sbase[SEG_ES] == 0x10000 && cpu.sreg[SEG_FS] == 0 &&
              cpu.sreg[SEG_GS] == 0 && cpu.sbase[SEG_DS] == 0 && ESP == 0x80000 - 4 && RD(ESP) == 0 &&
              cpu.iflag == 1 && cpu.fcw == 0x37F && cpu.ftag == 0xFFFF && cpu.cf == 0 && EAX == 0 &&
              guest_started == 1 && rt_shadow_top == 0;
    _exit(ok ? 0 : 7);
}

TEST_F(GuestMemory, GuestThreadStartsWithAFreshCpu) {
    static const GuestFunc rows[] = {{0x1000, check_start_state}};
    EXPECT_EXIT(
        {
            log_level = LOG_INFO;
            memset(&cpu, 0xA5, sizeof cpu);
            rt_shadow_top = 0;
            dispatch_init(rows, 1, nullptr, 0);
            dpmi_init();
            guest_start(0x1000, 0x80000);
            for (;;) pause();
        },
        testing::ExitedWithCode(0), "starting guest at 0x1000, esp 0x80000");
}

// Generated code does not turn "rt_jump(x); return;" or "{ f(); return; }" into
// tail calls, so each hop of a jump chain keeps a host frame; the guest
// thread's stack must end such a chain with a report, not a silent crash.
TEST_F(GuestMemory, JumpChainsThatExhaustTheStackAreReported) {
    EXPECT_EXIT(run_guest(0x3000), testing::ExitedWithCode(1),
                "host stack exhausted \\(signal 11 at 0x[0-9a-f]+\\): guest calls or jumps nest too deeply");
    EXPECT_EXIT(run_guest(0x4000), testing::ExitedWithCode(1), "host stack exhausted");
}

static uintptr_t probe_first[3], probe_last[3];
static void probe(int k) {
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    if (!probe_first[k]) probe_first[k] = sp;
    probe_last[k] = sp;
}

static const char *const CHAINS = R"(
#include "cpu.h"
void probe(int k);
void f_00001000(void) { WD(0x8100, RD(0x8100) + 1); probe(0); if (RD(0x8100) < 1001) { rt_jump(0x1000u); return; } RET(0); }
void f_00002000(void) { WD(0x8104, RD(0x8104) + 1); probe(1); if (RD(0x8104) < 1001) { f_00002000(); return; } RET(0); }
void f_00003000(void) { WD(0x8108, RD(0x8108) + 1); probe(2); if (RD(0x8108) < 1001) CALL(f_00003000, 0x3005u, 0x3000u); RET(0); }
)";

TEST_F(GuestMemory, HostStackCostPerHop) {
    TCCState *s = tcc_build(CHAINS, {{"probe", (const void *)probe}});
    static GuestFunc rows[] = {{0x1000, tcc_fn(s, "f_00001000")}, {0x2000, tcc_fn(s, "f_00002000")},
                               {0x3000, tcc_fn(s, "f_00003000")}};
    dispatch_init(rows, 3, nullptr, 0);
    cpu_fresh();
    memset((void *)(uintptr_t)(GUEST_BASE + 0x8100), 0, 16);
    const char *what[3] = {"indirect jump", "direct jump", "nested call"};
    uint64_t per_hop[3];
    for (int k = 0; k < 3; k++) {
        ESP -= 4;
        WD(ESP, 0xCAFE);
        guest_call_checked(0x1000 * (k + 1), 0xCAFE);
        per_hop[k] = (probe_first[k] - probe_last[k]) / 1000;
        uint64_t depth = (GUEST_STACK_BYTES - (1 << 20)) / per_hop[k];
        printf("%s: %llu bytes of host stack per hop, about %llu hops in the guest thread\n", what[k],
               (unsigned long long)per_hop[k], (unsigned long long)depth);
        RecordProperty(what[k], (int)depth);
        EXPECT_GT(per_hop[k], 0u);
    }
    // The shadow stack's depth limit must be reached before the host stack runs out,
    // so runaway recursion ends with "guest call depth exceeds" rather than a fault.
    EXPECT_LT(per_hop[2] * RT_SHADOW_SIZE, GUEST_STACK_BYTES - (1 << 20));
}
