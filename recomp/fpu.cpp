// x87 instructions, translated by encoding (opcode byte and ModRM) into one
// statement over the x87 helpers of cpu.h.
#include <stddef.h>
#include <string.h>

#include "recomp/codegen.h"

// Arithmetic by reg field; a trailing 'r' is the reversed operation.
static const char *const ARITH[8] = {"+", "*", "com", "comp", "-", "-r", "/", "/r"};

// DC and DE register forms: the result goes to ST(i).
static const char *const TO_STI[8] = {"ST(%d) + ST(0)", "ST(%d) * ST(0)", nullptr, nullptr,
                                      "ST(0) - ST(%d)", "ST(%d) - ST(0)", "ST(0) / ST(%d)", "ST(%d) / ST(0)"};

struct FpuRow {
    uint32_t modrm;
    const char *text;
};

// The one-statement D9 register forms from D0 up.
static const FpuRow D9_ROWS[] = {
    {0xD0, ""},
    {0xE0, "ST(0) = -ST(0);"},
    {0xE1, "ST(0) = F_(fabs)(ST(0));"},
    {0xE4, "FCOM(ST(0), 0.0L);"},
    {0xE5, "FXAM();"},
    {0xE8, "FPUSH(1.0L);"},
    {0xE9, "FPUSH(3.32192809488736234787031942948939018L);"},
    {0xEA, "FPUSH(1.44269504088896340735992468100189214L);"},
    {0xEB, "FPUSH(3.14159265358979323846264338327950288L);"},
    {0xEC, "FPUSH(0.301029995663981195213738894724493027L);"},
    {0xED, "FPUSH(0.693147180559945309417232121458176568L);"},
    {0xEE, "FPUSH(0.0L);"},
    // exp2(x) - 1 and log2(x + 1) would lose the digits of small x.
    {0xF0, "ST(0) = F2XM1(ST(0));"},
    {0xF1, "ST(1) = ST(1) * F_(log2)(ST(0)); FPOP();"},
    {0xF2, "ST(0) = F_(tan)(ST(0)); FPUSH(1.0L);"},
    {0xF3, "ST(1) = F_(atan2)(ST(1), ST(0)); FPOP();"},
    // ilogb has no answer for zero, infinity and NaN: the helper gives
    // fxtract's own results for those.
    {0xF4, "FXTRACT();"},
    {0xF5, "{ ST(0) = F_(remainder)(ST(0), ST(1)); cpu.fsw &= ~FSW_C2; }"},
    {0xF6, "cpu.ftop = (cpu.ftop - 1) & 7;"},
    {0xF7, "cpu.ftop = (cpu.ftop + 1) & 7;"},
    {0xF8, "FPREM();"},
    {0xF9, "ST(1) = ST(1) * FLOG2P1(ST(0)); FPOP();"},
    {0xFA, "ST(0) = F_(sqrt)(ST(0));"},
    {0xFB, "{ fpreg _t = ST(0); ST(0) = F_(sin)(_t); FPUSH(F_(cos)(_t)); }"},
    {0xFC, "ST(0) = FROUND(ST(0));"},
    {0xFD, "ST(0) = F_(ldexp)(ST(0), (int)F_(trunc)(ST(1)));"},
    {0xFE, "ST(0) = F_(sin)(ST(0));"},
    {0xFF, "ST(0) = F_(cos)(ST(0));"},
};

static const char *d9_row(uint32_t modrm) {
    for (const FpuRow &r : D9_ROWS)
        if (r.modrm == modrm) return r.text;
    return nullptr;
}

// "com", "comp", reversed or plain arithmetic of ST(0) with operand x.
static const char *arith(int r, const char *x) {
    const char *op = ARITH[r];
    if (!strcmp(op, "com")) return af("FCOM(ST(0), %s);", x);
    if (!strcmp(op, "comp")) return af("FCOM(ST(0), %s); FPOP();", x);
    if (op[1] == 'r') return af("ST(0) = %s %c ST(0);", x, op[0]);
    return af("ST(0) = ST(0) %s %s;", op, x);
}

static const char *mem_form(GenCtx *ctx, const Insn *insn, uint8_t n, int r) {
    const InsnOperand *m = nullptr;
    for (uint32_t k = 0; k < insn->op_count && !m; k++)
        if (insn->ops[k].kind == OP_MEM) m = &insn->ops[k];
    if (!m) {
        ctx->reason = "fpu: no memory operand";
        return nullptr;
    }
    // The helpers keep only the 32-bit environment layout; the 16-bit one
    // is shorter, so writing the long one would run past the guest's buffer.
    if (insn->opsize16 && (n == 0xD9 || n == 0xDD) && (r == 4 || r == 6)) {
        ctx->reason = "fpu: 16-bit environment";
        return nullptr;
    }
    const char *a = ea(ctx, m, insn, 0);
    switch (n) {
    case 0xD8: return arith(r, af("FLD32(%s)", a));
    case 0xDA: return arith(r, af("(fpreg)(int32_t)RD(%s)", a));
    case 0xDC: return arith(r, af("FLD64(%s)", a));
    case 0xDE: return arith(r, af("(fpreg)(int16_t)RW(%s)", a));
    case 0xD9:
        switch (r) {
        case 0: return af("FPUSH(FLD32(%s));", a);
        case 2: return af("FST32(%s, ST(0));", a);
        case 3: return af("FST32(%s, ST(0)); FPOP();", a);
        case 4: return af("FLDENV(%s);", a);
        case 5: return af("cpu.fcw = RW(%s);", a);
        case 6: return af("FNSTENV(%s);", a);
        case 7: return af("WW(%s, cpu.fcw);", a);
        }
        break;
    case 0xDB:
        switch (r) {
        case 0: return af("FPUSH((fpreg)(int32_t)RD(%s));", a);
        case 1: return af("WD(%s, (uint32_t)(int32_t)F_(trunc)(ST(0))); FPOP();", a);
        case 2: return af("WD(%s, (uint32_t)FIST32(ST(0)));", a);
        case 3: return af("WD(%s, (uint32_t)FIST32(ST(0))); FPOP();", a);
        case 5: return af("FPUSH(FLD80(%s));", a);
        case 7: return af("FST80(%s, ST(0)); FPOP();", a);
        }
        break;
    case 0xDD:
        switch (r) {
        case 0: return af("FPUSH(FLD64(%s));", a);
        case 1: return af("WQ(%s, (uint64_t)(int64_t)F_(trunc)(ST(0))); FPOP();", a);
        case 2: return af("FST64(%s, ST(0));", a);
        case 3: return af("FST64(%s, ST(0)); FPOP();", a);
        case 4: return af("FRSTOR(%s);", a);
        case 6: return af("FNSAVE(%s);", a);
        case 7: return af("WW(%s, FSTSW());", a);
        }
        break;
    case 0xDF:
        switch (r) {
        case 0: return af("FPUSH((fpreg)(int16_t)RW(%s));", a);
        case 1: return af("WW(%s, (uint16_t)(int16_t)F_(trunc)(ST(0))); FPOP();", a);
        case 2: return af("WW(%s, (uint16_t)FIST16(ST(0)));", a);
        case 3: return af("WW(%s, (uint16_t)FIST16(ST(0))); FPOP();", a);
        case 5: return af("FPUSH((fpreg)(int64_t)RQ(%s));", a);
        case 7: return af("WQ(%s, (uint64_t)FIST64(ST(0))); FPOP();", a);
        }
        break;
    }
    ctx->reason = af("fpu mem 0x%x/%d", n, r);
    return nullptr;
}

// The DC/DE shapes: compare with ST(i), or the operation into ST(i).
static const char *to_sti(int r, int i, const char *tail) {
    if (r == 2 || r == 3) return af("FCOM(ST(0), ST(%d));%s", i, r == 3 ? " FPOP();" : tail);
    return af("ST(%d) = %s;%s", i, af(TO_STI[r], i), tail);
}

// Null (without a reason) for a form that adds no line.
static const char *reg_form(GenCtx *ctx, uint8_t n, uint8_t modrm) {
    int r = (modrm >> 3) & 7, i = modrm & 7;
    switch (n) {
    case 0xD8: return arith(r, af("ST(%d)", i));
    case 0xD9:
        if (r == 0) return af("{ fpreg _t = ST(%d); FPUSH(_t); }", i);
        if (r == 1) return af("{ fpreg _t = ST(0); ST(0) = ST(%d); ST(%d) = _t; }", i, i);
        if (r == 3) return af("ST(%d) = ST(0); FPOP();", i);
        if (modrm >= 0xD0)
            if (const char *t = d9_row(modrm)) return t;
        break;
    case 0xDA:
        if (modrm == 0xE9) return "FCOM(ST(0), ST(1)); FPOP(); FPOP();";
        break;
    case 0xDB:
        if (modrm == 0xE0 || modrm == 0xE1 || modrm == 0xE4) return nullptr;  // feni, fdisi, fsetpm
        if (modrm == 0xE2) return "cpu.fsw &= 0x7F00;";
        if (modrm == 0xE3) return "FNINIT();";
        if (modrm >= 0xE8 && modrm <= 0xF7) return af("FCOMI(ST(0), ST(%d));", i);
        break;
    case 0xDC: return to_sti(r, i, "");
    case 0xDD:
        switch (r) {
        case 0: return nullptr;  // ffree: tags are not kept
        case 2: return af("ST(%d) = ST(0);", i);
        case 3: return af("ST(%d) = ST(0); FPOP();", i);
        case 4: return af("FCOM(ST(0), ST(%d));", i);
        case 5: return af("FCOM(ST(0), ST(%d)); FPOP();", i);
        }
        break;
    case 0xDE:
        if (modrm == 0xD9) return "FCOM(ST(0), ST(1)); FPOP(); FPOP();";
        return to_sti(r, i, " FPOP();");
    case 0xDF:
        if (modrm == 0xE0) return "AX = FSTSW();";
        if (modrm >= 0xE8 && modrm <= 0xF7) return af("FCOMI(ST(0), ST(%d)); FPOP();", i);
        break;
    }
    ctx->reason = af("fpu reg 0x%x 0x%x", n, modrm);
    return nullptr;
}

void fpu(GenCtx *ctx, const Insn *insn, uint8_t op, uint8_t modrm) {
    const char *text = modrm < 0xC0 ? mem_form(ctx, insn, op, (modrm >> 3) & 7) : reg_form(ctx, op, modrm);
    if (text) emit(ctx, text);
}
