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

// The record is shared between code compiled by TinyCC and code compiled by g++, so one field at a
// different offset would make the two sides read each other's registers wrongly. A small C
// function is built that stores TinyCC's own offsetof results in an array, then it is run and the
// array is compared with the offsets g++ computed.
TEST(CpuLayout, TinyCCAndGxxAgreeOnEveryField) {
    std::vector<size_t> gxx;
    // The array needs one slot for each of the 17 fields and one for sizeof, so 18 of the 32 are
    // used. A longer field list has to stay within 32.
    std::string src = "#include \"cpu.h\"\nunsigned long layout[32];\nvoid fill(void) { int i = 0;\n";
// One expansion does two things per field: it records the g++ offset and appends the C line that
// stores TinyCC's. Both lists therefore have the same order, and an index means the same field on
// either side.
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
    // The third use of the field list turns it into names, so that a failure says which field
    // moved. The final entry pairs with the sizeof slot.
    const char *names[] = {
#define X(f) #f,
        CPU_FIELDS(X)
#undef X
        "sizeof"};
    for (size_t i = 0; i < gxx.size(); i++) EXPECT_EQ(tcc[i], gxx[i]) << names[i];
    // The order and widths are the contract: each field follows the previous one.
    EXPECT_EQ(offsetof(CpuState, cf), 32u);
    // Eight 32-bit registers take 32 bytes and the eight flags another 32, which puts sreg at 64.
    // Its 12 bytes lead to 76, six 4-byte bases to 100, last_ret to 104, and the 64 bytes of
    // fstack to 168.
    EXPECT_EQ(offsetof(CpuState, sreg), 64u);
    EXPECT_EQ(offsetof(CpuState, sbase), 76u);
    EXPECT_EQ(offsetof(CpuState, last_ret), 100u);
    EXPECT_EQ(offsetof(CpuState, fstack), 104u);
    EXPECT_EQ(offsetof(CpuState, ftop), 168u);
    EXPECT_EQ(offsetof(CpuState, ftag), 176u);
    // The layout array belongs to the compiled snippet, so the snippet is freed only after the
    // last comparison.
    cpu_snippet_free(s);
}

// ---- the headers under gcc --------------------------------------------------

TEST(CpuHeaders, CompileCleanAsCAndCxx) {
    // The headers are given to the compiler as the main file, once as C and once as C++, so each
    // has to stand on its own without relying on what an includer declared before it.
    std::string inc = "-I" + source_path("tcc/runtime");
    const char *files[] = {"tcc/runtime/cpu.h", "tcc/runtime/rm.h", "tcc/lib/builtin.c"};
    for (const char *f : files) {
        for (const char *lang : {"c", "c++"}) {
            std::string out;
            // The second character tells the two languages apart: it is the terminating zero in
            // "c" and a plus sign in "c++". The -x option is needed because the compiler would
            // otherwise judge by the file's extension.
            std::string cmd = std::string(lang[1] ? "g++" : "gcc") + " -x " + lang +
                              " -fsyntax-only -Wall -Wextra -Werror " + inc + " " + source_path(f) + " 2>&1";
            EXPECT_EQ(run_command(cmd, &out), 0) << f << " as " << lang << ":\n" << out;
        }
    }
}

TEST(CpuHeaders, GuestBaseComesFromTheBuild) {
    // A definition on the command line wins; the header only supplies a fallback.
    std::string dir = test_tmpdir("cpubase");
    // The assertion is checked while compiling, so the exit status alone gives the answer: if the
    // header replaced the value from the command line, the compile would fail.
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

// EAX goes from 0xAABBCCDD to 0xAABB1234 through AX, then to 0xAABB5634 through AH. EBX gets 0x99
// in BL and then the same byte in BH, giving 0x11229999. The indexes are the x86 register numbers:
// 0 is EAX, 3 is EBX and 6 is ESI.
TEST(CpuMacros, SubRegistersTouchOnlyTheirBits) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    ((void (*)(void))cpu_symbol(s, "regs"))();
    EXPECT_EQ(harness_cpu.reg[0], 0xAABB5634u);
    EXPECT_EQ(harness_cpu.reg[3], 0x11229999u);
    EXPECT_EQ(harness_cpu.reg[6], 0xFFFFFFFFu);  // SI wrapped, upper half kept
    cpu_snippet_free(s);
}

// Two rules are separated here. Address arithmetic wraps at 32 bits before the guest base is
// added, while the access itself then runs straight on in host memory, even past the 4 GiB mark.
TEST(CpuMacros, AddressesWrapAt32BitsInsideTheReservation) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    uint8_t *g = harness_guest();
    // Two of these four bytes lie beyond 4 GiB, so the harness has to keep some memory mapped past
    // the end of the guest space. The read returns them in little-endian order as 0x44332211.
    memcpy(g + 0xFFFFFFFEull, "\x11\x22\x33\x44", 4);
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "rd_top"))(), 0x44332211u);
    // rq_wrap adds 8 to 0xFFFFFFFC, which is 4 in 32 bits. Without the wrap it would read eight
    // bytes above 4 GiB instead of these.
    memcpy(g + 4, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(((uint64_t(*)(void))cpu_symbol(s, "rq_wrap"))(), 0x0807060504030201ull);
    ((void (*)(void))cpu_symbol(s, "wr_top"))();
    EXPECT_EQ(memcmp(g + 0xFFFFFFFEull, "\xD4\xC3\xB2\xA1", 4), 0);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10. The snippet writes through the wrapped sum and reads back
    // through the plain address, so both must name the same byte.
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "wrap_sum"))(), 0x5Au);
    cpu_snippet_free(s);
}

// A write macro has to behave as one statement. If it expanded to several, or to a block followed
// by the caller's semicolon, the else in cond_write would no longer belong to its if and the
// snippet would not compile.
TEST(CpuMacros, WritesStandAloneAsIfBodiesAndEvaluateOnce) {
    CpuSnippet s = cpu_snippet(REGS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    int (*cond)(int) = (int (*)(int))cpu_symbol(s, "cond_write");
    // cond_write adds the word at 0x204 in both cases but writes it only when c is 0, so it has to
    // start as zero. The first call gives 1 + 0. The second gives 2 + 7 and leaves the 7 behind,
    // so the calls cannot change places.
    memset(harness_guest() + 0x200, 0, 8);
    EXPECT_EQ(cond(1), 1);
    EXPECT_EQ(cond(0), 9);
    uint32_t r = ((uint32_t(*)(void))cpu_symbol(s, "once"))();
    // The upper half holds n after the write: 0x301 means that n++ in the address ran exactly
    // once.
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

// Starting at 0x8000, PUSH32(ESP) stores 0x8000 at 0x7FFC, and PUSH16 then goes to 0x7FFA, six
// bytes down in all. The pops take the word first and the dword second, the reverse of the pushes,
// and bring ESP back to where it began.
TEST(CpuMacros, PushTakesTheValueBeforeEspMovesAndPopsReadBack) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[4] = 0x8000;
    ((void (*)(void))cpu_symbol(s, "push_esp"))();
    EXPECT_EQ(harness_cpu.reg[4], 0x8000u - 6);
    uint8_t *g = harness_guest();
    uint32_t pushed;
    // The stored value tells the two possible orders apart. If ESP moved before the value was
    // taken, 0x7FFC would be found here.
    memcpy(&pushed, g + 0x7FFC, 4);
    EXPECT_EQ(pushed, 0x8000u);
    EXPECT_EQ(((uint32_t(*)(void))cpu_symbol(s, "pops"))(), 0xBEEFu ^ 0x8000u);
    EXPECT_EQ(harness_cpu.reg[4], 0x8000u);
    cpu_snippet_free(s);
}

// Follows a call that goes as planned: the return address is pushed on the guest stack and on the
// shadow stack, RET pops it into last_ret, and since the two agree the next statement runs. RET(8)
// drops eight more bytes after the return address, so ESP ends at 0x8008.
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
        // Each snippet function sets after to 0 before its call, so 1 can only come from the
        // statement behind the macro.
        EXPECT_EQ(*after, 1) << c.fn;
        EXPECT_EQ(harness_cpu.reg[4], c.esp_after) << c.fn;
        EXPECT_EQ(harness_cpu.last_ret, 0x401005u) << c.fn;
        EXPECT_EQ(harness_log.mismatches, 0) << c.fn;
        EXPECT_EQ(harness_shadow_top, 0u) << c.fn;
    }
    cpu_snippet_free(s);
}

// skew plays a callee that returns elsewhere: it drops the pushed address but reports 0x1234 in
// last_ret. The call macro sees that this is not its own return address and asks the runtime,
// whose answer the harness presets. On 0 the function goes on; on 1 it leaves, unless a resume
// block recognises last_ret and jumps to a label in the same function.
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
        // resumed_other calls the address 0x500000 through the runtime and not a function of the
        // snippet. This setting makes that call come back with 0x1234 as well, so the case reaches
        // the mismatch check like the others.
        harness_log.call_returns_to = 0x1234;
        ((void (*)(void))cpu_symbol(s, c.fn))();
        EXPECT_EQ(*after, c.after) << c.fn << " answer " << c.answer;
        EXPECT_EQ(harness_log.mismatches, 1) << c.fn;
        // The expected address is the one the call site pushed, 0x401005 in skewed and 0x403005 in
        // both resumed forms. The name is wrapped in a std::string because == on two char pointers
        // would compare addresses and not text.
        EXPECT_EQ(harness_log.mismatch_expected, std::string(c.fn) == "skewed" ? 0x401005u : 0x403005u);
        // The shadow entry has to be gone on every way out, also when the function unwinds, or
        // later calls would be checked against a stale address.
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
    // The two values show when the target was read. Before the push ESP + 4 is 0x8004, which holds
    // 0x444444; after it ESP is 0x7FFC and the same expression would read 0x333333 from 0x8000.
    uint32_t slot = 0x444444, below = 0x333333;
    memcpy(g + 0x8004, &slot, 4);
    memcpy(g + 0x8000, &below, 4);
    ((void (*)(void))cpu_symbol(s, "indirect_slot"))();
    EXPECT_EQ(harness_log.call_target, 0x444444u);
    EXPECT_EQ(harness_log.call_shadow_top, 1u);  // shadow entry pushed before the call
    // By the time the runtime gets the call, the guest stack must hold the return address, as a
    // real call instruction would have left it for the callee.
    EXPECT_EQ(harness_log.call_ret_on_stack, 0x402003u);
    EXPECT_EQ(*(int *)cpu_symbol(s, "after"), 2);
    cpu_snippet_free(s);
}

// The shadow stack has a fixed size, so a call made with the top already at RT_SHADOW_SIZE must
// stop before it writes past the array. It ends in the bad return report, with the call's return
// address and site.
TEST(CpuMacros, ShadowStackOverflowEndsInBadRet) {
    CpuSnippet s = cpu_snippet(CALLS_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[4] = 0x8000;
    harness_shadow_top = RT_SHADOW_SIZE;
    // The report does not come back to the caller, so the snippet is run inside
    // harness_expect_stop, which is true only if it was stopped. The lambda has no captures, and
    // the function to call goes in as its argument.
    EXPECT_TRUE(harness_expect_stop([](void *fn) { ((void (*)(void))fn)(); }, cpu_symbol(s, "direct")));
    EXPECT_EQ(harness_log.bad_ret_expected, 0x401005u);
    EXPECT_EQ(harness_log.bad_ret_site, 0x401000u);
    harness_shadow_top = RT_SHADOW_SIZE - 1;  // the last free entry still works
    // ESP is set anew because the stopped call did not run to its end and need not have restored
    // it.
    harness_cpu.reg[4] = 0x8000;
    ((void (*)(void))cpu_symbol(s, "direct"))();
    EXPECT_EQ(harness_shadow_top, RT_SHADOW_SIZE - 1);
    // The top is back at its old value, yet the entry still holds the address: dropping an entry
    // only lowers the top and clears nothing. That lets the test see that the last slot was used.
    EXPECT_EQ(harness_shadow[RT_SHADOW_SIZE - 1], 0x401005u);
    cpu_snippet_free(s);
}

// The first call runs with nothing pending and must leave the count at 0, so the 1 after the
// second call comes from that call alone.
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

// In real mode a segment base is the selector times 16, so 0xC900 gives 0xC9000 and 0x1234 gives
// 0x12340. Stack accesses add that base to SP, and only the low 16 bits of ESP take part in the
// pushes and pops.
TEST(CpuRealMode, StackWrapsInSixteenBitsAtTheSsBase) {
    CpuSnippet s = cpu_snippet(RM_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    ((void (*)(void))cpu_symbol(s, "seg"))();
    EXPECT_EQ(harness_cpu.sreg[SEG_ES], 0xC900);
    EXPECT_EQ(harness_cpu.sbase[SEG_ES], 0xC9000u);
    EXPECT_EQ(harness_cpu.sbase[SEG_SS], 0x12340u);
    // Pushing a word with SP at 0 has to wrap to 0xFFFE within the segment. The 0xABCD in the
    // upper half must survive; a 32-bit subtraction would borrow from it and leave 0xABCCFFFE.
    harness_cpu.reg[4] = 0xABCD0000u;  // SP 0
    ((void (*)(void))cpu_symbol(s, "push0"))();
    EXPECT_EQ(harness_cpu.reg[4], 0xABCDFFFEu);
    uint16_t w;
    // The word is looked for at base plus wrapped SP, 0x12340 + 0xFFFE = 0x2233E. Without the wrap
    // it would land just below the segment, at 0x1233E.
    memcpy(&w, harness_guest() + 0x12340 + 0xFFFE, 2);
    EXPECT_EQ(w, 0xABCD);
    harness_cpu.reg[4] = 0xABCD0100u;
    uint32_t sum = ((uint32_t(*)(void))cpu_symbol(s, "popboth"))();
    // RPUSH32 takes SP from 0x100 to 0xFC, and RPUSH16(SP) then stores 0xFC, the value from before
    // its own push. Adding the two popped values gives 0x11223344 + 0xFC.
    EXPECT_EQ(sum, 0x11223344u + 0x00FC);
    EXPECT_EQ(harness_cpu.reg[4], 0xABCD0100u);
    cpu_snippet_free(s);
}

// Driver calls use the same shadow check, but a wrong return address has no unwinding to fall back
// on: it ends in the bad return report.
TEST(CpuRealMode, DriverCallsCheckTheirReturnAddress) {
    CpuSnippet s = cpu_snippet(RM_SRC);
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.sbase[SEG_SS] = 0x20000;
    harness_cpu.reg[4] = 0x1000;
    ((void (*)(void))cpu_symbol(s, "call_rm"))();
    EXPECT_EQ(*(int *)cpu_symbol(s, "after"), 1);
    // The call takes SP from 0x1000 to 0xFFE, the return address brings it back to 0x1000, and the
    // operand of RRET adds 2.
    EXPECT_EQ(harness_cpu.reg[4], 0x1002u);  // RRET(2) drops two more bytes
    EXPECT_EQ(harness_shadow_top, 0u);

    uint16_t target = 0x4321;
    // SP has to be reset, since the call before left it at 0x1002 and the target word is placed at
    // 0x20000 + 0x1000.
    harness_cpu.reg[4] = 0x1000;
    memcpy(harness_guest() + 0x21000, &target, 2);
    ((void (*)(void))cpu_symbol(s, "call_disp"))();
    // The dispatcher copies its argument into EAX, so this shows which word was read. A read made
    // after the push would have found the return address 0x0203 at 0x20FFE.
    EXPECT_EQ(harness_cpu.reg[0], 0x4321u);  // target read at the old SP
    EXPECT_EQ(harness_cpu.last_ret, 0x0203u);

    harness_cpu.reg[4] = 0x1000;
    // d_wrong drops the pushed word but reports 0x77, which differs from 0x0105, so the call does
    // not come back and has to be run under harness_expect_stop.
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
    // float-cast-overflow is named separately because gcc's undefined group does not include it.
    // With -fno-sanitize-recover=all the first report ends the program with a failing status.
    // GUEST_BASE is given as a name, so the helpers work on memory that the test program sets up
    // itself.
    std::string cmd = "gcc -std=c11 -O1 -g -Wall -Wextra -Werror -fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all "
                      "-DGUEST_BASE=klb_test_base -I" +
                      source_path("tcc/runtime") + " " + source_path("tests/cpu_ubsan.c") + " -o " + dir +
                      "/ub -lm 2>&1";
    // This is an assertion and not an expectation, because without a binary the run below would
    // only add a misleading second failure.
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    EXPECT_EQ(run_command(dir + "/ub 2>&1", &out), 0) << out;
    // The output must be exactly this line, so a stray message fails the test even when the
    // program exits with 0.
    EXPECT_EQ(out, "ok\n");
}

// ---- the generator's statement forms ------------------------------------------

// One of each statement shape the code generator writes, in game and driver
// code: every macro, helper and runtime name they use must exist with a
// fitting signature, under TinyCC and under gcc with UBSan alike.
static const char *GENERATED_SRC = R"SRC(
#include "rm.h"
extern RT_DATA uint32_t some_runtime_value;
void f_00001000(void);
void f_00001000_orig(void)
{
    goto L_00001000;
L_00000ff0:;
    { uint32_t _a = EAX, _b = 0x5u; uint32_t _r = (uint32_t)(_a + _b); cpu.cf = _r < _a; cpu.of = (((_a ^ _r) & (_b ^ _r)) >> 31) & 1; cpu.af = ((_a ^ _b ^ _r) >> 4) & 1; cpu.zf = _r == 0; cpu.sf = (_r >> 31) & 1; cpu.pf = PARITY(_r); EAX = _r; }
    { uint8_t _a = RB((uint32_t)(EBX + 0x10)), _b = 0xffu; uint32_t _c = cpu.cf; uint8_t _r = (uint8_t)(_a - _b - _c); cpu.cf = (uint64_t)_a < (uint64_t)_b + _c; WB((uint32_t)(EBX + 0x10), _r); }
    { uint32_t _c = CL & 31; if (_c) { uint16_t _a = AX; uint16_t _r; uint64_t _t = (uint64_t)_a << _c; _r = (uint16_t)_t; cpu.cf = (_t >> 16) & 1; cpu.of = ((_r >> 15) & 1) ^ ((_t >> 16) & 1); AX = _r; }}
    { uint8_t _a = AL; uint8_t _r; uint32_t _k = 8 % 8; _r = (uint8_t)(((uint32_t)_a >> _k) | (_a << ((8 - _k) % 8))); cpu.cf = (_r >> 7) & 1; AL = _r; }
    { uint32_t _c = (CL & 31); if (_c) { uint32_t _a = EAX, _b = EDX; uint32_t _r; uint64_t _t = ((uint64_t)_a << 32 | _b) << _c; _r = (uint32_t)(_t >> 32); cpu.cf = (_a >> (32 - _c)) & 1; EAX = _r; }}
    { int32_t _o = (int32_t)EAX; uint32_t _p = (uint32_t)(EBX) + (uint32_t)((_o >> 5) * 4); uint32_t _k = (uint32_t)_o & 31; uint32_t _v = RD(_p); cpu.cf = (_v >> _k) & 1; _v |= (uint32_t)(1u << _k); WD(_p, _v); }
    WB((uint32_t)(EBX + 0x10), (uint8_t)RCL(RB((uint32_t)(EBX + 0x10)), CL, 8));
    EAX = (uint32_t)RCR(EAX, 0x1u, 32);
    PUSH16((uint16_t)GET_EFLAGS());
    SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | POP16());
    PUSH32(GET_EFLAGS());
    SET_EFLAGS(POP32());
    EBP = POP32();
    AH = (uint8_t)((cpu.sf << 7) | (cpu.zf << 6) | (cpu.af << 4) | (cpu.pf << 2) | 2 | cpu.cf);
    { uint8_t _f = AH; cpu.sf = (_f >> 7) & 1; cpu.zf = (_f >> 6) & 1; cpu.af = (_f >> 4) & 1; cpu.pf = (_f >> 2) & 1; cpu.cf = _f & 1; }
    { uint32_t _d = RD((uint32_t)(ESI)); FLAGS_SUB(EAX, _d, 32); if (cpu.zf) WD((uint32_t)(ESI), EBX); else EAX = _d; }
    { uint32_t _v = EBX; cpu.zf = _v == 0; if (_v) EAX = (uint32_t)__builtin_ctz(_v); }
    { uint32_t _v = EBX; cpu.zf = _v == 0; if (_v) AX = (uint16_t)(31 - __builtin_clz(_v)); }
    EAX = __builtin_bswap32(EAX);
    { int64_t _t = (int64_t)(int32_t)EAX * (int32_t)EBX; EAX = (uint32_t)_t; EDX = (uint32_t)((uint64_t)_t >> 32); cpu.cf = cpu.of = _t != (int32_t)_t; }
    { uint32_t _d = ECX; uint64_t _n = ((uint64_t)EDX << 32) | EAX; if (!_d || _n / _d > 0xFFFFFFFFull) rt_div0(0x1000u); else { EAX = (uint32_t)(_n / _d); EDX = (uint32_t)(_n % _d); } }
    { uint8_t _a = AL; AH = _a / 10; AL = _a % 10; cpu.zf = AL == 0; cpu.sf = AL >> 7; cpu.pf = PARITY(AL); }
    { uint32_t _p = (uint32_t)(EBX); uint32_t _o = RD(_p); rt_load_seg(SEG_DS, RW(_p + 4)); ESI = _o; }
    rt_load_seg(SEG_ES, (uint16_t)(AX));
    AX = (uint16_t)rt_special(0x1000u, "smsw", 0);
    rt_special(0x1000u, "verr", AX);
    EAX = (uint32_t)some_runtime_value;
    WB((uint32_t)(EDI), (uint8_t)(cpu.zf ? 1 : 0));
    rep_movsd(0);
    repe_cmpsb(cpu.sbase[SEG_ES]);
    repne_scasb();
    rep_stosw();
    lodsd(cpu.sbase[SEG_FS]);
    while (ECX) { rt_out8(DX, RB(ESI + 0)); ESI += STR_STEP(1); ECX--; }
    WD(EDI + cpu.sbase[SEG_ES], rt_in32(DX)); EDI += STR_STEP(4);
    AL = rt_in8(0x60u);
    rt_out32(DX, EAX);
    if (cpu.sbase[SEG_DS]) rt_ds_warning(0x1000u);
    CALL(f_00001000, 0x1005u, 0x1000u);
    CALLI(RD((uint32_t)(ESP + 0x4)), 0x1005u, 0x1000u);
    CALLI(0x2000u, 0x1005u, 0x1000u);
    CALLR(f_00001000, 0x1005u, 0x1000u, { if (cpu.last_ret == 0x1005u) goto L_00001005; });
    CALLIR(EAX, 0x1005u, 0x1000u, { if (cpu.last_ret == 0x1005u) goto L_00001005; });
L_00001005:;
    { uint32_t _o = RD((uint32_t)(EBX)); PUSH32(cpu.sreg[SEG_CS]); CALLI(_o, 0x1005u, 0x1000u); }
    if (ECX == 0) { IRQ_CHECK(); goto L_00000ff0; }
    if (--ECX != 0 && cpu.zf) goto L_00002000;
    if (cpu.cf || cpu.zf) { f_00001000(); return; }
    rt_int(0x21);
    if (cpu.of) rt_int(4);
    rt_hlt();
    rt_cli();
    rt_sti();
    switch (RD((uint32_t)(EAX * 4 + 0x2000))) {
    case 0x1000u: goto L_00001000;
    default: rt_bad_jump(0x1000u, RD((uint32_t)(EAX * 4 + 0x2000))); return;
    }
L_00001000:;
    { PUSH32(EBP); uint32_t _f = ESP;
      PUSH32(RD(EBP - 4u));
      PUSH32(_f); EBP = _f; ESP -= 0x10; }
    FPUSH(FLD32((uint32_t)(EBX)));
    ST(0) = ST(0) + FLD64((uint32_t)(EBX + 0x8));
    ST(0) = (fpreg)(int16_t)RW((uint32_t)(EBP - 0x4)) - ST(0);
    FCOM(ST(0), (fpreg)(int32_t)RD((uint32_t)(EBX))); FPOP();
    FST32((uint32_t)(EBX), ST(0)); FPOP();
    FPUSH((fpreg)(int64_t)RQ((uint32_t)(EBX)));
    WQ((uint32_t)(EBX), (uint64_t)FIST64(ST(0))); FPOP();
    WD((uint32_t)(EBX), (uint32_t)(int32_t)F_(trunc)(ST(0))); FPOP();
    WW((uint32_t)(EBX), (uint16_t)FIST16(ST(0)));
    WD((uint32_t)(EBX), (uint32_t)FIST32(ST(0)));
    FPUSH(FLD80((uint32_t)(EBX))); FST80((uint32_t)(EBX), ST(0)); FPOP();
    FLDENV((uint32_t)(EBX)); FNSTENV((uint32_t)(EBX)); FRSTOR((uint32_t)(EBX)); FNSAVE((uint32_t)(EBX));
    cpu.fcw = RW((uint32_t)(EBX)); WW((uint32_t)(EBX), cpu.fcw); WW((uint32_t)(EBX), FSTSW());
    { fpreg _t = ST(3); FPUSH(_t); }
    { fpreg _t = ST(0); ST(0) = ST(1); ST(1) = _t; }
    ST(1) = ST(0) - ST(1); FPOP();
    FCOM(ST(0), ST(1)); FPOP(); FPOP();
    FCOMI(ST(0), ST(2)); FPOP();
    AX = FSTSW();
    cpu.fsw &= 0x7F00;
    FNINIT();
    ST(0) = -ST(0);
    ST(0) = F_(fabs)(ST(0));
    FCOM(ST(0), 0.0L);
    FXAM();
    FPUSH(1.0L);
    FPUSH(3.32192809488736234787031942948939018L);
    FPUSH(3.14159265358979323846264338327950288L);
    ST(0) = F_(exp2)(ST(0)) - (fpreg)1.0L;
    ST(1) = ST(1) * F_(log2)(ST(0)); FPOP();
    ST(0) = F_(tan)(ST(0)); FPUSH(1.0L);
    ST(1) = F_(atan2)(ST(1), ST(0)); FPOP();
    { fpreg _v = ST(0); int _e = F_(ilogb)(_v); ST(0) = (fpreg)_e; FPUSH(F_(scalbn)(_v, -_e)); }
    { ST(0) = F_(remainder)(ST(0), ST(1)); cpu.fsw &= ~FSW_C2; }
    cpu.ftop = (cpu.ftop - 1) & 7;
    FPREM();
    ST(1) = ST(1) * F_(log2)(ST(0) + (fpreg)1.0L); FPOP();
    ST(0) = F_(sqrt)(ST(0));
    { fpreg _t = ST(0); ST(0) = F_(sin)(_t); FPUSH(F_(cos)(_t)); }
    ST(0) = FROUND(ST(0));
    ST(0) = F_(ldexp)(ST(0), (int)F_(trunc)(ST(1)));
    { cpu.last_ret = RD(ESP); uint32_t _f = RD(ESP + 8); ESP += 12; SET_EFLAGS(_f); return; }
L_00002000:;
    rt_unimpl(0x2000u, "arpl ax, bx (arpl)"); return;
}
void f_00003000_orig(void) { RET(4); }
void f_00003010_orig(void) { cpu.last_ret = RD(ESP); ESP += 12; return; }
void f_00003020_orig(void) { rt_jump(EAX); return; }
void f_00003030_orig(void) { { cpu.last_ret = RW(ESP); uint16_t _f = RW(ESP + 4); ESP += 6; SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | _f); return; } }
void f_00003040_orig(void) { { rt_fallthrough(0x3045u); return; } }

static void d_x_dispatch(uint32_t off);
static void d_x_0030(void) { RRET(2); }
static void d_x_0010(void)
{
    RPUSH16(BP); BP = SP; SP -= 0x4;
    RPUSH32(EAX); EAX = RPOP32();
    rm_load_seg(SEG_ES, (uint16_t)(AX));
    { uint32_t _p = (uint32_t)((uint16_t)(BP + 0x4) + cpu.sbase[SEG_SS]); uint16_t _o = RW(_p); rm_load_seg(SEG_ES, RW(_p + 2)); DI = _o; }
    RCALL(d_x_0030, 0x15u, 0x12u);
    RCALLI(d_x_dispatch, RW((uint32_t)((uint16_t)(BX) + cpu.sbase[SEG_DS])), 0x18u, 0x15u);
    SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | RPOP16());
    rm_rep_stosw();
    rm_repe_cmpsb(cpu.sbase[SEG_DS]);
    rm_movsd(cpu.sbase[SEG_DS]);
    rt_int_rm(0x66);
    { cpu.last_ret = RPOP16(); (void)RPOP16(); uint16_t _f = RPOP16(); SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | _f); return; }
}
static void d_x_0020(void) { cpu.last_ret = RPOP16(); (void)RPOP16(); SP += 4; return; }
static void d_x_dispatch(uint32_t off)
{
    switch (off) {
    case 0x10: d_x_0010(); return;
    case 0x20: d_x_0020(); return;
    case 0x30: d_x_0030(); return;
    default: rt_bad_jump(0, off);
    }
}
void (*const d_x_entries[])(uint32_t) = {d_x_dispatch};
)SRC";

// The source is only compiled, not linked or run: functions such as rt_in8 need just a fitting
// declaration in the headers. What counts is that each statement form is accepted, so a new form
// in the generator needs a line in the source above.
TEST(CpuHeaders, GeneratedStatementFormsCompileUnderTinyCCAndGcc) {
    // An empty string means that TinyCC had nothing to say, so a mere warning fails here too.
    EXPECT_EQ(cpu_compile_only(GENERATED_SRC), "");
    std::string dir = test_tmpdir("cpugen");
    write_text(dir + "/gen.c", GENERATED_SRC);
    std::string out;
    // -Werror turns an undeclared helper or a doubtful conversion into a failure, and
    // -Wno-unused-label lets a label stand without a goto to it. Compiling to an object file with
    // optimisation, rather than checking syntax alone, also takes the statements through code
    // generation with the sanitizer's checks added.
    std::string cmd = "gcc -std=gnu11 -c -O1 -Wall -Wextra -Werror -Wno-unused-label -fsanitize=undefined -I" +
                      source_path("tcc/runtime") + " " + dir + "/gen.c -o " + dir + "/gen.o 2>&1";
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
}
