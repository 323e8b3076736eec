// The flag, string and x87 helpers of the generated code, compiled by TinyCC
// as the game module is, checked against this machine's own CPU and FPU
// where the helper implements an instruction.
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/cpu_harness.h"

// Compiles small C snippets through cpu_snippet, runs them on the shared harness_cpu state and
// guest memory, and compares results with inline assembly on the host or with hand-worked tables.
// Each test compiles its own module, looks up functions by name, sets registers, flags or guest
// bytes, calls, then inspects the state, and frees the module last because the function pointers
// lead into it. Flag and x87 tests mostly take their expected values from the real instruction,
// while string tests use rows of before and after values. State persists between calls, so
// harness_reset comes before the presets, never between a call and its checks.
static const uint32_t EDGES[] = {0,      1,      0x7F,       0x80,        0xFF,       0x7FFF,
                                 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x12345678};
// Operand sizes in bits, passed unchanged both to the helpers and to the host functions, whose
// switch or if chain treats a value other than 8 or 16 as 32.
static const uint32_t WIDTHS[] = {8, 16, 32};
static const uint32_t STATUS = 0x8D5;  // CF PF AF ZF SF OF in the EFLAGS image

// ---- host references --------------------------------------------------------

// EFLAGS after the instruction; the red zone is stepped over before pushfq.
#define HOST_FLAGS(insn, a, b)                                                                    \
    ({                                                                                            \
        uint64_t fl_;                                                                             \
        __asm__(insn "\n\tlea -128(%%rsp), %%rsp\n\tpushfq\n\tpopq %1\n\tlea 128(%%rsp), %%rsp" \
                : "+q"(a), "=r"(fl_)                                                             \
                : "q"(b)                                                                          \
                : "cc");                                                                          \
        (uint32_t)fl_;                                                                            \
    })

// The operand modifiers b, w and k pick the 8, 16 or 32 bit part of the same register, so one pair
// of 32-bit values serves the three widths. The subtraction overwrites only this function's copy
// of a. The macro moves the stack pointer with lea because lea leaves the flags alone; add or sub
// would replace the ones being captured.
static uint32_t host_sub_flags(uint32_t a, uint32_t b, uint32_t bits) {
    switch (bits) {
    case 8: return HOST_FLAGS("subb %b2, %b0", a, b);
    case 16: return HOST_FLAGS("subw %w2, %w0", a, b);
    default: return HOST_FLAGS("subl %k2, %k0", a, b);
    }
}

// The value is cut to the operand width; cf and of are 0 or 1 as setc and seto deliver them.
struct HostRc { uint32_t value, cf, of; };

// rcl/rcr with CL = count and CF = cf_in.
#define HOST_RC(insn, reg)                                                                   \
    __asm__("bt $0, %k[cfi]\n\t" insn " %%cl, %" reg "[v]\n\tsetc %b[cf]\n\tseto %b[of]"      \
            : [v] "+q"(v), [cf] "=q"(cf), [of] "=q"(of)                                     \
            : "c"(count), [cfi] "r"(cf_in)                                                  \
            : "cc")

// The macro's bt copies bit 0 of cf_in into CF just before the rotate, and setc and seto read the
// flags without changing them. The count goes in unreduced, so the CPU itself applies its masking.
// The value of of means something only for a masked count of 1, the one case the caller compares.
static HostRc host_rc(bool left, uint32_t v, uint32_t count, uint32_t bits, uint32_t cf_in) {
    uint8_t cf, of;
    if (left) {
        if (bits == 8) HOST_RC("rclb", "b");
        else if (bits == 16) HOST_RC("rclw", "w");
        else HOST_RC("rcll", "k");
    } else {
        if (bits == 8) HOST_RC("rcrb", "b");
        else if (bits == 16) HOST_RC("rcrw", "w");
        else HOST_RC("rcrl", "k");
    }
    // Shifting a 32-bit value by 32 is undefined in C++, so the full width gets its own mask. At 8
    // bits the mask is 0x100 - 1 = 0xFF.
    uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    // The byte and word forms leave the register's upper bits as they were in v, so these are
    // removed before the comparison.
    return {v & mask, cf, of};
}

// ---- flag helpers ------------------------------------------------------------

static const char *FLAGS_SRC = R"(
#include "cpu.h"
void sub(uint32_t a, uint32_t b, uint32_t bits) { FLAGS_SUB(a, b, bits); }
uint32_t rcl(uint32_t v, uint32_t c, uint32_t bits) { return RCL(v, c, bits); }
uint32_t rcr(uint32_t v, uint32_t c, uint32_t bits) { return RCR(v, c, bits); }
uint32_t par(uint32_t x) { return PARITY(x); }
uint32_t get(void) { return GET_EFLAGS(); }
void set(uint32_t v) { SET_EFLAGS(v); }
uint32_t roundtrip(uint32_t v) { SET_EFLAGS(v); SET_EFLAGS(GET_EFLAGS()); return GET_EFLAGS(); }
int ctz(uint32_t x) { return __builtin_ctz(x); }
int clz(uint32_t x) { return __builtin_clz(x); }
uint32_t bswap(uint32_t x) { return __builtin_bswap32(x); }
)";

// Holds a compiled module together with typed pointers into it. The pointers are usable only until
// cpu_snippet_free is called on s.
struct FlagFns {
    CpuSnippet s;
    void (*sub)(uint32_t, uint32_t, uint32_t);
    uint32_t (*rcl)(uint32_t, uint32_t, uint32_t);
    uint32_t (*rcr)(uint32_t, uint32_t, uint32_t);
    uint32_t (*par)(uint32_t);
    uint32_t (*get)(void);
    void (*set)(uint32_t);
    uint32_t (*roundtrip)(uint32_t);
};

// Compiles FLAGS_SRC and resolves the wrappers. The helpers are wrapped in functions because the
// test can look up only compiled symbols by name. EXPECT plus abort stands in for ASSERT, which
// googletest allows only in functions returning void.
static FlagFns flag_fns() {
    FlagFns f;
    f.s = cpu_snippet(FLAGS_SRC);
    EXPECT_TRUE(f.s.ok) << f.s.messages;
    if (!f.s.ok) abort();
    // The casts are unchecked, so each signature here has to agree with the one written in
    // FLAGS_SRC.
    f.sub = (void (*)(uint32_t, uint32_t, uint32_t))cpu_symbol(f.s, "sub");
    f.rcl = (uint32_t(*)(uint32_t, uint32_t, uint32_t))cpu_symbol(f.s, "rcl");
    f.rcr = (uint32_t(*)(uint32_t, uint32_t, uint32_t))cpu_symbol(f.s, "rcr");
    f.par = (uint32_t(*)(uint32_t))cpu_symbol(f.s, "par");
    f.get = (uint32_t(*)(void))cpu_symbol(f.s, "get");
    f.set = (void (*)(uint32_t))cpu_symbol(f.s, "set");
    f.roundtrip = (uint32_t(*)(uint32_t))cpu_symbol(f.s, "roundtrip");
    return f;
}

// Runs 12 x 12 operand pairs at three widths. Operands go in with their high bits intact, so a
// helper that forgot to cut them to the width would differ from the host. For example 0x80 - 1
// overflows at 8 bits, giving OF and AF (0x810), but at 32 bits it gives only AF (0x10).
TEST(FlagHelpers, FlagsSubMatchesTheHostAtEveryWidth) {
    FlagFns f = flag_fns();
    for (uint32_t bits : WIDTHS)
        for (uint32_t a : EDGES)
            for (uint32_t b : EDGES) {
                harness_reset();
                f.sub(a, b, bits);
                // Both sides are masked because the host image also carries system bits, such as
                // the interrupt flag, that a subtraction does not set.
                EXPECT_EQ(f.get() & STATUS, host_sub_flags(a, b, bits) & STATUS)
                    << std::hex << a << " - " << b << " at " << std::dec << bits;
            }
    cpu_snippet_free(f.s);
}

// Counts run to 39 to pass three boundaries: the full turn of 9 or 17 steps, where nothing moves,
// the 5-bit limit at 32, and the counts just after it.
TEST(FlagHelpers, RotatesThroughCarryMatchTheHost) {
    FlagFns f = flag_fns();
    for (int left = 0; left < 2; left++)
        for (uint32_t bits : WIDTHS)
            for (uint32_t v : EDGES)
                for (uint32_t count = 0; count < 40; count++)
                    for (uint32_t cf_in = 0; cf_in < 2; cf_in++) {
                        harness_reset();
                        harness_cpu.cf = cf_in;
                        // OF starts at 1 so that a rotate by nothing which wrongly cleared it
                        // would show up.
                        harness_cpu.of = 1;
                        uint32_t r = (left ? f.rcl : f.rcr)(v, count, bits);
                        HostRc h = host_rc(left, v, count, bits, cf_in);
                        uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
                        // The carry is part of the ring, so an 8-bit rotate has 9 positions and a
                        // 16-bit one 17. At 8 bits, count 9 gives 0, count 10 gives 1, and count
                        // 33 is first masked to 1. At 32 bits the modulus is 33, which a masked
                        // count never reaches.
                        uint32_t c = (count & 31) % (bits + 1);
                        std::string what = std::string(left ? "rcl" : "rcr") + " " + std::to_string(bits) + " v " +
                                           std::to_string(v) + " count " + std::to_string(count) + " cf " +
                                           std::to_string(cf_in);
                        if (c == 0) {
                            // Nothing moves: the caller's value comes back and both flags stay.
                            EXPECT_EQ(r, v) << what;
                            EXPECT_EQ(harness_cpu.cf, cf_in) << what;
                            EXPECT_EQ(harness_cpu.of, 1u) << what;
                            continue;
                        }
                        // Only bits inside the width are compared; what the helper returns above
                        // them is left open for a real rotate.
                        EXPECT_EQ(r & mask, h.value) << what;
                        EXPECT_EQ(harness_cpu.cf, h.cf) << what;
                        // The processor defines OF only when the masked count is 1. The test uses
                        // the masked count and not c, since count 10 at 8 bits has c = 1 and yet
                        // leaves OF undefined on the host.
                        if ((count & 31) == 1) {
                            EXPECT_EQ(harness_cpu.of, h.of) << what;
                        }
                    }
    // OF follows the one-bit rule at every count: MSB ^ CF for rcl, the two top bits for rcr.
    harness_reset();
    // Bit 7 leaves for CF and the clear carry enters at bit 0, so the result is 0. OF is then the
    // new top bit 0 XOR CF 1, which is 1.
    EXPECT_EQ(f.rcl(0x80, 1, 8), 0u);
    EXPECT_EQ(harness_cpu.cf, 1u);
    EXPECT_EQ(harness_cpu.of, 1u);
    harness_reset();
    EXPECT_EQ(f.rcr(0x01, 2, 8), 0x80u);  // bit 0 into CF, then CF into bit 7
    EXPECT_EQ(harness_cpu.cf, 0u);
    // The result 0x80 has top bits 1 and 0, whose XOR is 1. This count of 2 has no host value to
    // compare with, so the rule is pinned here by hand.
    EXPECT_EQ(harness_cpu.of, 1u);
    cpu_snippet_free(f.s);
}

// PF is 1 for an even number of set bits in the low byte. The range up to 0x2FF repeats the 256
// low bytes under three different second bytes, which must not alter the answer.
TEST(FlagHelpers, ParityCountsOnlyTheLowByte) {
    FlagFns f = flag_fns();
    for (uint32_t x = 0; x < 0x300; x++) {
        uint32_t zero = 0;
        // OR with zero sets PF from the low byte and leaves x unchanged, which matters because the
        // macro writes its first operand back and x is the loop counter. PF is bit 2 of EFLAGS,
        // hence the shift.
        uint32_t host = (HOST_FLAGS("orb %b2, %b0", x, zero) >> 2) & 1;
        EXPECT_EQ(f.par(x), host) << x;
    }
    // The low byte here is 0, and zero set bits count as even. The next values have two, three and
    // one bits set in that byte.
    EXPECT_EQ(f.par(0x100), 1u);
    EXPECT_EQ(f.par(0x03), 1u);
    EXPECT_EQ(f.par(0x07), 0u);
    EXPECT_EQ(f.par(0xFFFFFF01u), 0u);
    cpu_snippet_free(f.s);
}

TEST(FlagHelpers, EflagsImageRoundTripsAndIgnoresOtherBits) {
    FlagFns f = flag_fns();
    harness_reset();
    EXPECT_EQ(f.get(), 2u);  // bit 1 always set
    const uint32_t images[] = {0x0002, 0x0ED7, 0x0001, 0x0800, 0x0400, 0xFFFFFFFFu};
    // The mask 0xED5 is STATUS plus the direction flag 0x400 and interrupt flag 0x200. All ones
    // therefore reads back as 0xED7, and 0x0001 as 3. The wrapper feeds GET_EFLAGS back into
    // SET_EFLAGS, so the image must also survive a second pass.
    for (uint32_t v : images) EXPECT_EQ(f.roundtrip(v), (v & 0xED5) | 2) << std::hex << v;
    harness_reset();
    harness_cpu.cf = harness_cpu.zf = harness_cpu.df = harness_cpu.of = 1;
    // 0x0200 carries only the interrupt flag, so the flags preset above must be cleared, not
    // merged with the new image.
    f.set(0x0200);
    EXPECT_EQ(harness_cpu.iflag, 1u);
    EXPECT_EQ(harness_cpu.cf | harness_cpu.pf | harness_cpu.af | harness_cpu.zf | harness_cpu.sf | harness_cpu.of |
                  harness_cpu.df,
              0u);
    cpu_snippet_free(f.s);
}

// Looks up three extra symbols that FlagFns does not hold, and compares TinyCC's builtins with the
// ones of the compiler that builds this test.
TEST(FlagHelpers, TinyCCBuiltinsMatchGcc) {
    FlagFns f = flag_fns();
    int (*ctz)(uint32_t) = (int (*)(uint32_t))cpu_symbol(f.s, "ctz");
    int (*clz)(uint32_t) = (int (*)(uint32_t))cpu_symbol(f.s, "clz");
    uint32_t (*bswap)(uint32_t) = (uint32_t(*)(uint32_t))cpu_symbol(f.s, "bswap");
    for (uint32_t x : EDGES) {
        EXPECT_EQ(bswap(x), __builtin_bswap32(x)) << x;
        if (!x) continue;  // undefined for the gcc builtin; bsf/bsr test for 0 first
        EXPECT_EQ(ctz(x), __builtin_ctz(x)) << x;
        EXPECT_EQ(clz(x), __builtin_clz(x)) << x;
    }
    for (int b = 0; b < 32; b++) {
        EXPECT_EQ(ctz(1u << b), b);
        EXPECT_EQ(clz(1u << b), 31 - b);
        // Here the bits above b are set too, so a scan from the wrong end would return 31 in place
        // of b.
        EXPECT_EQ(ctz(0xFFFFFFFFu << b), b);
    }
    cpu_snippet_free(f.s);
}

// ---- string helpers ------------------------------------------------------------

struct StrCase {
    // Pasted as C text into a generated function; the semicolon is added there.
    const char *call;
    // registers before: ESI, EDI, ECX, EAX, df, ES base
    uint32_t esi, edi, ecx, eax, df, es_base;
    uint32_t src_at;  // bytes placed here...
    // Length comes from strlen, so a row like "\x01\x00\x00\x00" places one byte and relies on the
    // cleared memory for the zeros after it.
    const char *src;
    uint32_t dst_at;  // ...and here before the call
    const char *dst;
    // after
    uint32_t esi2, edi2, ecx2, eax2;
    uint32_t check_at;
    const char *expect;  // bytes expected at check_at ("" = nothing to check)
    int zf, cf;          // -1: flag left as preset (zf 1, cf 1)
};

// Rows can be traced by hand. In the repe_cmpsb row, ABCX and ABCY differ at the fourth pair, so
// ECX goes 10 to 6, both indexes advance by 4, and X below Y gives CF 1 and ZF 0. A row checks one
// memory range, so the wrapping rm_rep_stosw appears twice: the first word lands at 0x3FFFE, and
// DI then wraps to 0, putting the second at 0x30000.
static const StrCase STR_CASES[] = {
    // A byte move one above its source replicates the first byte, as on the hardware.
    {"rep_movsb(0)", 0x1000, 0x1001, 7, 0, 0, 0, 0x1000, "ABCDEFGH", 0, "", 0x1007, 0x1008, 0, 0, 0x1000, "AAAAAAAA", -1, -1},
    // Disjoint ranges; the destination is ES-based, the source uses the given base.
    {"rep_movsd(0x10000)", 0x100, 0x200, 2, 0, 0, 0x20000, 0x10100, "12345678", 0, "", 0x108, 0x208, 0, 0, 0x20200, "12345678", -1, -1},
    // Downward move: DF 1 steps both indexes back.
    {"rep_movsw(0)", 0x1002, 0x2002, 2, 0, 1, 0, 0x1000, "abcd", 0, "", 0xFFE, 0x1FFE, 0, 0, 0x2000, "abcd", -1, -1},
    {"movsb(0)", 0x1000, 0x2000, 5, 0, 0, 0, 0x1000, "Z", 0, "", 0x1001, 0x2001, 5, 0, 0x2000, "Z", -1, -1},
    // A moving destination inside the source and the range below it.
    {"rep_movsb(0)", 0x1002, 0x1000, 4, 0, 0, 0, 0x1000, "abcdef", 0, "", 0x1006, 0x1004, 0, 0, 0x1000, "cdefef", -1, -1},
    {"rep_stosd()", 0, 0x3000, 0, 0x41414141, 0, 0, 0, "", 0x3000, "xxxx", 0, 0x3000, 0, 0x41414141, 0x3000, "xxxx", -1, -1},
    {"rep_stosw()", 0, 0x3004, 3, 0x4241, 1, 0, 0, "", 0, "", 0, 0x2FFE, 0, 0x4241, 0x3000, "ABABAB", -1, -1},
    {"stosb()", 0, 0x3000, 3, 0x5A, 0, 0x100, 0, "", 0, "", 0, 0x3001, 3, 0x5A, 0x3100, "Z", -1, -1},
    {"lodsd(0)", 0x4000, 0, 0, 0, 0, 0, 0x4000, "\x01\x02\x03\x04", 0, "", 0x4004, 0, 0, 0x04030201, 0, "", -1, -1},
    {"rep_lodsb(0)", 0x4000, 0, 3, 0xAAAAAA00, 0, 0, 0x4000, "xyz", 0, "", 0x4003, 0, 0, 0xAAAAAA7A, 0, "", -1, -1},
    // repe cmps stops after the first unequal pair, with the indexes past it.
    {"repe_cmpsb(0)", 0x5000, 0x6000, 10, 0, 0, 0, 0x5000, "ABCX", 0x6000, "ABCY", 0x5004, 0x6004, 6, 0, 0, "", 0, 1},
    {"repne_cmpsw(0)", 0x5000, 0x6000, 10, 0, 0, 0, 0x5000, "abXY", 0x6000, "cdXY", 0x5004, 0x6004, 8, 0, 0, "", 1, 0},
    {"cmpsd(0)", 0x5000, 0x6000, 9, 0, 0, 0, 0x5000, "\x01\x00\x00\x00", 0x6000, "\x02\x00\x00\x00", 0x5004, 0x6004, 9, 0, 0, "", 0, 1},
    {"repne_scasb()", 0, 0x7000, 10, 'C', 0, 0, 0, "", 0x7000, "ABCD", 0, 0x7003, 7, 'C', 0, "", 1, 0},
    {"repe_scasw()", 0, 0x7000, 10, 0x4141, 0, 0, 0, "", 0x7000, "AAAAAB", 0, 0x7006, 7, 0x4141, 0, "", 0, 1},
    {"scasd()", 0, 0x7000, 0, 5, 0, 0, 0, "", 0x7000, "\x05\x00\x00\x00", 0, 0x7004, 0, 5, 0, "", 1, 0},
    // A repeated compare or scan with a count of 0 writes no flag.
    {"repe_scasd()", 0, 0x7000, 0, 5, 0, 0, 0, "", 0x7000, "\x09\x00\x00\x00", 0, 0x7000, 0, 5, 0, "", -1, -1},
    {"repne_cmpsb(0)", 0x5000, 0x6000, 0, 0, 0, 0, 0x5000, "A", 0x6000, "B", 0x5000, 0x6000, 0, 0, 0, "", -1, -1},
    // Real-mode forms: SI, DI and CX wrap in 16 bits and keep the upper halves.
    {"rm_rep_movsb(0x20000)", 0xABCDFFFF, 0x12340010, 0x55550002, 0, 0, 0x30000, 0x2FFFF, "P", 0x20000, "Q", 0xABCD0001,
     0x12340012, 0x55550000, 0, 0x30010, "PQ", -1, -1},
    {"rm_rep_stosw()", 0, 0x0000FFFE, 2, 0x4443, 0, 0x30000, 0, "", 0, "", 0, 0x00000002, 0, 0x4443, 0x3FFFE, "CD", -1, -1},
    {"rm_rep_stosw()", 0, 0x0000FFFE, 2, 0x4443, 0, 0x30000, 0, "", 0, "", 0, 0x00000002, 0, 0x4443, 0x30000, "CD", -1, -1},
    {"rm_lodsw(0x20000)", 0x00000000, 0, 0, 0x11110000, 1, 0, 0x20000, "hi", 0, "", 0x0000FFFE, 0, 0, 0x11116968, 0, "", -1, -1},
    {"rm_repne_scasb()", 0, 0xFFFF0000, 0xFFFF0005, 'c', 0, 0x40000, 0, "", 0x40000, "abc", 0, 0xFFFF0003, 0xFFFF0002, 'c',
     0, "", 1, 0},
    // The second pair is read after SI wrapped to 0: DS base + 0 holds zeros.
    {"rm_repe_cmpsd(0x20000)", 0xFFFC, 0x0000, 3, 0, 0, 0x40000, 0x2FFFC, "1234", 0x40000, "12345678", 0x0004, 0x0008, 1, 0,
     0, "", 0, 1},
};

// Turns the table into one module with functions c0, c1 and so on, numbered by row, so the helpers
// are compiled once and the second loop finds each function by its index.
TEST(StringHelpers, StepsRepeatsAndWrapsAsTheHardware) {
    std::string src = "#include \"rm.h\"\n";
    for (size_t i = 0; i < sizeof STR_CASES / sizeof STR_CASES[0]; i++)
        src += "void c" + std::to_string(i) + "(void) { " + STR_CASES[i].call + "; }\n";
    CpuSnippet s = cpu_snippet(src.c_str());
    ASSERT_TRUE(s.ok) << s.messages;
    uint8_t *g = harness_guest();
    for (size_t i = 0; i < sizeof STR_CASES / sizeof STR_CASES[0]; i++) {
        const StrCase &c = STR_CASES[i];
        std::string what = std::string(c.call) + " (case " + std::to_string(i) + ")";
        harness_reset();
        // Clears the bytes left by the previous row. The range covers the highest segment base
        // used, 0x40000, together with its whole 64 KiB.
        memset(g, 0, 0x50000);
        if (*c.src) memcpy(g + c.src_at, c.src, strlen(c.src));
        if (*c.dst) memcpy(g + c.dst_at, c.dst, strlen(c.dst));
        // Register numbers follow the x86 encoding: 0 is EAX, 1 ECX, 6 ESI and 7 EDI.
        harness_cpu.reg[6] = c.esi;
        harness_cpu.reg[7] = c.edi;
        harness_cpu.reg[1] = c.ecx;
        harness_cpu.reg[0] = c.eax;
        harness_cpu.df = c.df;
        // The destination base is read from the CPU state, whereas the source base is the argument
        // written in the row's call.
        harness_cpu.sbase[SEG_ES] = c.es_base;
        // Both flags start at 1, which is the value a row marked -1 expects to find unchanged.
        harness_cpu.zf = harness_cpu.cf = 1;
        ((void (*)(void))cpu_symbol(s, ("c" + std::to_string(i)).c_str()))();
        EXPECT_EQ(harness_cpu.reg[6], c.esi2) << what;
        EXPECT_EQ(harness_cpu.reg[7], c.edi2) << what;
        EXPECT_EQ(harness_cpu.reg[1], c.ecx2) << what;
        EXPECT_EQ(harness_cpu.reg[0], c.eax2) << what;
        if (*c.expect) {
            EXPECT_EQ(std::string((char *)g + c.check_at, strlen(c.expect)), c.expect) << what;
        }
        EXPECT_EQ(harness_cpu.zf, c.zf < 0 ? 1u : (uint32_t)c.zf) << what;
        EXPECT_EQ(harness_cpu.cf, c.cf < 0 ? 1u : (uint32_t)c.cf) << what;
    }
    cpu_snippet_free(s);
}

// Covers 2 modes x 3 sizes x 12 forms = 72, where the 12 are three operations with 2 prefixes plus
// two with 3. The generated function is only compiled, never run.
TEST(StringHelpers, AllSeventyTwoNamesExistWithTheirArguments) {
    std::string src = "#include \"rm.h\"\nvoid all(void) {\n";
    int n = 0;
    for (const char *mode : {"", "rm_"})
        for (const char *size : {"b", "w", "d"}) {
            for (const char *op : {"movs", "stos", "lods"})
                for (const char *rep : {"", "rep_"}) {
                    // stos has no source operand and writes through ES, so it takes no base; movs
                    // and lods read from a base given by the caller.
                    bool arg = strcmp(op, "stos") != 0;
                    src += std::string("    ") + mode + rep + op + size + (arg ? "(0);\n" : "();\n");
                    n++;
                }
            for (const char *op : {"scas", "cmps"})
                for (const char *rep : {"", "repe_", "repne_"}) {
                    // cmps reads its first operand from a given base, while scas compares EAX or a
                    // part of it with ES memory and needs none.
                    bool arg = strcmp(op, "cmps") == 0;
                    src += std::string("    ") + mode + rep + op + size + (arg ? "(0);\n" : "();\n");
                    n++;
                }
        }
    src += "}\n";
    EXPECT_EQ(n, 72);
    CpuSnippet s = cpu_snippet(src.c_str());
    EXPECT_TRUE(s.ok) << s.messages;
    cpu_snippet_free(s);
}

TEST(StringHelpers, StepIsSignedByTheDirectionFlag) {
    CpuSnippet s = cpu_snippet("#include \"cpu.h\"\nvoid st(void) { ESI += STR_STEP(4); SI += STR_STEP(2); }\n");
    ASSERT_TRUE(s.ok) << s.messages;
    harness_reset();
    harness_cpu.reg[6] = 0x10000;
    harness_cpu.df = 1;
    ((void (*)(void))cpu_symbol(s, "st"))();
    EXPECT_EQ(harness_cpu.reg[6], 0xFFFAu);  // 0x10000 - 4, then SI 0xFFFC - 2 within 16 bits
    harness_cpu.df = 0;
    // The upward case wraps: 0xFFFFFFFE + 4 is 2 in 32 bits, and adding 2 to SI then gives 4.
    harness_cpu.reg[6] = 0xFFFFFFFEu;
    ((void (*)(void))cpu_symbol(s, "st"))();
    EXPECT_EQ(harness_cpu.reg[6], 0x00000004u);
    cpu_snippet_free(s);
}

// ---- x87 helpers ---------------------------------------------------------------

static const char *FPU_SRC = R"(
#include "cpu.h"
int16_t fist16(double v) { return FIST16(v); }
int32_t fist32(double v) { return FIST32(v); }
int64_t fist64(double v) { return FIST64(v); }
double fround(double v) { return FROUND(v); }
void fcom(double a, double b) { FCOM(a, b); }
void fcomi(double a, double b) { FCOMI(a, b); }
void fxam(double v) { FPUSH(v); FXAM(); FPOP(); }
double fprem(double x, double y) { FPUSH(y); FPUSH(x); FPREM(); { double r = ST(0); FPOP(); FPOP(); return r; } }
void fst80(uint32_t a, double v) { FST80(a, v); }
double fld80(uint32_t a) { return FLD80(a); }
uint32_t stsw_after_push(void) { FNINIT(); FPUSH(1.0L); return FSTSW(); }
void const_store(double v) { FST32(0x9000, v); FST64(0x9008, v); WD(0x9010, 0xDEADBEEF); }
double const_load(void) {
    FPUSH(FLD64(0x9008));
    ST(0) = ST(0) * FLD64(0x9008) + FLD32(0x9000);
    ST(0) = ST(0) - (fpreg)(int32_t)RD(0x9014) + (fpreg)(int16_t)RW(0x9018) * (fpreg)(int64_t)RQ(0x9020);
    { double r = ST(0); FPOP(); return r; }
}
void save(uint32_t a) { FNSAVE(a); }
void restore(uint32_t a) { FRSTOR(a); }
void stenv(uint32_t a) { FNSTENV(a); }
void ldenv(uint32_t a) { FLDENV(a); }
void push(double v) { FPUSH(v); }
)";

// Keeps the compiled x87 wrappers and fetches them on demand by name. The cast in fn is unchecked,
// so T must repeat the signature given in FPU_SRC.
struct Fpu {
    CpuSnippet s;
    template <class T> T fn(const char *name) { return (T)cpu_symbol(s, name); }
};

static Fpu fpu() {
    Fpu f{cpu_snippet(FPU_SRC)};
    EXPECT_TRUE(f.s.ok) << f.s.messages;
    if (!f.s.ok) abort();
    return f;
}

// The host FPU under control word cw: fistp of each width and frndint.
static int64_t host_fist(double v, uint16_t cw, int bytes) {
    uint16_t old;
    int64_t r = 0;
    __asm__ volatile("fnstcw %0" : "=m"(old));
    __asm__ volatile("fldcw %0" ::"m"(cw));
    if (bytes == 2) {
        int16_t x;
        __asm__ volatile("fldl %1\n\tfistps %0" : "=m"(x) : "m"(v));
        r = x;
    } else if (bytes == 4) {
        int32_t x;
        __asm__ volatile("fldl %1\n\tfistpl %0" : "=m"(x) : "m"(v));
        r = x;
    } else {
        __asm__ volatile("fldl %1\n\tfistpll %0" : "=m"(r) : "m"(v));
    }
    // The exception flags raised here are cleared before the old control word returns, so they
    // cannot trap later if that word unmasks them.
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(old));
    return r;
}

// Rounds to an integer that stays in floating point, so large values, infinities and the sign of
// zero survive, unlike in host_fist.
static double host_frndint(double v, uint16_t cw) {
    uint16_t old;
    double r;
    __asm__ volatile("fnstcw %0" : "=m"(old));
    __asm__ volatile("fldcw %0" ::"m"(cw));
    __asm__ volatile("fldl %1\n\tfrndint\n\tfstpl %0" : "=m"(r) : "m"(v));
    __asm__ volatile("fnclex\n\tfldcw %0" ::"m"(old));
    return r;
}

// fprem repeated until complete; the status word's C0 C1 C3 of the last step.
static double host_fprem(double x, double y, uint16_t *sw) {
    long double r;
    uint16_t s;
    __asm__ volatile("fldl %3\n\tfldl %2\n1:\n\tfprem\n\tfnstsw %%ax\n\ttestw $0x400, %%ax\n\tjnz 1b\n\t"
                     "movw %%ax, %1\n\tfstpt %0\n\tfstp %%st(0)\n\tfnclex"
                     : "=m"(r), "=m"(s)
                     : "m"(x), "m"(y)
                     : "ax");
    *sw = s;
    return (double)r;
}

// The values sit on rounding and range limits. 0.49999999999999994 would become 1 if rounding were
// done by adding 0.5. 32767.5 fits 16 bits when truncated but overflows when rounded to nearest.
// -9.2233720368547758e18 is exactly the lowest 64-bit integer.
static const double FPU_VALUES[] = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 3.5, 0.49999999999999994, -1.7, 40000.0,
                                    -32768.0, 32767.5, -32768.5, 2147483647.0, 2147483648.0, -2147483648.0,
                                    -2147483649.0, 1e18, 9.2233720368547748e18, -9.2233720368547758e18, 1e300,
                                    -1e300, INFINITY, -INFINITY, NAN, 4.9e-324, 123456789.75};

// Compares bit patterns so that 0.0 and -0.0 count as different, which == would hide. Two NaNs
// match whatever their sign or payload.
static bool same_double(double a, double b) {
    if (isnan(a) && isnan(b)) return true;
    return memcmp(&a, &b, sizeof a) == 0;
}

TEST(FpuHelpers, IntegerStoresAndRoundingMatchTheHostInEveryMode) {
    Fpu f = fpu();
    auto fist16 = f.fn<int16_t (*)(double)>("fist16");
    auto fist32 = f.fn<int32_t (*)(double)>("fist32");
    auto fist64 = f.fn<int64_t (*)(double)>("fist64");
    auto fround = f.fn<double (*)(double)>("fround");
    for (uint16_t rc = 0; rc < 4; rc++) {
        // The rounding mode occupies bits 10 and 11: 0 is nearest, 1 down, 2 up and 3 toward zero.
        // The base 0x37F masks the exceptions, so an overflowing store yields a value and not a
        // trap.
        uint16_t cw = (uint16_t)(0x37F | rc << 10);
        for (double v : FPU_VALUES) {
            harness_reset();
            harness_cpu.fcw = cw;
            std::string what = "rc " + std::to_string(rc) + " v " + std::to_string(v);
            EXPECT_EQ(fist16(v), host_fist(v, cw, 2)) << what;
            EXPECT_EQ(fist32(v), host_fist(v, cw, 4)) << what;
            EXPECT_EQ(fist64(v), host_fist(v, cw, 8)) << what;
            EXPECT_TRUE(same_double(fround(v), host_frndint(v, cw))) << what << " got " << fround(v);
        }
    }
    harness_reset();
    // Fixed values that do not depend on the host: 40000 exceeds 32767 and gives the 0x8000
    // pattern, and the two halves below go to the even neighbour.
    EXPECT_EQ((uint16_t)fist16(40000.0), 0x8000);
    EXPECT_EQ(fist16(2.5), 2);
    EXPECT_EQ(fist16(3.5), 4);
    cpu_snippet_free(f.s);
}

TEST(FpuHelpers, ComparisonsSetConditionBitsAndFlags) {
    Fpu f = fpu();
    auto fcom = f.fn<void (*)(double, double)>("fcom");
    auto fcomi = f.fn<void (*)(double, double)>("fcomi");
    // cc holds the expected condition bits: C0 (0x0100) for below, C3 (0x4000) for equal, and C0,
    // C2 and C3 together (0x4500) for unordered. The flag columns carry the same answer, with C0
    // as CF, C2 as PF and C3 as ZF.
    struct Case { double a, b; uint16_t cc; uint32_t zf, pf, cf; };
    const Case cases[] = {
        {2, 1, 0x0000, 0, 0, 0}, {1, 2, 0x0100, 0, 0, 1}, {1, 1, 0x4000, 1, 0, 0},
        {0.0, -0.0, 0x4000, 1, 0, 0}, {NAN, 1, 0x4500, 1, 1, 1}, {1, NAN, 0x4500, 1, 1, 1},
        {-INFINITY, -1e308, 0x0100, 0, 0, 1},
    };
    for (const Case &c : cases) {
        harness_reset();
        harness_cpu.fsw = 0x4781;  // stale condition bits and C1, an exception bit that stays
        fcom(c.a, c.b);
        EXPECT_EQ(harness_cpu.fsw, 0x0081 | c.cc) << c.a << " vs " << c.b;
        // These start at 1 because FCOMI must clear them, not just leave them alone.
        harness_cpu.of = harness_cpu.sf = harness_cpu.af = 1;
        fcomi(c.a, c.b);
        EXPECT_EQ(harness_cpu.zf, c.zf);
        EXPECT_EQ(harness_cpu.pf, c.pf);
        EXPECT_EQ(harness_cpu.cf, c.cf);
        EXPECT_EQ(harness_cpu.of | harness_cpu.sf | harness_cpu.af, 0u);
    }
    cpu_snippet_free(f.s);
}

TEST(FpuHelpers, FxamClassifiesWithTheSignInC1) {
    Fpu f = fpu();
    auto fxam = f.fn<void (*)(double)>("fxam");
    // The sign adds 0x0200 to the class code: 0x0100 is NaN, 0x0400 normal, 0x0500 infinity,
    // 0x4000 zero and 0x4400 denormal. So -2.0 gives 0x0400 + 0x0200 = 0x0600.
    struct Case { double v; uint16_t cc; };
    const Case cases[] = {
        {NAN, 0x0100}, {-NAN, 0x0300}, {1.0, 0x0400}, {-2.0, 0x0600}, {INFINITY, 0x0500},
        {-INFINITY, 0x0700}, {0.0, 0x4000}, {-0.0, 0x4200}, {4.9e-324, 0x4400}, {-4.9e-324, 0x4600},
    };
    for (const Case &c : cases) {
        harness_reset();
        harness_cpu.fsw = 0x4700;
        fxam(c.v);
        // The whole word is compared, so the four stale bits must be replaced, and TOP must not
        // appear in fsw itself.
        EXPECT_EQ(harness_cpu.fsw, c.cc) << c.v;
    }
    cpu_snippet_free(f.s);
}

// The low three quotient bits are reported as C1 for bit 0, C3 for bit 1 and C0 for bit 2. For 7
// by 2 the quotient is 3, so C1 and C3 give 0x4200 with remainder 1. The remainder takes the
// dividend's sign, so -7 by 2 leaves -1.
TEST(FpuHelpers, PartialRemainderMatchesTheHostWithQuotientBits) {
    Fpu f = fpu();
    auto fprem = f.fn<double (*)(double, double)>("fprem");
    const double pairs[][2] = {
        {7, 2},      {-7, 2},   {7, -2},      {-7.5, -2},   {5.25, 0.5}, {1e300, 3},       {-1e300, 7.25},
        {3, 5},      {0.0, 5},  {-0.0, 5},    {5, INFINITY}, {1, 0},     {INFINITY, 2},    {NAN, 1},
        {1e308, 1e-308}, {DBL_MAX, DBL_MAX / 7}, {17, 1}, {6.283185307179586, 1.5707963267948966},
        {DBL_MAX, 3e-300}, {4.9e-324 * 29, 4.9e-324 * 4},
    };
    for (auto &p : pairs) {
        uint16_t sw;
        double want = host_fprem(p[0], p[1], &sw);
        harness_reset();
        harness_cpu.fsw = 0x4700;
        double got = fprem(p[0], p[1]);
        std::string what = std::to_string(p[0]) + " rem " + std::to_string(p[1]);
        EXPECT_TRUE(same_double(got, want)) << what << ": " << got << " vs " << want;
        // An invalid operation has no quotient, so its condition bits are not compared.
        if (!isnan(want)) {
            EXPECT_EQ(harness_cpu.fsw & 0x4700, sw & 0x4700) << what;
        }
        // The wrapper calls FPREM once, so C2 clear means the helper finishes in a single step
        // even for 1e308 by 1e-308, where the hardware needs several.
        EXPECT_EQ(harness_cpu.fsw & 0x0400, 0) << what;
    }
    cpu_snippet_free(f.s);
}

TEST(FpuHelpers, ExtendedLoadsAndStoresMatchTheHostFormat) {
    Fpu f = fpu();
    auto fst80 = f.fn<void (*)(uint32_t, double)>("fst80");
    auto fld80 = f.fn<double (*)(uint32_t)>("fld80");
    uint8_t *g = harness_guest();
    const double doubles[] = {0.0, -0.0, 1.0, -1.5, M_PI, DBL_MAX, DBL_MIN, 4.9e-324, 2.2e-310, -1e-320,
                              INFINITY, -INFINITY, NAN};
    for (double d : doubles) {
        long double host = d;
        fst80(0xA000, d);
        // Only 10 bytes belong to the extended format; the rest of the host's long double is
        // padding with no fixed content.
        EXPECT_EQ(memcmp(g + 0xA000, &host, 10), 0) << d;
        EXPECT_TRUE(same_double(fld80(0xA000), d)) << d;
    }
    // Extended values that a double cannot hold round to nearest even.
    const long double wide[] = {1.0L + 0x1p-60L, 1.0L + 0x1p-53L, 1.0L + 0x1p-53L + 0x1p-63L, 1.0L + 0x3p-53L,
                                LDBL_MAX, -LDBL_MAX, 1e-4940L, 1e-310L, -3e-320L, 0x1.fffffffffffffffep-1023L,
                                0x1.fffffffffffff8p+1023L, LDBL_MIN, 0x1p-1075L, 0x1.0000000000001p-1075L};
    // 1 + 2^-53 lies halfway and goes to the even 1.0, but the extra 2^-63 tips it up to 1 +
    // 2^-52. LDBL_MAX becomes infinity. 2^-1075 is half the smallest double and goes to 0, while
    // the value just above it becomes 2^-1074.
    for (long double w : wide) {
        memset(g + 0xA000, 0, 16);
        memcpy(g + 0xA000, &w, 10);
        EXPECT_TRUE(same_double(fld80(0xA000), (double)w)) << (double)w;
    }
    cpu_snippet_free(f.s);
}

TEST(FpuHelpers, StackStatusAndConstantAddresses) {
    Fpu f = fpu();
    harness_reset();
    // A push after FNINIT moves TOP from 0 down to 7, and FSTSW reports it in bits 11 to 13: 7 <<
    // 11 = 0x3800.
    EXPECT_EQ(f.fn<uint32_t (*)(void)>("stsw_after_push")(), 0x3800u);
    EXPECT_EQ(harness_cpu.ftop, 7u);
    EXPECT_EQ(harness_cpu.fstack[7], 1.0);
    // Stores to constant guest addresses (the common case in generated code).
    f.fn<void (*)(double)>("const_store")(1.0 / 3.0);
    uint8_t *g = harness_guest();
    float f32;
    double f64;
    memcpy(&f32, g + 0x9000, 4);
    memcpy(&f64, g + 0x9008, 8);
    EXPECT_EQ(f32, (float)(1.0 / 3.0));
    EXPECT_EQ(f64, 1.0 / 3.0);
    EXPECT_EQ(harness_rd(0x9010), 0xDEADBEEFu);
    // Negative values show that const_load's casts keep the sign: read as unsigned, -7 would
    // become 4294967289.
    int32_t i32 = -7;
    int16_t i16 = -3;
    int64_t i64 = 5;
    memcpy(g + 0x9014, &i32, 4);
    memcpy(g + 0x9018, &i16, 2);
    memcpy(g + 0x9020, &i64, 8);
    double third = 1.0 / 3.0;
    // The terms are -(-7) = +7 and -3 x 5 = -15. They are added in the same order as in
    // const_load, because the comparison is exact and another order could round differently.
    EXPECT_EQ(f.fn<double (*)(void)>("const_load")(), third * third + (double)(float)third + 7 - 15);
    cpu_snippet_free(f.s);
}

TEST(FpuHelpers, EnvironmentAndSaveImagesRoundTrip) {
    Fpu f = fpu();
    auto push = f.fn<void (*)(double)>("push");
    uint8_t *g = harness_guest();
    harness_reset();
    // Fills the eight slots with distinct values from -3 to 5.75, so a swapped or shifted register
    // is noticed.
    for (int i = 0; i < 8; i++) push(i * 1.25 - 3);
    harness_cpu.fcw = 0x0C72;
    harness_cpu.fsw = 0x4123;
    harness_cpu.ftop = 5;
    harness_cpu.ftag = 0x1234;
    // Taken before FNSTENV, which changes the control word, so that the FNSAVE half can start from
    // the same state.
    CpuState before = harness_cpu;

    f.fn<void (*)(uint32_t)>("stenv")(0xB000);
    uint16_t w;
    // In the 32-bit environment layout the control word is at offset 0, the status word at 4 and
    // the tag word at 8.
    memcpy(&w, g + 0xB004, 2);
    EXPECT_EQ(w, 0x4123 | 5 << 11);  // TOP folded into the stored status word
    // The low six bits are the exception masks: 0x0C72 | 0x3F = 0x0C7F. Rounding control stays as
    // it was.
    EXPECT_EQ(harness_cpu.fcw, 0x0C7F);  // exceptions masked after the store
    harness_reset();
    f.fn<void (*)(uint32_t)>("ldenv")(0xB000);
    EXPECT_EQ(harness_cpu.fcw, 0x0C72);
    EXPECT_EQ(harness_cpu.fsw, 0x4123);  // TOP split out again
    EXPECT_EQ(harness_cpu.ftop, 5u);
    EXPECT_EQ(harness_cpu.ftag, 0x1234);

    harness_cpu = before;
    f.fn<void (*)(uint32_t)>("save")(0xC000);
    EXPECT_EQ(harness_cpu.fcw, 0x37F);  // reinitialised
    EXPECT_EQ(harness_cpu.ftop, 0u);
    EXPECT_EQ(harness_cpu.ftag, 0xFFFF);
    long double st0;
    memset(&st0, 0, sizeof st0);
    // The environment takes 28 bytes, and the registers follow at 10 bytes each, making 108 in
    // total.
    memcpy(&st0, g + 0xC000 + 28, 10);
    EXPECT_EQ((double)st0, before.fstack[5]);  // ST(0) first
    // Wipes the registers, so the values checked below can come only from the image.
    memset(harness_cpu.fstack, 0, sizeof harness_cpu.fstack);
    f.fn<void (*)(uint32_t)>("restore")(0xC000);
    EXPECT_EQ(harness_cpu.fcw, 0x0C72);
    EXPECT_EQ(harness_cpu.ftop, 5u);
    // The image is ordered from ST(0) but this compares physical slots, so FRSTOR must apply the
    // restored TOP: with TOP 5, ST(0) returns to slot 5 and ST(3) wraps to slot 0.
    for (int i = 0; i < 8; i++) EXPECT_EQ(harness_cpu.fstack[i], before.fstack[i]) << i;
    cpu_snippet_free(f.s);
}
