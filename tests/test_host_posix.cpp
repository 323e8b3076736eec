/*
 * Exercises the guest address space and the guest thread on the host: reserving and committing
 * memory, reporting faults, the start state, and running out of stack. One memory setup serves the
 * whole suite. Cases that end the process run in a child, where run_guest builds small guest
 * functions with TCC, registers them by address, initialises DPMI and then starts the thread; the
 * parent judges the exit status and stderr. The last test instead calls guest code on its own
 * thread to measure stack use.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "runtime/dpmimem.h"
#include "tests/guestfix.h"

class GuestMemory : public testing::Test {
protected:
    // Runs once for the suite, so guest memory written in one test body is still there in the
    // next. Writes made inside EXPECT_EXIT happen in the child and do not come back.
    static void SetUpTestSuite() { guest_test_init(); }
};

TEST_F(GuestMemory, ReserveIsExclusiveAndLowMemoryIsReady) {
    EXPECT_FALSE(host_reserve(GUEST_BASE, GUEST_RESERVE)) << "a second reservation over the first";
    EXPECT_FALSE(host_reserve(GUEST_BASE + 0x10000000, 0x10000)) << "inside the first";
    // 8 GiB above the base, beyond the first reservation, so success here shows that the refusals
    // above come from the overlap. The range is unmapped again to leave the address space as it
    // was.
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
    // The size counts the terminating NUL, which the string comparison needs. The 19 bytes cover
    // 0x2400123 to 0x2400135, all in one page: the rest of that page must read as zero, and the
    // next page, at 0x2401000, must still fault.
    guest_mem_load(0x2400123, sizeof bytes, bytes);
    EXPECT_STREQ((const char *)(uintptr_t)(GUEST_BASE + 0x2400123), bytes);
    EXPECT_EQ(RB(0x2400000), 0);
    EXPECT_EQ(RB(0x2400122), 0);
    EXPECT_EQ(RB(0x2400FFF), 0);
    EXPECT_EXIT(WB(0x2401000, 1), testing::ExitedWithCode(1),
                "guest memory fault \\(signal 11\\) at guest address 0x2401000");
    // Start plus length is 0x100000000, which becomes 0 in 32 bits, so an end address kept in a
    // uint32_t would fall below the start.
    mem_commit(0xFFFFF000, 0x1000);  // ends at 4 GiB
    WB(0xFFFFFFFF, 7);
    EXPECT_EQ(RB(0xFFFFFFFF), 7);
}

TEST_F(GuestMemory, FaultsOutsideTheReserveAreHostFaults) {
    // A raw host pointer, without GUEST_BASE added, so the report must name a host address. The
    // volatile access keeps the compiler from dropping the store. The WB below goes through the
    // guest base to an uncommitted page and must be reported as a guest address.
    EXPECT_EXIT(*(volatile char *)(uintptr_t)0x1000 = 1, testing::ExitedWithCode(1),
                "host fault \\(signal 11\\) at 0x1000");
    EXPECT_EXIT(WB(0x7FFFF000, 1), testing::ExitedWithCode(1),
                "guest memory fault \\(signal 11\\) at guest address 0x7ffff000");
}

// The guest thread runs in a child each time: the process ends around it.
static void test_rt_int(uint32_t n) {
    // Bound to the name rt_int when ENTRY is built. Vectors other than 31h do nothing here.
    if ((n & 0xFF) == 0x31) dpmi_int31();
}

// The selector is saved at 0x8000 because the second INT 31h call overwrites EAX. That call
// returns the block's linear address in BX:CX, which is joined into EBX. The fill loop runs to
// 0x2000 over a block of 0x1000 bytes, so the store with ECX = 0x1000 is the first one outside it.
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
/* Jump chains that never end; EAX counts the hops for the register dump. */
void f_00003000(void) { EAX++; rt_jump(0x3000u); return; }
void f_00004000(void) { EAX++; f_00004000(); return; }
)";

static TCCState *entry_module(void) {
    // Built on first use and kept for the life of the process, since the dispatch rows hold
    // pointers into its code.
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
    // The guest thread is expected to end the process. Returning from here would make EXPECT_EXIT
    // fail because its statement did not exit.
    for (;;) pause();
}

TEST_F(GuestMemory, GuestThreadAllocatesThroughInt31AndFaultsPastItsBlock) {
    // The fault address is the block's base plus its size, 0x1000000 + 0x1000, and the dump must
    // agree with it: EBX still holds the base and ECX the offset.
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
    // ESP is one slot below the requested 0x80000, and that slot holds a zero return address.
    // 0x37F and 0xFFFF are the x87 control and tag words after FNINIT.
    bool ok = cpu.sreg[SEG_CS] == 0x08 && cpu.sreg[SEG_DS] == 0x10 && cpu.sreg[SEG_SS] == 0x10 &&
              cpu.sreg[SEG_ES] == 0x18 && cpu.sbase[SEG_ES] == 0x10000 && cpu.sreg[SEG_FS] == 0 &&
              cpu.sreg[SEG_GS] == 0 && cpu.sbase[SEG_DS] == 0 && ESP == 0x80000 - 4 && RD(ESP) == 0 &&
              cpu.iflag == 1 && cpu.fcw == 0x37F && cpu.ftag == 0xFFFF && cpu.cf == 0 && EAX == 0 &&
              guest_started == 1 && rt_shadow_top == 0;
    // 7 keeps a wrong start state apart from status 1, with which the runtime reports its own
    // fatal errors.
    _exit(ok ? 0 : 7);
}

TEST_F(GuestMemory, GuestThreadStartsWithAFreshCpu) {
    static const GuestFunc rows[] = {{0x1000, check_start_state}};
    // The 0xA5 fill makes any register that the start sequence fails to set show up in
    // check_start_state.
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
    struct Case {
        uint32_t entry;
        const char *what;
    } cases[] = {{0x3000, "indirect"}, {0x4000, "direct"}};
    for (const Case &c : cases) {
        std::string out;
        // run_forked is used rather than EXPECT_EXIT because the captured output is needed
        // afterwards to read the hop count.
        int status = run_forked([](void *entry) { run_guest(*(uint32_t *)entry); }, (void *)&c.entry, &out);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("host stack exhausted (signal 11 at 0x"), std::string::npos) << out;
        EXPECT_NE(out.find("): guest calls or jumps nest too deeply\n"), std::string::npos) << out;
        // The chain adds 1 to EAX on each hop, so the dumped value is the number of hops, printed
        // in hexadecimal right after the four characters of "eax=".
        size_t at = out.find("eax=");
        ASSERT_NE(at, std::string::npos) << out;
        printf("%s jump chain: the guest thread's stack ended it after %lu hops\n", c.what,
               strtoul(out.c_str() + at + 4, nullptr, 16));
    }
}

static uintptr_t probe_first, probe_last;
static void probe(void) {
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    // The host stack grows downwards, so the first, outermost frame has the highest address and
    // probe_first - probe_last is positive.
    if (!probe_first) probe_first = sp;
    probe_last = sp;
}

// The counter at 0x8100 lets the function call itself until it reads 1001: 1001 probes, thus 1000
// nested calls between the first and the last.
static const char *const NESTED = R"(
#include "cpu.h"
void probe(void);
void f_00001000(void) { WD(0x8100, RD(0x8100) + 1); probe(); if (RD(0x8100) < 1001) CALL(f_00001000, 0x1005u, 0x1000u); RET(0); }
)";

// Runaway recursion must meet the shadow stack's depth limit, with its own
// message, before the host stack runs out.
TEST_F(GuestMemory, ShadowDepthLimitComesBeforeTheHostStackEnds) {
    TCCState *s = tcc_build(NESTED, {{"probe", (const void *)probe}});
    static GuestFunc rows[] = {{0x1000, tcc_fn(s, "f_00001000")}};
    dispatch_init(rows, 1, nullptr, 0);
    cpu_fresh();
    WD(0x8100, 0);
    // Pushes the return address by hand, as a guest CALL would. The guest's RET pops it again,
    // which brings ESP back to 0x90000.
    ESP -= 4;
    WD(ESP, 0xCAFE);
    guest_call_checked(0x1000, 0xCAFE);
    EXPECT_EQ(ESP, 0x90000u);
    uint64_t per_call = (probe_first - probe_last) / 1000;
    printf("nested call: %llu bytes of host stack per guest call\n", (unsigned long long)per_call);
    EXPECT_GT(per_call, 0u);
    // A full shadow stack must fit in the host stack with 1 MiB to spare. If the frames of
    // generated code grow, this fails before the order of the two limits can flip.
    EXPECT_LT(per_call * RT_SHADOW_SIZE, GUEST_STACK_BYTES - (1 << 20));
}
