// The x87 translation: statement texts through prog_generate, and an oracle
// that runs each instruction's bytes on this machine's FPU (precision control
// 53 bits) and its translation, compiled by TinyCC, on the guest state.
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "recomp/codegen.h"
#include "recomp/le.h"
#include "tests/cpu_harness.h"

// ---- statement texts -------------------------------------------------------------

static std::string assemble(const std::string &source, int bits) {
    // A bits directive goes ahead of the source, so the same mnemonics can be encoded for 16-bit
    // or 32-bit code. A nonzero nasm exit is recorded together with its messages, but the function
    // still goes on to read p.bin.
    std::string dir = test_tmpdir("fpu");
    write_text(dir + "/p.asm", "bits " + std::to_string(bits) + "\n" + source);
    std::string out;
    EXPECT_EQ(run_command("nasm -f bin -o '" + dir + "/p.bin' '" + dir + "/p.asm'", &out), 0) << out;
    return read_text(dir + "/p.bin");
}

// The generated body of a one-function flat program.
static std::string generate(const std::string &source, int bits = 32, uint32_t *unsupported = nullptr) {
    // The appended ret gives the function an end: exploration starts at offset 0 and the
    // one-instruction body runs into it. Callers also use its comment in the generated text to
    // find where their own instruction stops.
    std::string bytes = assemble(source + "\nret\n", bits);
    Analysis an = {};
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), bits == 16);
    uint32_t entry = 0;
    an_explore_merge(&an, &entry, 1);
    // The entry at address 0 is put in the function map by hand, since a raw image has no header
    // that could name it. prog_generate is then asked for this same address.
    map_put(&an.funcs, 0, (void *)1);
    Prog prog = {};
    prog_init(&prog, &an, nullptr, 0, bits == 16, bits == 16 ? "d_t_" : "f_");
    prog_solve(&prog, 1);
    uint32_t n = 0;
    std::string text = prog_generate(&prog, 0, &n);
    // By this point the text is a std::string of its own, so the reset comes after the last use of
    // what the generator returned.
    arena_reset();
    if (unsupported) *unsupported = n;
    return text;
}

// Each source is translated as a whole function and only the indented statement lines are
// compared, so an extra statement fails the case as surely as a wrong one.
TEST(FpuText, StatementsOfTheEncodings) {
    struct Case {
        const char *source, *want;
    } cases[] = {
        {"fadd dword [ebx]", "    ST(0) = ST(0) + FLD32((uint32_t)(EBX));\n"},
        {"fisubr word [ebp-4]", "    ST(0) = (fpreg)(int16_t)RW((uint32_t)(EBP - 0x4)) - ST(0);\n"},
        {"fidiv dword [esi+8]", "    ST(0) = ST(0) / (fpreg)(int32_t)RD((uint32_t)(ESI + 0x8));\n"},
        {"fcomp qword [eax]", "    FCOM(ST(0), FLD64((uint32_t)(EAX))); FPOP();\n"},
        {"db 0xde, 0xe1", "    ST(1) = ST(0) - ST(1); FPOP();\n"},  // fsubrp st(1), st(0)
        {"db 0xde, 0xe9", "    ST(1) = ST(1) - ST(0); FPOP();\n"},  // fsubp st(1), st(0)
        {"db 0xdc, 0xfa", "    ST(2) = ST(2) / ST(0);\n"},          // fdivr st(2), st(0)
        {"db 0xd8, 0xea", "    ST(0) = ST(2) - ST(0);\n"},          // fsubr st(0), st(2)
        {"fcompp", "    FCOM(ST(0), ST(1)); FPOP(); FPOP();\n"},
        {"fucompp", "    FCOM(ST(0), ST(1)); FPOP(); FPOP();\n"},
        {"fstp st1", "    ST(1) = ST(0); FPOP();\n"},
        {"fxch st3", "    { fpreg _t = ST(0); ST(0) = ST(3); ST(3) = _t; }\n"},
        {"fld st2", "    { fpreg _t = ST(2); FPUSH(_t); }\n"},
        {"fnstsw ax", "    AX = FSTSW();\n"},
        {"fstsw ax", "    AX = FSTSW();\n"},  // the wait adds nothing
        {"fnop", "    \n"},
        {"fcomip st0, st3", "    FCOMI(ST(0), ST(3)); FPOP();\n"},
        {"fucomi st0, st1", "    FCOMI(ST(0), ST(1));\n"},
        {"fistp qword [ecx]", "    WQ((uint32_t)(ECX), (uint64_t)FIST64(ST(0))); FPOP();\n"},
        {"fisttp word [ecx]", "    WW((uint32_t)(ECX), (uint16_t)(int16_t)F_(trunc)(ST(0))); FPOP();\n"},
        {"fld tword [edi]", "    FPUSH(FLD80((uint32_t)(EDI)));\n"},
        {"fnstenv [esp]", "    FNSTENV((uint32_t)(ESP));\n"},
        {"frstor [ebx]", "    FRSTOR((uint32_t)(EBX));\n"},
        {"fldcw [esp+2]", "    cpu.fcw = RW((uint32_t)(ESP + 0x2));\n"},
        {"fnclex", "    cpu.fsw &= 0x7F00;\n"},
        {"fxtract", "    FXTRACT();\n"},
        {"ffree st2", ""},
        {"db 0xdb, 0xe4", ""},  // fsetpm
    };
    for (auto &c : cases) {
        // The text is cut at the comment of the appended ret, which drops the return code. Of the
        // rest, lines indented by four spaces and without a comment opener are kept. A line of
        // bare indentation therefore counts, as fnop expects, while the empty string expected for
        // ffree means that no line was written at all.
        std::string t = generate(c.source), body, line;
        std::istringstream in(t.substr(0, t.find(": ret */")));
        while (std::getline(in, line))
            if (line.rfind("    ", 0) == 0 && line.find("/*") == std::string::npos) body += line + "\n";
        EXPECT_EQ(body, c.want) << c.source << "\n" << t;
    }
    // fwait alone is not an x87 encoding: the mnemonic table gives no statement.
    EXPECT_NE(generate("wait").find("wait */\n    /*"), std::string::npos);
}

// An untranslated form must become a call that carries the reason and then returns, and must raise
// the count of unsupported instructions to exactly one.
TEST(FpuText, UntranslatedFormsGiveTheirReason) {
    struct Case {
        const char *source;
        int bits;
        const char *reason;
    } cases[] = {
        {"fcmovb st0, st1", 32, "fpu reg 0xda 0xc1"},
        {"fcmovnbe st0, st2", 32, "fpu reg 0xdb 0xd2"},
        {"ffreep st1", 32, "fpu reg 0xdf 0xc1"},
        {"fbstp [eax]", 32, "fpu mem 0xdf/6"},
        {"fbld [eax]", 32, "fpu mem 0xdf/4"},
        // The 16-bit environment layouts are shorter than what the helpers write.
        {"o16 fnstenv [ebx]", 32, "fpu: 16-bit environment"},
        {"o16 fnsave [ebx]", 32, "fpu: 16-bit environment"},
        {"o16 fldenv [ebx]", 32, "fpu: 16-bit environment"},
        {"o16 frstor [ebx]", 32, "fpu: 16-bit environment"},
        {"fnsave [bx]", 16, "fpu: 16-bit environment"},
    };
    for (auto &c : cases) {
        uint32_t n = 0;
        std::string t = generate(c.source, c.bits, &n);
        // The search string includes both parentheses, the closing quote and the return, so a
        // longer reason that merely contains the expected words does not match.
        EXPECT_NE(t.find(std::string("(") + c.reason + ")\"); return;"), std::string::npos) << c.source << "\n"
                                                                                             << t;
        EXPECT_EQ(n, 1u) << c.source;
    }
    // The 32-bit layouts stay translated, with 66h in 16-bit code too.
    EXPECT_NE(generate("o32 fnsave [bx]", 16).find("FNSAVE("), std::string::npos);
}

// ---- the oracle ---------------------------------------------------------------------

static const uint32_t GUEST_MEM = 0x10000;  // EBX of every memory form
// These are the condition bits 8, 9, 10 and 14 of the x87 status word. CC leaves out C1, so a test
// that cares about it, such as those for fprem and fxam, has to add it to sw_mask.
enum { C0 = 0x0100, C1 = 0x0200, C2 = 0x0400, C3 = 0x4000, CC = C0 | C2 | C3 };
// How registers are compared: bit-exact where the result lies in double
// range, bit-exact everywhere (conversions), or within two units in the last
// place; a NaN only as a NaN.
enum { EXACT, CONVERT, ULP2 };

// One instruction with its inputs and the rules for comparing its results. The tests fill it by
// position, mostly just the first three or four members, and rely on the defaults for the rest, so
// a new member belongs after these or the initialisers shift.
struct X87Case {
    std::string what;
    std::vector<uint8_t> code;  // one instruction; memory forms use [ebx]
    std::vector<double> st;     // ST(0) first
    std::vector<uint8_t> mem;   // at [ebx] before, compared after
    // 0x27F masks all six exceptions, selects 53-bit precision in bits 8 and 9 and rounds to
    // nearest with zeros in bits 10 and 11. Tests of the other rounding modes add rc << 10.
    uint16_t cw = 0x27F;
    int regs = EXACT;
    uint16_t sw_mask = CC;      // status bits compared (TOP always)
    bool flags = false;         // ZF PF CF
    bool ax = false;
    // Bytes of mem beyond the end of this mask are compared in full, so a mask meant to ignore the
    // tail has to be resized to the length of mem with zeros.
    std::vector<uint8_t> mem_mask;  // per byte, when not all of mem counts
};

// The 108 bytes are what fnsave writes: a 28-byte environment followed by eight registers of 10
// bytes. The flags and ax are read straight after the instruction returns.
struct HostRun {
    uint8_t save[108];
    uint64_t flags, ax;
};

// The instruction followed by ret in an executable page of its own.
static void *stub(const std::vector<uint8_t> &code) {
    // The page is mapped on the first call and overwritten by each later one, so the returned
    // pointer stands for the given code only until the next call. The code and its ret must fit in
    // 4096 bytes.
    static uint8_t *page;
    if (!page) {
        page = (uint8_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) abort();
    }
    memcpy(page, code.data(), code.size());
    page[code.size()] = 0xC3;
    __builtin___clear_cache((char *)page, (char *)page + code.size() + 1);
    return page;
}

// Runs code on the host FPU: fninit, the control word, the stack pushed from
// the deepest register, then the instruction with RBX at mem; the unit's
// image comes back through fnsave, the flags through pushfq.
static void host_run(const X87Case &c, uint8_t *mem, HostRun *out) {
    void *code = stub(c.code);
    // st[0] is to end up as ST(0), so the loop in the assembly counts down from n and loads
    // st[n-1] first. With n = 0 jrcxz skips it, since loop would decrement zero and wrap around.
    const double *st = c.st.data();
    uint64_t n = c.st.size();
    uint16_t cw = c.cw;
    // rax is cleared so that its bits are known when the instruction leaves it alone. The stack
    // pointer moves down by 128 because call and pushfq write below it, where the compiler may
    // keep data in the red zone. That is done with lea, which leaves the flags as they are. The
    // closing fnsave also reinitialises the unit, so the compiled code around this gets back an
    // empty register stack and the default control word.
    __asm__ volatile(
        "fninit\n\t"
        "fldcw %[cw]\n\t"
        "mov %[n], %%rcx\n\t"
        "jrcxz 2f\n"
        "1:\n\t"
        "fldl -8(%[st],%%rcx,8)\n\t"
        "loop 1b\n"
        "2:\n\t"
        "xor %%eax, %%eax\n\t"
        "lea -128(%%rsp), %%rsp\n\t"
        "call *%[code]\n\t"
        "pushfq\n\t"
        "pop %%rdx\n\t"
        "lea 128(%%rsp), %%rsp\n\t"
        "mov %%rdx, %[fl]\n\t"
        "mov %%rax, %[ax]\n\t"
        "fnsave %[save]"
        : [fl] "=m"(out->flags), [ax] "=m"(out->ax), [save] "=m"(*(uint8_t(*)[108])out->save)
        : [cw] "m"(cw), [n] "r"(n), [st] "r"(st), [code] "r"(code), "b"(mem)
        : "rax", "rcx", "rdx", "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

// Comparing the bits rather than the values keeps -0.0 apart from 0.0, which == would treat as
// equal.
static uint64_t bits_of(double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    return u;
}

static long double ext_of(const uint8_t *p) {
    long double v = 0;
    // The x87 extended value takes up 10 bytes of a long double and the rest is padding, so just
    // those 10 are copied from the saved image.
    memcpy(&v, p, 10);
    return v;
}

static std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

// Empty when the guest register g agrees with the host register h.
static std::string reg_diff(int how, long double h, double g) {
    char msg[160];
    snprintf(msg, sizeof msg, "host %.21Lg guest %.17g", h, g);
    // Two NaNs agree whatever their sign and payload, and a NaN on one side alone is a difference.
    // Later lines can therefore assume ordinary ordered values.
    if (isnan(h) || isnan(g)) return isnan(h) && isnan(g) ? "" : msg;
    // Precision control shortens the significand but not the exponent, so a host register can hold
    // a value that a double cannot. 1e308 times 10 stays finite on the host and becomes infinity
    // in a double. EXACT accepts such results without looking at the guest value, whereas CONVERT
    // goes on to compare them after rounding.
    if (how == EXACT && h != 0 && isfinite(h) && (fabsl(h) < DBL_MIN || fabsl(h) > DBL_MAX)) return "";
    double hd = (double)h;
    if (bits_of(hd) == bits_of(g)) return "";
    if (how == ULP2 && isfinite(hd) && isfinite(g) && hd != 0 && g != 0 && signbit(hd) == signbit(g)) {
        // Neighbouring doubles of one sign have neighbouring bit patterns, so the difference of
        // the patterns counts units in the last place. 1.0 and the next double above it differ by
        // 1. Zeros and infinities never get here and must match bit for bit.
        int64_t d = (int64_t)bits_of(hd) - (int64_t)bits_of(g);
        if (d >= -2 && d <= 2) return "";
    }
    return msg;
}

static void guest_push(double v) {
    // As on the hardware, a push moves TOP down modulo 8 before it writes, so the first push from
    // TOP 0 lands in register 7.
    harness_cpu.ftop = (harness_cpu.ftop - 1) & 7;
    harness_cpu.fstack[harness_cpu.ftop] = v;
}

// The statement of one encoding, decoded by the project's decoder.
static std::string translate_bytes(const std::vector<uint8_t> &code, std::string *reason) {
    std::vector<uint8_t> b = code;
    b.push_back(0xC3);
    Analysis an = {};
    an_init_raw(&an, b.data(), b.size(), 0);
    Insn *insn = decode(&an, 0);
    // A null pointer and the none_insn marker are both taken as a failure to decode. The reason
    // then makes the caller's check for an empty reason fail.
    if (!insn || insn == &none_insn) {
        *reason = "no decode";
        return "";
    }
    // Operand-size and wait prefixes are stepped over because fpu() is handed the escape byte and
    // the byte after it. For 9B DF E0, k stops at 1 and the pair passed is DF E0.
    size_t k = 0;
    while (k < insn->size && (insn->bytes[k] == 0x66 || insn->bytes[k] == 0x9B)) k++;
    // The statement generator is called directly on zeroed contexts, without prog_init or
    // prog_solve, so what it writes here depends on the instruction alone.
    Prog prog = {};
    ProgFunc f = {};
    GenCtx ctx = {};
    ctx.prog = &prog;
    ctx.func = &f;
    fpu(&ctx, insn, insn->bytes[k], insn->bytes[k + 1]);
    // The first line is copied into a string before the array is freed. Having no line is a valid
    // outcome, as for ffree, and gives an empty statement. The reason is written only when there
    // is one, so the caller's string otherwise stays empty.
    std::string line = ctx.count ? ctx.lines[0] : "";
    if (ctx.reason) *reason = ctx.reason;
    free(ctx.lines);
    return line;
}

// Translates every case into one TinyCC module, then runs each on the host
// and on the guest and compares the results.
static void oracle(const std::vector<X87Case> &cases) {
    std::string src = "#include \"cpu.h\"\n";
    std::vector<std::string> lines;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string reason;
        std::string line = translate_bytes(cases[i].code, &reason);
        EXPECT_EQ(reason, "") << cases[i].what;
        lines.push_back(line);
        // Case i becomes the function c<i>, which is how the run loop finds it again. An empty
        // statement still makes a valid function, one that leaves the guest state unchanged.
        src += "void c" + std::to_string(i) + "(void) {\n" + line + "\n}\n";
    }
    arena_reset();
    CpuSnippet s = cpu_snippet(src.c_str());
    ASSERT_TRUE(s.ok) << s.messages;
    // Memory forms address [ebx] on both sides: the guest gets GUEST_MEM in EBX and the host gets
    // the address of hmem in RBX, and both places start with the same bytes.
    uint8_t *gmem = harness_guest() + GUEST_MEM;
    for (size_t i = 0; i < cases.size(); i++) {
        const X87Case &c = cases[i];
        std::string ctx = c.what + " [" + hex(c.code) + "] " + lines[i];
        // 128 bytes leave room for the largest operand, the 108-byte fnsave image. The copies
        // below take their length from c.mem without a check, so a case must not exceed this size.
        uint8_t hmem[128] = {};
        memcpy(hmem, c.mem.data(), c.mem.size());
        HostRun h;
        host_run(c, hmem, &h);

        harness_reset();
        harness_cpu.fcw = c.cw;
        // The values are pushed from the last to the first, the same order as on the host, so
        // st[0] is on top and both TOP fields can be compared directly. Two values take TOP from 0
        // to 6.
        for (size_t k = c.st.size(); k-- > 0;) guest_push(c.st[k]);
        harness_cpu.reg[3] = GUEST_MEM;
        memset(gmem, 0, 128);
        memcpy(gmem, c.mem.data(), c.mem.size());
        ((void (*)(void))cpu_symbol(s, ("c" + std::to_string(i)).c_str()))();

        // In the saved image the control word is at offset 0, the status word at 4, the tag word
        // at 8 and the registers from 28. TOP is bits 11 to 13 of the status word. The guest keeps
        // it apart in ftop, hence the two separate comparisons.
        uint16_t hsw, htag;
        memcpy(&hsw, h.save + 4, 2);
        memcpy(&htag, h.save + 8, 2);
        uint32_t top = (hsw >> 11) & 7;
        EXPECT_EQ(harness_cpu.ftop, top) << ctx;
        EXPECT_EQ(harness_cpu.fsw & c.sw_mask, hsw & c.sw_mask) << ctx;
        uint16_t hcw;
        memcpy(&hcw, h.save, 2);
        EXPECT_EQ(harness_cpu.fcw & 0x0F3F, hcw & 0x0F3F) << ctx;  // precision, rounding, masks
        for (uint32_t k = 0; k < 8; k++) {
            // The tag word is indexed by physical register, while the image stores the registers
            // in stack order from ST(0). With TOP 6, ST(1) has its tag at bits 14 and 15 but its
            // value at offset 38. Tag 3 means empty, and the contents of such a register are not
            // compared.
            if (((htag >> 2 * ((top + k) & 7)) & 3) == 3) continue;
            std::string d = reg_diff(c.regs, ext_of(h.save + 28 + 10 * k),
                                     harness_cpu.fstack[(harness_cpu.ftop + k) & 7]);
            EXPECT_EQ(d, "") << ctx << " ST(" << k << ")";
        }
        for (size_t k = 0; k < c.mem.size(); k++) {
            uint8_t m = k < c.mem_mask.size() ? c.mem_mask[k] : 0xFF;
            EXPECT_EQ(gmem[k] & m, hmem[k] & m) << ctx << " memory byte " << k;
        }
        if (c.flags) {
            // fcomi and its relatives report through the processor flags: ZF is bit 6, PF bit 2
            // and CF bit 0 of the pushed word.
            EXPECT_EQ(harness_cpu.zf, (h.flags >> 6) & 1) << ctx << " zf";
            EXPECT_EQ(harness_cpu.pf, (h.flags >> 2) & 1) << ctx << " pf";
            EXPECT_EQ(harness_cpu.cf, h.flags & 1) << ctx << " cf";
        }
        if (c.ax) {
            // The mask leaves out the exception flags in the low byte, as well as C1 and the busy
            // bit.
            EXPECT_EQ(harness_cpu.reg[0] & 0x7D00, h.ax & 0x7D00) << ctx;  // TOP, C3 C2 C0
        }
    }
    cpu_snippet_free(s);
}

static std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    return std::vector<uint8_t>((const uint8_t *)p, (const uint8_t *)p + n);
}
static std::vector<uint8_t> m32(double v) {
    // The value is narrowed to float before the test runs, so both sides read an operand that is
    // already rounded: -1e-300 becomes -0.
    float f = (float)v;
    return bytes_of(&f, 4);
}
static std::vector<uint8_t> m64(double v) { return bytes_of(&v, 8); }
// This takes the low n bytes of the little-endian value, so a number too wide for the operand
// wraps: 2147483647 stored in two bytes reads back as -1. n must not exceed 8.
static std::vector<uint8_t> int_mem(int64_t v, size_t n) { return bytes_of(&v, n); }
// The significand has an explicit integer bit and comes first, followed by the word that holds the
// sign and the exponent biased by 0x3FFF. m80(0xC000000000000000, 0x3FFF) is 1.5.
static std::vector<uint8_t> m80(uint64_t significand, uint16_t sign_exp) {
    std::vector<uint8_t> b = bytes_of(&significand, 8);
    b.push_back((uint8_t)sign_exp);
    b.push_back((uint8_t)(sign_exp >> 8));
    return b;
}

// Memory form with reg field r and [ebx], or register form.
static std::vector<uint8_t> mem_op(uint8_t n, int r) { return {n, (uint8_t)(r << 3 | 3)}; }
// reg_op(0xD8, 5, 1) gives D8 E9. The memory form has mode 0 with base register 3, which is EBX in
// 32-bit code and RBX on the 64-bit host, so the same bytes run on both sides.
static std::vector<uint8_t> reg_op(uint8_t n, int r, int i) { return {n, (uint8_t)(0xC0 | r << 3 | i)}; }

static std::string name(const char *what, double a, double b) {
    char t[96];
    snprintf(t, sizeof t, "%s %.17g %.17g", what, a, b);
    return t;
}

// This is the smallest positive double, 2^-1074.
static const double DENORMAL = 4.9406564584124654e-324;

// Seeded values with every significand bit in play and exponents that keep
// sums, products and quotients inside double range.
static double seeded(uint64_t *s) {
    *s = *s * 6364136223846793005ull + 1442695040888963407ull;
    // Bit 0 chooses the sign. Bits 11 to 63 form a 53-bit significand whose top bit is forced on,
    // and seven further bits give the exponent, so magnitudes run from 2^-64 up to just below
    // 2^64.
    uint64_t r = *s;
    double v = ldexp((double)((r >> 11) | 1ull << 52), (int)((r >> 3) & 127) - 64 - 52);
    return r & 1 ? -v : v;
}

TEST(FpuOracle, ArithmeticIsBitExact) {
    std::vector<std::array<double, 2>> A = {
        {2.0, 3.0},   {0.1, 0.7},        {-1.5, 1e-17},     {1e300, -1e-300},  {0.0, -0.0},
        {-0.0, -0.0}, {-0.0, 0.0},       {INFINITY, INFINITY}, {-INFINITY, INFINITY}, {5.0, 0.0},
        {NAN, 1.0},   {DENORMAL, 1.0},   {123456789.123, 987654321.987}, {1e308, 10.0},
        {3.0, 3.0},   {1.0000000000000002, 0.9999999999999999}, {7.0, -0.0}, {0.0, 0.0},
    };
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    // A braced list is evaluated from left to right, so the pairs are the same in each run from
    // the fixed seed.
    for (int k = 0; k < 40; k++) A.push_back({seeded(&seed), seeded(&seed)});
    // These reg-field values are add, multiply, subtract, reversed subtract, divide and reversed
    // divide. Values 2 and 3 are the compares, which have a test of their own.
    static const int OPS[] = {0, 1, 4, 5, 6, 7};
    std::vector<X87Case> cases;
    for (auto &p : A) {
        for (int r : OPS) {
            cases.push_back({name("st0 op st1", p[0], p[1]), reg_op(0xD8, r, 1), {p[0], p[1]}});
            // The filler 9.5 sits in ST(1), so a translation that picked the wrong register would
            // give a different result.
            cases.push_back({name("st0 op st2", p[0], p[1]), reg_op(0xD8, r, 2), {p[0], 9.5, p[1]}});
            // The reg field fixes the order of the operands whichever register receives the
            // result: value 4 is ST(0) - ST(i) both here and in the D8 form.
            cases.push_back({name("st1 op st0", p[0], p[1]), reg_op(0xDC, r, 1), {p[0], p[1]}});
            cases.push_back({name("st2 op st0, pop", p[0], p[1]), reg_op(0xDE, r, 2), {p[0], -9.5, p[1]}});
            cases.push_back({name("op m64", p[0], p[1]), mem_op(0xDC, r), {p[0]}, m64(p[1])});
            cases.push_back({name("op m32", p[0], p[1]), mem_op(0xD8, r), {p[0]}, m32(p[1])});
            // Infinities and NaNs have no integer value, and the limit of 1e9 keeps the conversion
            // within 32 bits. The 16-bit operand takes the low half, so 987654321 becomes 26801.
            if (isfinite(p[1]) && fabs(p[1]) < 1e9) {
                cases.push_back({name("op m32int", p[0], p[1]), mem_op(0xDA, r), {p[0]}, int_mem((int64_t)p[1], 4)});
                cases.push_back({name("op m16int", p[0], p[1]), mem_op(0xDE, r),
                                 {p[0]}, int_mem((int16_t)(int64_t)p[1], 2)});
            }
        }
    }
    // The most negative integers show whether the operand is sign-extended from its own width:
    // read as unsigned, -32768 would be added as 32768.
    cases.push_back({"fiadd m16 -32768", mem_op(0xDE, 0), {0.25}, int_mem(-32768, 2)});
    cases.push_back({"fidivr m32 INT_MIN", mem_op(0xDA, 7), {3.0}, int_mem(INT32_MIN, 4)});
    oracle(cases);
}

TEST(FpuOracle, UnaryOperationsAndRoundingToIntegral) {
    // 0.49999999999999994 is here because adding 0.5 to it and taking the floor gives 1 instead of
    // 0, and 1.5, 2.5 and 3.5 are ties that must go to the even neighbour.
    std::vector<double> V = {2.0,  0.5,       1e300,     -0.0,   0.0,  -1.0,    INFINITY, -INFINITY, NAN,
                             DENORMAL, 0.49999999999999994, 1.5, 2.5, -2.5, -0.5, 3.5, 4503599627370495.5,
                             -7.25, 1e17, 123456.789, -1e-300};
    uint64_t seed = 12345;
    for (int k = 0; k < 30; k++) V.push_back(seeded(&seed));
    std::vector<X87Case> cases;
    for (double v : V) {
        cases.push_back({name("fsqrt", v, 0), {0xD9, 0xFA}, {v}});
        cases.push_back({name("fchs", v, 0), {0xD9, 0xE0}, {v}});
        cases.push_back({name("fabs", v, 0), {0xD9, 0xE1}, {v}});
        for (uint16_t rc = 0; rc < 4; rc++) {
            X87Case c{name("frndint", v, rc), {0xD9, 0xFC}, {v}};
            // rc 0 to 3 means nearest, down, up and toward zero. For 2.5 the four results are 2,
            // 2, 3 and 2.
            c.cw = (uint16_t)(0x27F | rc << 10);
            cases.push_back(c);
        }
    }
    oracle(cases);
}

TEST(FpuOracle, IntegerStoresUnderEveryRoundingMode) {
    // Many values lie around the limits of the three integer sizes, because rounding decides
    // whether they fit. Stored as 16 bits, 32767.5 rounds down to 32767, but to nearest it becomes
    // 32768, which does not fit and gives the indefinite value 0x8000.
    static const double V[] = {0.0,    -0.0,    0.5,        -0.5,     1.5,          2.5,          -2.5,
                               3.5,    -1.7,    0.49999999999999994, 32767.5,  -32768.5,     32768.0,
                               -32769.0, 40000.0, 2147483647.5, -2147483648.5, 2147483648.0, 3e9,
                               9.2233720368547748e18, -9.2233720368547758e18, 1e19, INFINITY, -INFINITY,
                               NAN,    DENORMAL, -123456789.75};
    struct Store {
        const char *what;
        uint8_t n;
        int r;
        size_t size;
    } stores[] = {
        {"fist m16", 0xDF, 2, 2}, {"fistp m16", 0xDF, 3, 2}, {"fist m32", 0xDB, 2, 4},
        {"fistp m32", 0xDB, 3, 4}, {"fistp m64", 0xDF, 7, 8},
    };
    std::vector<X87Case> cases;
    for (double v : V) {
        for (auto &s : stores) {
            for (uint16_t rc = 0; rc < 4; rc++) {
                // Memory starts as 0xEE, so a byte that should have been written and was not shows
                // up in the comparison. The 1.0 below the operand leaves a register to compare
                // after the popping forms.
                X87Case c{name(s.what, v, rc), mem_op(s.n, s.r), {v, 1.0}, std::vector<uint8_t>(s.size, 0xEE)};
                c.cw = (uint16_t)(0x27F | rc << 10);
                cases.push_back(c);
            }
        }
        // The truncating stores: 32 and 64 bits out of range give the
        // indefinite value through the conversion; 16 bits only in range.
        cases.push_back({name("fisttp m32", v, 0), mem_op(0xDB, 1), {v}, std::vector<uint8_t>(4, 0xEE)});
        cases.push_back({name("fisttp m64", v, 0), mem_op(0xDD, 1), {v}, std::vector<uint8_t>(8, 0xEE)});
        // The condition is also false for NaN, so NaN is left out together with the infinities and
        // large values.
        if (fabs(v) < 32768)
            cases.push_back({name("fisttp m16", v, 0), mem_op(0xDF, 1), {v}, std::vector<uint8_t>(2, 0xEE)});
    }
    oracle(cases);
}

TEST(FpuOracle, ComparisonsWithNaNAndSignedZeros) {
    static const double P[][2] = {
        {1.0, 2.0}, {2.0, 1.0}, {3.0, 3.0}, {0.0, -0.0}, {-0.0, 0.0}, {NAN, 1.0}, {1.0, NAN}, {NAN, NAN},
        {INFINITY, 1e308}, {-INFINITY, -1e308}, {INFINITY, INFINITY}, {DENORMAL, 0.0}, {-DENORMAL, 0.0},
        {-1.0, -0.5},
    };
    std::vector<X87Case> cases;
    for (auto &p : P) {
        // The third value is still on the stack after fcompp and fucompp have popped twice, so the
        // registers are checked there too.
        const std::vector<double> st = {p[0], p[1], 5.0};
        cases.push_back({name("fcom st1", p[0], p[1]), reg_op(0xD8, 2, 1), st});
        cases.push_back({name("fcomp st1", p[0], p[1]), reg_op(0xD8, 3, 1), st});
        cases.push_back({name("fcom st1 (dc)", p[0], p[1]), reg_op(0xDC, 2, 1), st});
        // The DC and DE encodings here are aliases of fcom and fcomp with a register operand.
        cases.push_back({name("fcomp st1 (de)", p[0], p[1]), reg_op(0xDE, 2, 1), st});
        cases.push_back({name("fcompp", p[0], p[1]), {0xDE, 0xD9}, st});
        cases.push_back({name("fucom st1", p[0], p[1]), reg_op(0xDD, 4, 1), st});
        cases.push_back({name("fucomp st1", p[0], p[1]), reg_op(0xDD, 5, 1), st});
        cases.push_back({name("fucompp", p[0], p[1]), {0xDA, 0xE9}, st});
        cases.push_back({name("fcom m64", p[0], p[1]), mem_op(0xDC, 2), {p[0]}, m64(p[1])});
        cases.push_back({name("fcomp m32", p[0], p[1]), mem_op(0xD8, 3), {p[0]}, m32(p[1])});
        // The comparison is false for NaN and for infinity, so only values that convert to an
        // integer get this far.
        if (fabs(p[1]) < 1e9) {
            cases.push_back({name("ficom m32", p[0], p[1]), mem_op(0xDA, 2), {p[0]}, int_mem((int64_t)p[1], 4)});
            cases.push_back({name("ficomp m16", p[0], p[1]), mem_op(0xDE, 3), {p[0]}, int_mem((int64_t)p[1], 2)});
        }
        cases.push_back({name("ftst", p[0], 0), {0xD9, 0xE4}, st});
        for (uint8_t m : {0xF1, 0xE9}) {  // fcomi, fucomi
            X87Case c{name("fcomi", p[0], p[1]), {0xDB, m}, st};
            c.flags = true;
            // The result goes to ZF, PF and CF, so the condition bits of the status word are left
            // out of the comparison.
            c.sw_mask = 0;
            cases.push_back(c);
            // Changing DB to DF turns fcomi and fucomi into fcomip and fucomip. The case keeps its
            // name, and the bytes printed in a failure message tell the forms apart.
            c.code[0] = 0xDF;  // the popping forms
            cases.push_back(c);
        }
    }
    oracle(cases);
}

TEST(FpuOracle, LoadsAndStoresOfEveryFormat) {
    std::vector<X87Case> cases;
    // Extended values rounded to double: ties to even, carries into the
    // exponent, double denormals, underflow to zero, overflow to infinity.
    struct Ext {
        uint64_t m;
        uint16_t se;
    } ext[] = {
        {0x8000000000000000ull, 0x3FFF},  {0xC90FDAA22168C235ull, 0x4000}, {0x8000000000000400ull, 0x3FFF},
        {0x8000000000000C00ull, 0x3FFF},  {0x8000000000000401ull, 0xBFFF}, {0xFFFFFFFFFFFFFC00ull, 0x3FFF},
        {0xFFFFFFFFFFFFFFFFull, 0x43FE},  {0xFFFFFFFFFFFFF800ull, 0x43FE}, {0x8000000000000000ull, 0x43FF},
        {0x8000000000000000ull, 0x3C01},  {0x8000000000000000ull, 0x3C00}, {0xC000000000000000ull, 0x3BCD},
        {0x8000000000000000ull, 0x3BCC},  {0x8000000000000001ull, 0x3BCC}, {0x8000000000000000ull, 0x3BCB},
        {0x0000000000000001ull, 0x0000},  {0x4000000000000000ull, 0x0000}, {0x8000000000000001ull, 0x0000},
        {0, 0x0000},                      {0, 0x8000},                     {0x8000000000000000ull, 0x7FFF},
        {0x8000000000000000ull, 0xFFFF},  {0xC000000000000000ull, 0xFFFF}, {0xC000000000001234ull, 0x7FFF},
        {0x8000000000000000ull, 0x0001},  {0xFFFFFFFFFFFFFFFFull, 0x3C00}, {0xABCDEF0123456789ull, 0xC123},
        // An unnormal, a zero significand with an exponent, a pseudo-infinity
        // and a pseudo-NaN: invalid operands.
        {0x4000000000000000ull, 0x3FFF},  {0, 0x3FFF},                     {0, 0x7FFF},
        {0x4000000000000000ull, 0xFFFF},
    };
    for (auto &e : ext) {
        char t[64];
        snprintf(t, sizeof t, "fld m80 %04x:%016llx", e.se, (unsigned long long)e.m);
        X87Case c{t, mem_op(0xDB, 5), {}, m80(e.m, e.se)};
        // The host register keeps the full extended value, and the comparison rounds it to double
        // itself. 0x8000000000000400 with exponent 0x3FFF is 1 + 2^-53, a tie that goes to 1.0.
        // EXACT would accept the values outside normal double range unchecked.
        c.regs = CONVERT;
        cases.push_back(c);
    }
    // Several values probe the narrowing to float: 16777217 is a tie that rounds to 16777216,
    // 7e-46 falls to zero and 3.5e38 overflows to infinity.
    static const double V[] = {1.0,      -2.5,       0.1,     1e300,      -1e-300,  DENORMAL, -DENORMAL,
                               2.2250738585072009e-308, 0.0, -0.0, INFINITY, -INFINITY, NAN, 3.4028235677973366e38,
                               3.5e38,   1e-45,      7e-46,   1.4012984643248171e-45, 16777217.0, -123.456};
    for (double v : V) {
        cases.push_back({name("fstp m80", v, 0), mem_op(0xDB, 7), {v, 2.0}, std::vector<uint8_t>(10, 0xEE)});
        cases.push_back({name("fst m64", v, 0), mem_op(0xDD, 2), {v}, std::vector<uint8_t>(8, 0xEE)});
        cases.push_back({name("fstp m64", v, 0), mem_op(0xDD, 3), {v, 2.0}, std::vector<uint8_t>(8, 0xEE)});
        cases.push_back({name("fst m32", v, 0), mem_op(0xD9, 2), {v}, std::vector<uint8_t>(4, 0xEE)});
        cases.push_back({name("fstp m32", v, 0), mem_op(0xD9, 3), {v, 2.0}, std::vector<uint8_t>(4, 0xEE)});
        X87Case ld{name("fld m64", v, 0), mem_op(0xDD, 0), {3.0}, m64(v)};
        ld.regs = CONVERT;
        cases.push_back(ld);
        ld = {name("fld m32", v, 0), mem_op(0xD9, 0), {3.0}, m32(v)};
        ld.regs = CONVERT;
        cases.push_back(ld);
    }
    // 0x20000000000001 is 2^53 + 1, which the host loads exactly but a double has to round to
    // 2^53. The narrower loads below use the low bytes of these same values.
    static const int64_t I[] = {0, 1, -1, 32767, -32768, 2147483647, -2147483647 - 1, 0x20000000000001ll,
                                INT64_MAX, INT64_MIN, -0x1234567890ABCll};
    for (int64_t v : I) {
        X87Case c{name("fild m64", (double)v, 0), mem_op(0xDF, 5), {}, int_mem(v, 8)};
        c.regs = CONVERT;
        cases.push_back(c);
        c = {name("fild m32", (double)v, 0), mem_op(0xDB, 0), {}, int_mem(v, 4)};
        c.regs = CONVERT;
        cases.push_back(c);
        c = {name("fild m16", (double)v, 0), mem_op(0xDF, 0), {}, int_mem(v, 2)};
        c.regs = CONVERT;
        cases.push_back(c);
    }
    oracle(cases);
}

TEST(FpuOracle, TranscendentalsWithinTwoUlps) {
    std::vector<double> V = {0.5, 1.0, -2.0, 10.0, 100.0, 0.001, -0.75, 1e-10, 0.0, -0.0, 3.0, 0.7853981633974483};
    // A grid over the fractional range and small magnitudes down to where
    // 2^x - 1 and log2(1 + x) lose every digit to cancellation.
    for (int k = -16; k <= 16; k++) V.push_back(k / 17.0);
    // Both signs are tried at each scale, from about 2^-2 down to about 2^-80.
    for (int k : {2, 5, 9, 14, 20, 27, 33, 40, 47, 53, 60, 80}) {
        V.push_back(ldexp(1.3, -k));
        V.push_back(-ldexp(1.7, -k));
    }
    std::vector<X87Case> cases;
    auto add = [&](const char *what, std::vector<uint8_t> code, std::vector<double> st) {
        X87Case c{name(what, st[0], st.size() > 1 ? st[1] : 0), code, st};
        c.regs = ULP2;
        c.sw_mask = C2;  // clear: every argument is within the reduction's range
        cases.push_back(c);
    };
    for (double v : V) {
        add("fsin", {0xD9, 0xFE}, {v});
        add("fcos", {0xD9, 0xFF}, {v});
        add("fsincos", {0xD9, 0xFB}, {v});
        add("fptan", {0xD9, 0xF2}, {v});
        add("fpatan", {0xD9, 0xF3}, {v, 1.5});
        // fpatan computes the angle from ST(1) over ST(0), so each value is tried in both
        // positions.
        add("fpatan", {0xD9, 0xF3}, {1.5, v});
        // f2xm1 is defined for arguments from -1 to 1. In the same way, fyl2x is given positive
        // values here, and fyl2xp1 has a limit of 1 - sqrt(2)/2, about 0.2929.
        if (fabs(v) <= 1) add("f2xm1", {0xD9, 0xF0}, {v});
        if (v > 0) add("fyl2x", {0xD9, 0xF1}, {v, -3.0});
        if (fabs(v) < 0.29) add("fyl2xp1", {0xD9, 0xF9}, {v, 2.5});
    }
    add("fyl2x of 8", {0xD9, 0xF1}, {8.0, 3.0});
    add("fyl2x of 0", {0xD9, 0xF1}, {0.0, 3.0});
    // The signs of the zeros choose the angle: ST(1) = 0 over ST(0) = -0 gives pi, and -0 over -0
    // gives -pi.
    add("fpatan of zeros", {0xD9, 0xF3}, {-0.0, 0.0});
    add("fpatan of -0, -0", {0xD9, 0xF3}, {-0.0, -0.0});
    // The constants, rounded to nearest.
    for (uint8_t m = 0xE8; m <= 0xEE; m++) add("constant", {0xD9, m}, {1.0});
    oracle(cases);
}

TEST(FpuOracle, ScaleExtractAndRemainders) {
    std::vector<X87Case> cases;
    // fscale truncates the exponent in ST(1) toward zero: 1.5 with 3.7 gives 1.5 * 8 = 12, with
    // -2.5 it gives 0.375, and 7.0 with -0.9 stays 7.0.
    static const double SCALE[][2] = {{1.5, 3.7}, {1.5, -2.5}, {-3.0, 0.0}, {1.0, 1023.0}, {1.0, -1074.0},
                                      {0.0, 5.0}, {INFINITY, -3.0}, {7.0, -0.9}};
    for (auto &p : SCALE) cases.push_back({name("fscale", p[0], p[1]), {0xD9, 0xFD}, {p[0], p[1]}});
    // fxtract of zero, infinity and NaN keeps the architectural results.
    static const double EXTRACT[] = {10.0, 1.25, -0.1, 1e300, DENORMAL, 0.0, -0.0, INFINITY, -INFINITY, NAN};
    // The significand ends in ST(0) above the exponent: 10.0 becomes 1.25 over 3. The 4.0 lies
    // beneath both and has to survive the extra push.
    for (double v : EXTRACT) cases.push_back({name("fxtract", v, 0), {0xD9, 0xF4}, {v, 4.0}});
    static const double REM[][2] = {
        {7.0, 2.0},  {-7.0, 2.0}, {7.0, -2.0}, {5.5, 1.5},  {1e10, 3.0}, {10.0, 1.0}, {3.0, 5.0}, {0.0, 5.0},
        {-0.0, 5.0}, {5.0, INFINITY}, {1.0, 0.0}, {INFINITY, 2.0}, {NAN, 1.0}, {123.456, 0.1}, {-17.0, 4.0},
        {13.0, 4.0}, {11.0, 2.0}, {9.0, -2.0}, {1e18, 7.0}, {DENORMAL * 7, DENORMAL * 2},
    };
    for (auto &p : REM) {
        // fprem: the quotient's low bits in C0 C3 C1, C2 clear.
        X87Case c{name("fprem", p[0], p[1]), {0xD9, 0xF8}, {p[0], p[1]}};
        // For 11 and 2 the truncated quotient is 5, binary 101, so C0 is set, C3 clear and C1 set,
        // and the remainder is 1. fprem1 rounds the quotient 5.5 to the even 6 and leaves -1.
        c.sw_mask = CC | C1;
        cases.push_back(c);
        c = {name("fprem1", p[0], p[1]), {0xD9, 0xF5}, {p[0], p[1]}};
        c.sw_mask = C2;
        cases.push_back(c);
    }
    oracle(cases);
}

TEST(FpuOracle, StackControlAndEnvironment) {
    std::vector<X87Case> cases;
    // Four different values make a wrong stack index visible, and the loop below stays within
    // these four registers.
    const std::vector<double> st = {1.5, -2.25, 3.0, 0.0};
    for (int i = 0; i < 4; i++) {
        cases.push_back({"fld st(i)", reg_op(0xD9, 0, i), st});
        cases.push_back({"fxch st(i)", reg_op(0xD9, 1, i), st});
        cases.push_back({"fst st(i)", reg_op(0xDD, 2, i), st});
        cases.push_back({"fstp st(i)", reg_op(0xDD, 3, i), st});
        cases.push_back({"fstp1 st(i)", reg_op(0xD9, 3, i), st});
        // The host tags the freed register empty, so its value is skipped and the case checks that
        // TOP and the other registers stay put.
        cases.push_back({"ffree st(i)", reg_op(0xDD, 0, i), st});
    }
    // fdecstp and fincstp move TOP without touching any tag or value. From TOP 4, fdecstp gives 3,
    // and the new ST(0) is an empty register that the comparison skips.
    for (uint8_t m : {0xD0, 0xF6, 0xF7}) cases.push_back({"fnop fdecstp fincstp", {0xD9, m}, st});
    // fxam: every class with its sign in C1.  A double denormal is a normal
    // number in the unit's own format, so it is left to the helper tests.
    static const double XAM[] = {NAN, -NAN, 1.0, -2.0, INFINITY, -INFINITY, 0.0, -0.0, 1e-300, -3e300};
    for (double v : XAM) {
        X87Case c{name("fxam", v, 0), {0xD9, 0xE5}, {v}};
        c.sw_mask = CC | C1;
        cases.push_back(c);
    }
    // Status word with TOP and the condition bits of a compare before it.
    X87Case ax{"fnstsw ax", {0xDF, 0xE0}, st};
    ax.ax = true;
    cases.push_back(ax);
    // Depths 0 to 3 put TOP values 0, 7, 6 and 5 into the stored word. The mask ignores its low
    // byte, which holds the exception flags.
    for (size_t depth = 0; depth < 4; depth++) {
        X87Case c{"fnstsw m16", mem_op(0xDD, 7), std::vector<double>(st.begin(), st.begin() + depth), {0, 0}};
        c.mem_mask = {0x00, 0x7D};
        cases.push_back(c);
    }
    for (uint16_t rc = 0; rc < 4; rc++) {
        X87Case c{"fnstcw", mem_op(0xD9, 7), st, {0xEE, 0xEE}};
        c.cw = (uint16_t)(0x27F | rc << 10);
        c.mem_mask = {0x3F, 0x0F};
        cases.push_back(c);
        // The assignment replaces the whole case, so cw and mem_mask go back to their defaults.
        // The unit starts with 0x27F and has to take the new rounding mode from memory.
        c = {"fldcw", mem_op(0xD9, 5), st, int_mem(0x27F | rc << 10, 2)};
        cases.push_back(c);
    }
    cases.push_back({"fnclex", {0xDB, 0xE2}, st});
    cases.push_back({"fninit", {0xDB, 0xE3}, st});
    for (uint8_t m : {0xE0, 0xE1, 0xE4}) cases.push_back({"feni fdisi fsetpm", {0xDB, m}, st});

    // fnstenv: control word, status word with TOP, then the control word
    // with every exception masked afterwards (seen through fnsave).
    X87Case env{"fnstenv", mem_op(0xD9, 6), st, std::vector<uint8_t>(28, 0xEE)};
    // This word leaves all six exceptions unmasked, so that the masking by fnstenv can be seen,
    // and it rounds toward zero at 53 bits. The values in st load without raising an exception.
    env.cw = 0x0E40;
    env.mem_mask = {0x3F, 0x0F, 0, 0, 0x00, 0x7D};
    // Without the zeros the remaining bytes would be compared in full, including the instruction
    // and data pointers, which cannot match between host and guest.
    env.mem_mask.resize(28, 0);
    cases.push_back(env);
    X87Case save = env;
    save.what = "fnsave";
    save.code = mem_op(0xDD, 6);
    save.mem = std::vector<uint8_t>(108, 0xEE);
    save.mem_mask.resize(108, 0);
    // The four live registers follow the 28-byte environment in stack order and are compared to
    // the last bit. fnsave leaves the unit reinitialised with empty registers, so their values can
    // be checked only in memory.
    for (size_t k = 0; k < 10 * st.size(); k++) save.mem_mask[28 + k] = 0xFF;
    cases.push_back(save);

    // fldenv / frstor: TOP 5 and condition bits from the image; frstor's
    // registers are tagged valid from ST(0) to ST(2).
    std::vector<uint8_t> image(108, 0);
    uint16_t cw = 0x0B7F, sw = 0x5 << 11 | C3 | C0, tag = 0xFFFF;
    // ST(0) to ST(2) are physical registers 5, 6 and 7 when TOP is 5. Clearing their two-bit
    // fields turns 0xFFFF into 0x03FF, and zero means valid.
    for (int k = 0; k < 3; k++) tag &= (uint16_t) ~(3 << 2 * ((5 + k) & 7));
    memcpy(&image[0], &cw, 2);
    memcpy(&image[4], &sw, 2);
    memcpy(&image[8], &tag, 2);
    // The registers are 1.5, -64 and a value with exponent field zero that is far too small for a
    // double and rounds to zero.
    const std::vector<uint8_t> r0 = m80(0xC000000000000000ull, 0x3FFF), r1 = m80(0x8000000000000000ull, 0xC005),
                               r2 = m80(0xA000000000000000ull, 0x0000);
    std::copy(r0.begin(), r0.end(), image.begin() + 28);
    std::copy(r1.begin(), r1.end(), image.begin() + 38);
    std::copy(r2.begin(), r2.end(), image.begin() + 48);
    // fldenv's image tags every register empty: their contents stay those
    // of the run before.
    X87Case ld{"fldenv", mem_op(0xD9, 4), {}, std::vector<uint8_t>(image.begin(), image.begin() + 28)};
    ld.mem[8] = ld.mem[9] = 0xFF;
    ld.regs = CONVERT;
    cases.push_back(ld);
    ld = {"frstor", mem_op(0xDD, 4), {}, image};
    ld.regs = CONVERT;
    cases.push_back(ld);
    oracle(cases);
}

// ---- a gcc-compiled program --------------------------------------------------------

TEST(FpuProgram, GccFloatingPointCodeHasNoUnsupportedX87Instruction) {
    std::string base = binary_path("fixtures/fpu_gcc");
    std::string exe = read_text(base + ".exe");
    ASSERT_FALSE(exe.empty());
    LeImage image = {};
    le_load(&image, (const uint8_t *)exe.data(), exe.size(), 0);
    Analysis an = {};
    an_init_le(&an, &image);
    an_run(&an, nullptr, 0, nullptr, 0);
    Prog prog = {};
    prog_init(&prog, &an, nullptr, 0, 0, "f_");
    prog_solve(&prog, 1);
    uint32_t x87 = 0, total = 0;
    std::string unsupported;
    for (size_t i = 0; i < prog.function_count; i++) {
        std::istringstream text(prog_generate(&prog, prog.function_list[i], &total));
        std::string line;
        while (std::getline(text, line)) {
            // Only reasons that begin with fpu count, so an unsupported instruction of another
            // kind does not fail this test.
            if (line.find("rt_unimpl(") != std::string::npos && line.find("(fpu") != std::string::npos)
                unsupported += line + "\n";
            // Count the x87 statements the translation wrote.
            if (line.find("ST(") != std::string::npos || line.find("FPUSH(") != std::string::npos) x87++;
        }
    }
    arena_reset();
    EXPECT_EQ(unsupported, "");
    // Without this check the test would also pass if the analysis found no functions, because the
    // list of unsupported lines would be empty too. The count is of lines, not of single register
    // uses.
    EXPECT_GT(x87, 50u);
}
