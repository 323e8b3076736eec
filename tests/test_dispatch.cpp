/*
 * Exercises how guest addresses are turned into function calls: the lookup map, returns that land
 * in another frame or function, runtime callbacks, default interrupt handlers and fatal messages.
 * The fixture compiles a small C program once, registers its functions by guest address, and gives
 * each test a fresh CPU and a zeroed scratch area at 0x8000. A test usually pushes a return
 * address, enters through guest_call_checked with that same address, then reads what the guest
 * code left in scratch memory. ESP back at 0x90000 shows that the guest stack balanced.
 */
#include <gtest/gtest.h>

#include "tests/guestfix.h"
#include "runtime/hle.h"

// ESP drops before the store, as on x86, so the value pushed last lies at ESP, where a RET looks
// for its return address.
static void push(uint32_t v) {
    ESP -= 4;
    WD(ESP, v);
}

// Two functions, so that a lookup giving the wrong row can be told from a right one by its
// pointer.
static void nop_fn(void) {}
static void other_fn(void) {}

TEST(FunctionMap, RowsInAnyOrderAreAllFound) {
    // The map is sized from every row, so a row out of order stays inside it.
    const GuestFunc rows[] = {{0x3000, other_fn}, {0x1000, nop_fn}, {0x2000, other_fn}};
    dispatch_init(rows, 3, nullptr, 0);
    EXPECT_EQ(find_guest_fn(0x1000), nop_fn);
    EXPECT_EQ(find_guest_fn(0x2000), other_fn);
    EXPECT_EQ(find_guest_fn(0x3000), other_fn);
    // Neighbours one below and one above a row must miss, which rules out rounding to the nearest
    // function. 0xFFF and 0x3001 lie just outside the map's range, and 0xFFFF0000 lies far
    // outside.
    for (uint32_t a : {0xFFFu, 0x1001u, 0x2FFFu, 0x3001u, 0xFFFF0000u}) EXPECT_EQ(find_guest_fn(a), nullptr) << a;
}

// Generated-style game code: a setjmp routine, a longjmp three calls down, a
// handler that chains to the runtime's vector, a pop-and-jump return and a
// callback that clobbers EAX.
static const char *const GAME = R"(
#include "cpu.h"
void f_00001100(void) { WD(0x8000, ESP); WD(0x8004, RD(ESP)); EAX = 0; RET(0); }
void f_00001400(void) { ESP = RD(0x8000); WD(ESP, RD(0x8004)); EAX = 1; RET(0); }
void f_00001300(void) { CALL(f_00001400, 0x1305u, 0x1300u); WD(0x8010, 0xBAD); RET(0); }
void f_00001200(void) { CALL(f_00001300, 0x1205u, 0x1200u); WD(0x8014, 0xBAD); RET(0); }
void f_00001000(void)
{
    CALLR(f_00001100, 0x100au, 0x1005u, { if (cpu.last_ret == 0x100au) goto L_0000100a; });
L_0000100a:;
    if (EAX != 0) { WD(0x8018, 0x600D); RET(0); }
    CALLR(f_00001200, 0x100fu, 0x100au, { if (cpu.last_ret == 0x100au) goto L_0000100a; });
    WD(0x8018, 0xBAD);
    RET(0);
}
void f_00002000(void) { WD(0x8020, RD(0x8020) + 1); rt_jump(RD(0x8024)); return; }
void f_00003000(void) { EAX = 5; CALLI(RD(0x8030), 0x3008u, 0x3003u); WD(0x8034, EAX); RET(0); }
void f_00004200(void) { EAX = 0x1234; RET(0); }
void f_00004100(void) { PUSH32(0x4200u); RET(0); }
void f_00004000(void) { CALL(f_00004100, 0x4005u, 0x4000u); WD(0x8040, EAX); RET(0); }
)";

class Dispatch : public testing::Test {
protected:
    static void SetUpTestSuite() {
        guest_test_init();
        dpmi_init();
        static TCCState *s = tcc_build(GAME);
        // 0x100a is the label in f_00001000 where the longjmp lands. The count given to
        // dispatch_init is 1, so the closing 0 is not an entry.
        static const uint32_t resume[] = {0x100a, 0};
        static GuestFunc rows[] = {
            {0x1000, tcc_fn(s, "f_00001000")}, {0x1100, tcc_fn(s, "f_00001100")},
            {0x1200, tcc_fn(s, "f_00001200")}, {0x1300, tcc_fn(s, "f_00001300")},
            {0x1400, tcc_fn(s, "f_00001400")}, {0x2000, tcc_fn(s, "f_00002000")},
            {0x3000, tcc_fn(s, "f_00003000")}, {0x4000, tcc_fn(s, "f_00004000")},
            {0x4100, tcc_fn(s, "f_00004100")}, {0x4200, tcc_fn(s, "f_00004200")},
        };
        dispatch_init(rows, sizeof rows / sizeof rows[0], resume, 1);
    }
    // With scratch memory zeroed, a result slot that still reads 0 means the guest code did not
    // store there.
    void SetUp() override {
        cpu_fresh();
        memset((void *)(uintptr_t)(GUEST_BASE + 0x8000), 0, 0x100);
    }
};

TEST_F(Dispatch, LongjmpUnwindsThreeFramesToTheResumeLabel) {
    push(0xCAFE);
    guest_call_checked(0x1000, 0xCAFE);
    EXPECT_EQ(RD(0x8018), 0x600Du);
    EXPECT_EQ(RD(0x8010), 0u) << "inner frame continued after the longjmp";
    EXPECT_EQ(RD(0x8014), 0u) << "middle frame continued after the longjmp";
    EXPECT_EQ(cpu.last_ret, 0xCAFEu);
    EXPECT_EQ(ESP, 0x90000u);
    EXPECT_EQ(rt_shadow_top, 0u);
}

TEST_F(Dispatch, ReturnToAnotherFunctionRunsItThenContinues) {
    push(0xCAFE);
    // f_00004100 pushes 0x4200 and returns, so control goes to f_00004200 first. That function's
    // RET then pops 0x4005, the address f_00004000 was waiting for.
    guest_call_checked(0x4000, 0xCAFE);
    EXPECT_EQ(RD(0x8040), 0x1234u);  // EAX as the function returned to left it
    EXPECT_EQ(ESP, 0x90000u);
    EXPECT_EQ(rt_shadow_top, 0u);
}

// A callback does its own return: it hands the return address over in cpu.last_ret and drops it
// from the stack. Without the second step ESP would end 4 too low.
static void clobber_cb(void) {
    EAX = 0xDEADBEEF;
    cpu.last_ret = RD(ESP);
    ESP += 4;
}

TEST_F(Dispatch, CallbackStandsForAFunctionAndKeepsItsRegisters) {
    uint32_t a = rt_register_cb(clobber_cb);
    // Registering the same function again must give the same address, not use up another slot.
    EXPECT_EQ(a, rt_register_cb(clobber_cb));
    EXPECT_EQ((a - MAGIC_CALLBACK_BASE) % 16, 0u);
    WD(0x8030, a);
    push(0xCAFE);
    guest_call_checked(0x3000, 0xCAFE);
    // f_00003000 set EAX to 5 before the call, so this value can only come from the callback.
    EXPECT_EQ(RD(0x8034), 0xDEADBEEFu);
    EXPECT_EQ(ESP, 0x90000u);
}

static int served;
static void serve_fail(HleRegs *r) {
    served++;
    r->cf = 1;
    r->zf = 1;
}

TEST_F(Dispatch, ChainedHandlerReachesTheDefaultHandlerAndPopsTheFrame) {
    // old_vector is stored at 0x8024, from where f_00002000 jumps to it. Slots are 16 bytes wide:
    // 0x85 is 8 * 16 + 5, so it still belongs to vector 8. cf, zf, served and bios_ticks are the
    // values wanted afterwards.
    struct Case {
        uint32_t old_vector;
        int vector;
        uint32_t cf, zf;
        int served, bios_ticks;
    } cases[] = {
        {MAGIC_VECTOR_BASE + 0x21 * 16, 0x21, 1, 1, 1, 0},  // a service's CF and ZF reach the flags
        {MAGIC_VECTOR_BASE + 0x85, 8, 0, 0, 0, 1},          // anywhere in a vector's slot: the BIOS tick
        {MAGIC_VECTOR_BASE + 0x1C * 16, 0x1C, 0, 0, 0, 0},  // no service: the pushed image holds
    };
    HleService dos = hle_swap_service(0x21, serve_fail);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vector);
        cpu_fresh();
        WD(0x8020, 0);
        WD(0x8024, c.old_vector);
        WD(0x46C, 0);
        served = 0;
        cpu.cf = 1;  // what the default handler sees is the interrupted code's, not the image
        cpu.zf = 1;
        // Interrupt frame as the runtime pushes it: DF, IF and PF set, CF and ZF clear.
        push(0x0002 | 0x0004 | 0x0200 | 0x0400);
        // An IRET pops the return address, the code segment and the flags, so they are pushed in
        // reverse. ESP at 0x90000 afterwards means that the 12 bytes are gone.
        push(0x08);
        push(INT_RETURN_MARKER);
        cpu.iflag = 0;
        guest_call_checked(0x2000, INT_RETURN_MARKER);
        EXPECT_EQ(RD(0x8020), 1u);
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(RD(0x46C), (uint32_t)c.bios_ticks);
        EXPECT_EQ(cpu.last_ret, INT_RETURN_MARKER);
        EXPECT_EQ(ESP, 0x90000u);
        // CF and ZF were 1 before the call and 0 in the pushed image. The two rows wanting 0
        // therefore prove that the image was loaded, and the 0x21 row that the service's result
        // overrides it.
        EXPECT_EQ(cpu.cf, c.cf);
        EXPECT_EQ(cpu.zf, c.zf);
        EXPECT_EQ(cpu.pf, 1u);
        EXPECT_EQ(cpu.df, 1u);
        EXPECT_EQ(cpu.iflag, 1u);
        EXPECT_EQ(cpu.sf + cpu.of + cpu.af, 0u);
    }
    hle_swap_service(0x21, dos);
}

// Claims a return to 0xAAAA without touching the stack, like guest code that unwinds to some outer
// frame.
static void unwinder(void) { cpu.last_ret = 0xAAAA; }

TEST_F(Dispatch, FailuresEndWithTheirMessages) {
    struct Case {
        void (*run)(void);
        const char *message;
    } cases[] = {
        {[] { push(0x1234); rt_call(0x5000); },
         "indirect call to untranslated address 0x5000 \\(return address 0x1234\\); add it to extra_entries in the config"},
        {[] { rt_jump(0x5000); }, "indirect jump to untranslated address 0x5000"},
        {[] { rt_call(0xFFFF1000); }, "call to unknown runtime address 0xffff1000"},
        {[] { rt_call(0xFFFF17F0); }, "call to unknown runtime address 0xffff17f0"},
        {[] { rt_register_cb(nop_fn); rt_call(0xFFFF1808); }, "call to unknown runtime address 0xffff1808"},
        {[] { rt_jump(MAGIC_CALLBACK_BASE + 16 * 15); }, "call to unknown runtime address 0xffff18f0"},
        {[] { cpu.last_ret = 0x7777; rt_ret_mismatch(0x1005, 0x1000); },
         "call at 0x1000 returned to 0x7777 instead of 0x1005 \\(guest stack out of sync\\)"},
        {[] {
             // The dump lists the entry pushed last first, hence 2222 before 1111 in the expected
             // text.
             guest_started = 1;
             rt_shadow[rt_shadow_top++] = 0x1111;
             rt_shadow[rt_shadow_top++] = 0x2222;
             cpu.last_ret = 0x7777;
             rt_ret_mismatch(0x1005, 0x1000);
         },
         "instead of 0x1005 \\(guest stack out of sync\\)\n.*\n        guest call stack \\(innermost first\\): 00002222 00001111\n"},
        {[] { rt_shadow_top = RT_SHADOW_SIZE; cpu.last_ret = 0x7777; rt_ret_mismatch(0x1005, 0x1000); },
         "guest call depth exceeds 1048576"},
        {[] { rt_shadow_top = RT_SHADOW_SIZE; guest_call_checked(0x4200, 0xCAFE); }, "guest call depth exceeds 1048576"},
        {[] {
             // Replaces the whole map, which is harmless here because the case runs in a child
             // process. The 0xAAAA entry stands for an outer guest frame, so the address unwinder
             // reports belongs to a caller beyond the runtime's own call.
             static const GuestFunc rows[] = {{0x6000, unwinder}};
             dispatch_init(rows, 1, nullptr, 0);
             rt_shadow[rt_shadow_top++] = 0xAAAA;
             guest_call_checked(0x6000, 0xCAFE);
         },
         "code called from the runtime at 0x6000 unwound past it \\(returned to 0xaaaa\\)"},
        {[] {
             // The made-up pointers are only registered, not called. They must differ, since a
             // repeated function reuses its slot; the table has to be full by the seventeenth at
             // the latest.
             for (uintptr_t i = 1; i <= 17; i++) rt_register_cb((void (*)(void))(0x1000 + i));
         },
         "too many runtime callbacks"},
    };
    // EXPECT_EXIT runs each case in a child process, so changed shadow stacks, maps and callbacks
    // do not reach the next one. The messages are regular expressions, which is why their
    // parentheses are escaped.
    for (const Case &c : cases) EXPECT_EXIT(c.run(), testing::ExitedWithCode(1), c.message) << c.message;
}
