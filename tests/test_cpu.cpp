// The generated-code headers: the CPU record layout under TinyCC and g++, the
// register, memory, stack and call macros compiled by TinyCC against a guest
// space of our own, and the headers' cleanliness under gcc and UBSan.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/cpu_harness.h"
#include "tests/testutil.h"

// ---- layout -----------------------------------------------------------------

#define CPU_FIELDS(X) \
    X(reg) X(cf) X(pf) X(af) X(zf) X(sf) X(of) X(df) X(iflag) X(sreg) X(sbase) X(last_ret) \
    X(fstack) X(ftop) X(fcw) X(fsw) X(ftag)

TEST(CpuLayout, TinyCCAndGxxAgreeOnEveryField) {
    std::vector<size_t> gxx;
    std::string src = "#include \"cpu.h\"\nunsigned long layout[32];\nvoid fill(void) { int i = 0;\n";
#define X(f)                                                              \
    gxx.push_back(offsetof(CpuState, f));                                 \
    src += "layout[i++] = offsetof(CpuState, " #f ");\n";
    CPU_FIELDS(X)
#undef X
    gxx.push_back(sizeof(CpuState));
    src += "layout[i++] = sizeof(CpuState); }\n";

    CpuSnippet s = cpu_snippet(src.c_str());
    ASSERT_TRUE(s.ok) << s.messages;
    ((void (*)(void))cpu_symbol(s, "fill"))();
    unsigned long *tcc = (unsigned long *)cpu_symbol(s, "layout");
    const char *names[] = {
#define X(f) #f,
        CPU_FIELDS(X)
#undef X
        "sizeof"};
    for (size_t i = 0; i < gxx.size(); i++) EXPECT_EQ(tcc[i], gxx[i]) << names[i];
    // The order and widths are the contract: each field follows the previous one.
    EXPECT_EQ(offsetof(CpuState, cf), 32u);
    EXPECT_EQ(offsetof(CpuState, sreg), 64u);
    EXPECT_EQ(offsetof(CpuState, sbase), 76u);
    EXPECT_EQ(offsetof(CpuState, last_ret), 100u);
    EXPECT_EQ(offsetof(CpuState, fstack), 104u);
    EXPECT_EQ(offsetof(CpuState, ftop), 168u);
    EXPECT_EQ(offsetof(CpuState, ftag), 176u);
    cpu_snippet_free(s);
}

// ---- the headers under gcc --------------------------------------------------

TEST(CpuHeaders, CompileCleanAsCAndCxx) {
    std::string inc = "-I" + source_path("tcc/runtime");
    const char *files[] = {"tcc/runtime/cpu.h", "tcc/runtime/rm.h", "tcc/lib/builtin.c"};
    for (const char *f : files) {
        for (const char *lang : {"c", "c++"}) {
            std::string out;
            std::string cmd = std::string(lang[1] ? "g++" : "gcc") + " -x " + lang +
                              " -fsyntax-only -Wall -Wextra -Werror " + inc + " " + source_path(f) + " 2>&1";
            EXPECT_EQ(run_command(cmd, &out), 0) << f << " as " << lang << ":\n" << out;
        }
    }
}

TEST(CpuHeaders, GuestBaseComesFromTheBuild) {
    // A definition on the command line wins; the header only supplies a fallback.
    std::string dir = test_tmpdir("cpubase");
    write_text(dir + "/b.c", "#include \"cpu.h\"\n_Static_assert(GUEST_BASE == 0x4000000000ULL, \"base\");\n");
    std::string out;
    EXPECT_EQ(run_command("gcc -fsyntax-only -DGUEST_BASE=0x4000000000ULL -I" + source_path("tcc/runtime") + " " +
                              dir + "/b.c 2>&1",
                          &out),
              0)
        << out;
}

// ---- registers and memory ---------------------------------------------------

static const char *REGS_SRC = R"(
#include "cpu.h"
void regs(void) {
    EAX = 0xAABBCCDDu; AX = 0x1234; AH = 0x56;
    EBX = 0x11223344u; BL = 0x99; BH = BL;
    ESI = 0xFFFF0000u; SI -= 1;
}
uint32_t rd_top(void) { return RD(0xFFFFFFFEu); }
uint64_t rq_wrap(void) { uint32_t a = 0xFFFFFFFCu; return RQ(a + 8); }
void wr_top(void) { WD(0xFFFFFFFEu, 0xA1B2C3D4u); }
uint32_t wrap_sum(void) { uint32_t b = 0xFFFFFFF0u; WB(b + 0x20, 0x5A); return RB(0x10); }
int cond_write(int c) {
    if (c) WD(0x200, 1); else WD(0x200, 2);
    if (!c) WW(0x204, 7);
    return (int)RD(0x200) + RW(0x204);
}
uint32_t once(void) {
    uint32_t n = 0x300;
    WD(n++, n);           /* address and value each evaluated once */
    return RD(0x300) + n * 0x10000;
}
)";

TEST(CpuMacros, SubRegistersTouchOnlyTheirBits) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    ((void (*)(void))cpu_symbol(s, "regs"))();
    EXPECT_EQ(harness_cpu.reg[0], 0xAABB5634u);
    EXPECT_EQ(harness_cpu.reg[3], 0x11229999u);
    EXPECT_EQ(harness_cpu.reg[6], 0xFFFFFFFFu);  // SI wrapped, upper half kept
    cpu_snippet_free(s);
}

TEST(CpuMacros, AddressesWrapAt32BitsInsideTheReservation) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    uint8_t *g = harness_guest();
    memcpy(g + 0xFFFFFFFEull, "\x11\x22\x33\x44", 4);
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "rd_top"))(), 0x44332211u);
    memcpy(g + 4, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(((uint64_t(*)(void))cpu_symbol(s, "rq_wrap"))(), 0x0807060504030201ull);
    ((void (*)(void))cpu_symbol(s, "wr_top"))();
    EXPECT_EQ(memcmp(g + 0xFFFFFFFEull, "\xD4\xC3\xB2\xA1", 4), 0);
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "wrap_sum"))(), 0x5Au);
    cpu_snippet_free(s);
}

TEST(CpuMacros, WritesStandAloneAsIfBodiesAndEvaluateOnce) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    int (*cond)(int) = (int (*)(int))cpu_symbol(s, "cond_write");
    memset(harness_guest() + 0x200, 0, 8);
    EXPECT_EQ(cond(1), 1);
    EXPECT_EQ(cond(0), 9);
    uint32_t r = ((uint32_t(*)(void))cpu_symbol(s, "once"))();
    EXPECT_EQ(r >> 16, 0x301u);
    uint32_t v = r & 0xFFFF;
    EXPECT_TRUE(v == 0x300 || v == 0x301) << v;  // either order of evaluation, but once
    cpu_snippet_free(s);
}

// ---- stack, calls and returns ----------------------------------------------

static const char *CALLS_SRC = R"(
#include "cpu.h"
void callee(void) { RET(0); }
void callee_ret8(void) { RET(8); }
void skew(void) { cpu.last_ret = 0x1234; ESP += 4; }
void push_esp(void) { PUSH32(ESP); PUSH16(0xBEEF); }
uint32_t pops(void) { uint32_t a = POP16(); uint32_t b = POP32(); return a ^ b; }
int after;
void direct(void) { after = 0; CALL(callee, 0x401005u, 0x401000u); after = 1; }
void direct8(void) { after = 0; CALL(callee_ret8, 0x401005u, 0x401000u); after = 1; }
void skewed(void) { after = 0; CALL(skew, 0x401005u, 0x401000u); after = 1; }
void indirect_slot(void) { CALLI(RD(ESP + 4), 0x402003u, 0x402000u); after = 2; }
void resumed(void) {
    after = 0;
    CALLR(skew, 0x403005u, 0x403000u, { if (cpu.last_ret == 0x1234u) goto L_00001234; });
    after = 1;
    return;
L_00001234:;
    after = 7;
}
void resumed_other(void) {
    after = 0;
    CALLIR(0x500000u, 0x403005u, 0x403000u, { if (cpu.last_ret == 0x9999u) goto L_00009999; });
    after = 1;
    return;
L_00009999:;
    after = 7;
}
void irq(void) { IRQ_CHECK(); }
void callee_if(int c) { if (c) CALL(callee, 0x10u, 0x8u); else WD(0x100, 5); }
)";

TEST(CpuMacros, PushTakesTheValueBeforeEspMovesAndPopsReadBack) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[4] = 0x8000;
    ((void (*)(void))cpu_symbol(s, "push_esp"))();
    EXPECT_EQ(harness_cpu.reg[4], 0x8000u - 6);
    uint8_t *g = harness_guest();
    uint32_t pushed;
    memcpy(&pushed, g + 0x7FFC, 4);
    EXPECT_EQ(pushed, 0x8000u);
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "pops"))(), 0xBEEFu ^ 0x8000u);
    EXPECT_EQ(harness_cpu.reg[4], 0x8000u);
    cpu_snippet_free(s);
}

TEST(CpuMacros, CallReturningToItsAddressContinuesWithoutMismatch) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    int *after = (int *)cpu_symbol(s, "after");
    struct Case { const char *fn; uint32_t esp_after; };
    const Case cases[] = {{"direct", 0x8000}, {"direct8", 0x8008}};
    for (const Case &c : cases) {
        harness_reset();
        harness_cpu.reg[4] = 0x8000;
        ((void (*)(void))cpu_symbol(s, c.fn))();
        EXPECT_EQ(*after, 1) << c.fn;
        EXPECT_EQ(harness_cpu.reg[4], c.esp_after) << c.fn;
        EXPECT_EQ(harness_cpu.last_ret, 0x401005u) << c.fn;
        EXPECT_EQ(harness_log.mismatches, 0) << c.fn;
        EXPECT_EQ(harness_shadow_top, 0u) << c.fn;
    }
    cpu_snippet_free(s);
}

TEST(CpuMacros, ReturnCheckContinuesOrUnwindsAsTheRuntimeAnswers) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    int *after = (int *)cpu_symbol(s, "after");
    struct Case { const char *fn; int answer; int after; };
    const Case cases[] = {
        {"skewed", 0, 1},         // brought back: the next statement runs
        {"skewed", 1, 0},         // unwind: leave at once
        {"resumed", 1, 7},        // unwind caught by the resume block
        {"resumed", 0, 1},        // no unwind: the resume block is not consulted
        {"resumed_other", 1, 0},  // resume block names another address: leave
    };
    for (const Case &c : cases) {
        harness_reset();
        harness_cpu.reg[4] = 0x8000;
        harness_log.mismatch_answer = c.answer;
        harness_log.call_returns_to = 0x1234;
        ((void (*)(void))cpu_symbol(s, c.fn))();
        EXPECT_EQ(*after, c.after) << c.fn << " answer " << c.answer;
        EXPECT_EQ(harness_log.mismatches, 1) << c.fn;
        EXPECT_EQ(harness_log.mismatch_expected, std::string(c.fn) == "skewed" ? 0x401005u : 0x403005u);
        EXPECT_EQ(harness_shadow_top, 0u);
    }
    cpu_snippet_free(s);
}

TEST(CpuMacros, IndirectCallReadsItsTargetBeforePushing) {
    // call dword [esp+4]: the slot is addressed with the ESP of before the push.
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[4] = 0x8000;
    uint8_t *g = harness_guest();
    uint32_t slot = 0x444444, below = 0x333333;
    memcpy(g + 0x8004, &slot, 4);
    memcpy(g + 0x8000, &below, 4);
    ((void (*)(void))cpu_symbol(s, "indirect_slot"))();
    EXPECT_EQ(harness_log.call_target, 0x444444u);
    EXPECT_EQ(harness_log.call_shadow_top, 1u);  // shadow entry pushed before the call
    EXPECT_EQ(harness_log.call_ret_on_stack, 0x402003u);
    EXPECT_EQ(*(int *)cpu_symbol(s, "after"), 2);
    cpu_snippet_free(s);
}

TEST(CpuMacros, ShadowStackOverflowEndsInBadRet) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[4] = 0x8000;
    harness_shadow_top = RT_SHADOW_SIZE;
    EXPECT_TRUE(harness_expect_stop([](void *fn) { ((void (*)(void))fn)(); }, cpu_symbol(s, "direct")));
    EXPECT_EQ(harness_log.bad_ret_expected, 0x401005u);
    EXPECT_EQ(harness_log.bad_ret_site, 0x401000u);
    harness_shadow_top = RT_SHADOW_SIZE - 1;  // the last free entry still works
    harness_cpu.reg[4] = 0x8000;
    ((void (*)(void))cpu_symbol(s, "direct"))();
    EXPECT_EQ(harness_shadow_top, RT_SHADOW_SIZE - 1);
    EXPECT_EQ(harness_shadow[RT_SHADOW_SIZE - 1], 0x401005u);
    cpu_snippet_free(s);
}

TEST(CpuMacros, IrqCheckServesOnlyWhenPending) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    void (*irq)(void) = (void (*)(void))cpu_symbol(s, "irq");
    irq();
    EXPECT_EQ(harness_log.irq_served, 0);
    harness_irq_pending = 1;
    irq();
    EXPECT_EQ(harness_log.irq_served, 1);
    cpu_snippet_free(s);
}

// ---- real-mode forms --------------------------------------------------------

static const char *RM_SRC = R"(
#include "rm.h"
void d_ret(void) { RRET(2); }
void d_wrong(void) { cpu.last_ret = 0x77; SP += 2; }
void d_dispatch(uint32_t target) { cpu.last_ret = RPOP16(); cpu.reg[0] = target; }
int after;
void push0(void) { RPUSH16(0xABCD); }
uint32_t popboth(void) { RPUSH32(0x11223344u); RPUSH16(SP); return RPOP16() + RPOP32(); }
void call_rm(void) { after = 0; RCALL(d_ret, 0x0105u, 0x0102u); after = 1; }
void call_wrong(void) { RCALL(d_wrong, 0x0105u, 0x0102u); }
void call_disp(void) { RCALLI(d_dispatch, RW(cpu.sbase[SEG_SS] + SP), 0x0203u, 0x0200u); }
void seg(void) { rm_load_seg(SEG_ES, 0xC900); rm_load_seg(SEG_SS, 0x1234); }
)";

TEST(CpuRealMode, StackWrapsInSixteenBitsAtTheSsBase) {
    CpuSnippet s = cpu_snippet(RM_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    ((void (*)(void))cpu_symbol(s, "seg"))();
    EXPECT_EQ(harness_cpu.sreg[SEG_ES], 0xC900);
    EXPECT_EQ(harness_cpu.sbase[SEG_ES], 0xC9000u);
    EXPECT_EQ(harness_cpu.sbase[SEG_SS], 0x12340u);
    harness_cpu.reg[4] = 0xABCD0000u;  // SP 0
    ((void (*)(void))cpu_symbol(s, "push0"))();
    EXPECT_EQ(harness_cpu.reg[4], 0xABCDFFFEu);
    uint16_t w;
    memcpy(&w, harness_guest() + 0x12340 + 0xFFFE, 2);
    EXPECT_EQ(w, 0xABCD);
    harness_cpu.reg[4] = 0xABCD0100u;
    uint32_t sum = ((uint32_t(*)(void))cpu_symbol(s, "popboth"))();
    EXPECT_EQ(sum, 0x11223344u + 0x00FC);
    EXPECT_EQ(harness_cpu.reg[4], 0xABCD0100u);
    cpu_snippet_free(s);
}

TEST(CpuRealMode, DriverCallsCheckTheirReturnAddress) {
    CpuSnippet s = cpu_snippet(RM_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.sbase[SEG_SS] = 0x20000;
    harness_cpu.reg[4] = 0x1000;
    ((void (*)(void))cpu_symbol(s, "call_rm"))();
    EXPECT_EQ(*(int *)cpu_symbol(s, "after"), 1);
    EXPECT_EQ(harness_cpu.reg[4], 0x1002u);  // RRET(2) drops two more bytes
    EXPECT_EQ(harness_shadow_top, 0u);

    uint16_t target = 0x4321;
    harness_cpu.reg[4] = 0x1000;
    memcpy(harness_guest() + 0x21000, &target, 2);
    ((void (*)(void))cpu_symbol(s, "call_disp"))();
    EXPECT_EQ(harness_cpu.reg[0], 0x4321u);  // target read at the old SP
    EXPECT_EQ(harness_cpu.last_ret, 0x0203u);

    harness_cpu.reg[4] = 0x1000;
    EXPECT_TRUE(harness_expect_stop([](void *fn) { ((void (*)(void))fn)(); }, cpu_symbol(s, "call_wrong")));
    EXPECT_EQ(harness_log.bad_ret_expected, 0x0105u);
    EXPECT_EQ(harness_log.bad_ret_site, 0x0102u);
    cpu_snippet_free(s);
}

// ---- gcc with UBSan ---------------------------------------------------------

TEST(CpuHeaders, HelpersRunCleanUnderUbsan) {
    // Every helper at every width and count, trapping on any undefined behaviour.
    std::string dir = test_tmpdir("cpuubsan");
    std::string out;
    std::string cmd = "gcc -std=c11 -O1 -g -Wall -Wextra -Werror -fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all "
                      "-DGUEST_BASE=klb_test_base -I" +
                      source_path("tcc/runtime") + " " + source_path("tests/cpu_ubsan.c") + " -o " + dir +
                      "/ub -lm 2>&1";
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    EXPECT_EQ(run_command(dir + "/ub 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
}
