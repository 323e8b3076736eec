// Translators of arithmetic, logic, shifts, multiply, divide and bit scans.
// The two-operand ALU forms are rows of one table over the shared workers.
#include <string.h>

#include "recomp/stmt.h"
#include "recomp/xlat.h"

// Turns a decoded arithmetic instruction into C statements that act on the emulated registers and
// flags. A translator takes the text of its inputs from rd and of its store from wr, wraps both in
// a block with locals, and passes the result to emit, directly or through StmtParts. Where a
// translator uses the needed mask, it selects which flag updates are written. The locals hold the
// old inputs, so that a store cannot disturb a value still to be read. The simple two-operand
// forms are looked up in a table and mostly end in arith.
struct AluRow {
    const char *mnemonic;
    const char *op;  // the arithmetic worker's operation
    int write;       // 0: flags only (cmp, test)
    int fast;        // a register destination without needed flags is a plain assignment
};

// cmp and test borrow the operation of sub and and with write 0, so they set flags and store
// nothing. adc and sbb are not fast, because the plain assignment in i_alu has no place for the
// carry.
static const AluRow ALU[] = {
    {"add", "add", 1, 1}, {"sub", "sub", 1, 1}, {"adc", "adc", 1, 0}, {"sbb", "sbb", 1, 0},
    {"cmp", "sub", 0, 0}, {"and", "and", 1, 0}, {"or", "or", 1, 0},   {"xor", "xor", 1, 0},
    {"test", "and", 0, 0},
};

static const char *type0(const Insn *insn) { return ctype((int)insn->ops[0].size, 0); }
static int bits0(const Insn *insn) { return 8 * (int)insn->ops[0].size; }

// The size is compared along with the name, so a match means both operands are the same bits.
static int same_register(const Insn *insn) {
    const InsnOperand *a = &insn->ops[0], *b = &insn->ops[1];
    return a->kind == OP_REG && b->kind == OP_REG && !strcmp(a->reg, b->reg) && a->size == b->size;
}

// The general case goes to arith; the shortcuts before it exist to give shorter text.
void i_alu(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) {
    const AluRow *row = nullptr;
    for (const AluRow &r : ALU)
        if (!strcmp(r.mnemonic, insn->mnemonic)) row = &r;
    if (!row) rc_fatal("no ALU row for %s", insn->mnemonic);
    const InsnOperand *d = &insn->ops[0];
    // A compare whose flags nobody needs leaves no statement at all.
    if (!row->write && !needed) return;
    // Only add and sub have fast set, so the first letter of op is enough to choose between + and
    // -. The cast cuts the sum back to the operand width, since C would compute 8-bit and 16-bit
    // operands as int.
    if (row->fast && !needed && d->kind == OP_REG) {
        const char *r = reg(d->reg);
        emit(ctx, af("%s = (%s)(%s %c %s);", r, type0(insn), r, row->op[0] == 'a' ? '+' : '-',
                     rd(ctx, &insn->ops[1], insn, (int)d->size)));
        return;
    }
    // A register xored with itself is zero whatever it held, so it is not read and its flags are
    // constants. ZF is 1, and PF is 1 because a zero byte has even parity. T must stay in the
    // order of F.
    if (!strcmp(row->mnemonic, "xor") && same_register(insn)) {
        static const uint32_t F[] = {F_CF, F_OF, F_AF, F_ZF, F_SF, F_PF};
        static const char *const T[] = {"cpu.cf = 0;", "cpu.of = 0;", "cpu.af = 0;",
                                        "cpu.zf = 1;", "cpu.sf = 0;", "cpu.pf = 1;"};
        StmtParts p = {};
        parts_add(&p, wr(ctx, d, insn, "0", 0));
        for (int i = 0; i < 6; i++)
            if (needed & F[i]) parts_add(&p, T[i]);
        parts_emit(ctx, &p);
        return;
    }
    arith(ctx, insn, needed, row->op, row->write);
}

void i_inc(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) { incdec(ctx, insn, needed, '+'); }
void i_dec(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) { incdec(ctx, insn, needed, '-'); }

// The first part opens a block and the last part closes it. Flags come from the copies _a and _r,
// so storing the result last does not affect them.
void i_neg(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) {
    const char *T = type0(insn);
    int bits = bits0(insn);
    StmtParts p = {};
    parts_add(&p, af("{ %s _a = %s; %s _r = (%s)(0 - _a);", T, rd(ctx, &insn->ops[0], insn, 0), T, T));
    if (needed & F_CF) parts_add(&p, "cpu.cf = _a != 0;");
    // Negation overflows just for the most negative value: with 8 bits the constant is 1 << 7 =
    // 0x80, and 0 - 0x80 is 0x80 again.
    if (needed & F_OF) parts_add(&p, af("cpu.of = _a == 0x%xu;", 1u << (bits - 1)));
    if (needed & F_AF) parts_add(&p, "cpu.af = ((_a ^ _r) >> 4) & 1;");
    szp(&p, "_r", bits, needed);
    parts_add(&p, af("%s }", wr(ctx, &insn->ops[0], insn, "_r", 0)));
    parts_emit(ctx, &p);
}

// No flags are written, as the CPU leaves them alone. The cast is needed because ~ works on int:
// ~0x0F is 0xFFFFFFF0, and a byte operand must keep 0xF0.
void i_not(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, wr(ctx, &insn->ops[0], insn, af("(%s)~%s", type0(insn), rd(ctx, &insn->ops[0], insn, 0)), 0));
}

// sal is a second name for shl, so the worker needs to know one of them.
void i_shl(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live) {
    const char *m = insn->mnemonic;
    shift(ctx, insn, needed, live, !strcmp(m, "sal") ? "shl" : m);
}

void i_rc(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    rc(ctx, insn, !strcmp(insn->mnemonic, "rcl") ? "RCL" : "RCR");
}

void i_shxd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live) {
    shxd(ctx, insn, needed, live, !strcmp(insn->mnemonic, "shld"));
}

void i_bt(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) { bt(ctx, insn, insn->mnemonic); }

// Indexed by operand size in bytes; the null entries are sizes without an accumulator, so callers
// check the size first.
static const char *const ACC[] = {nullptr, "AL", "AX", nullptr, "EAX"};

// The sign, zero and parity of the low half of a product, on a line of its own.
static void product_szp(GenCtx *ctx, const char *value, int bits, uint32_t needed) {
    if (!(needed & (F_PF | F_ZF | F_SF))) return;
    StmtParts p = {};
    szp(&p, value, bits, needed);
    parts_emit(ctx, &p);
}

// The whole product goes to _t before the accumulator or the high half is written, so an operand
// such as DX is read in time. CF and OF tell whether the high half is in use: AL = 0x20 times 0x10
// is 0x200, so AH becomes 2 and both flags are 1.
void i_mul(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) {
    int size = (int)insn->ops[0].size;
    const char *s = rd(ctx, &insn->ops[0], insn, 0);
    if (size == 1)
        emit(ctx, af("{ uint16_t _t = (uint16_t)(AL * %s); AX = _t; cpu.cf = cpu.of = (_t >> 8) != 0; }", s));
    else if (size == 2)
        emit(ctx, af("{ uint32_t _t = (uint32_t)AX * %s; AX = (uint16_t)_t; DX = (uint16_t)(_t >> 16); "
                     "cpu.cf = cpu.of = (_t >> 16) != 0; }",
                     s));
    else
        emit(ctx, af("{ uint64_t _t = (uint64_t)EAX * %s; EAX = (uint32_t)_t; EDX = (uint32_t)(_t >> 32); "
                     "cpu.cf = cpu.of = EDX != 0; }",
                     s));
    if (needed & (F_PF | F_ZF | F_SF)) {
        // Sizes other than 1 and 2 take the 32-bit branch above, so this check keeps the index
        // into ACC valid.
        if (size != 1 && size != 2 && size != 4) rc_fatal("mul of size %d", size);
        product_szp(ctx, ACC[size], 8 * size, needed);
    }
}

// One operand means a double-width product in the accumulator pair; two or three mean a product
// cut to the destination size. In both, CF and OF are set when sign-extending the low half does
// not give _t back: 0x40 times 2 in 8 bits is 128, but (int8_t)128 is -128.
void i_imul(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) {
    const InsnOperand *d = &insn->ops[0];
    if (insn->op_count == 1) {
        const char *s = rd(ctx, d, insn, 0);
        if (d->size == 2)
            emit(ctx, af("{ int32_t _t = (int32_t)(int16_t)AX * (int16_t)%s; AX = (uint16_t)_t; "
                         "DX = (uint16_t)(_t >> 16); cpu.cf = cpu.of = _t != (int16_t)_t; }",
                         s));
        else if (d->size == 1)
            emit(ctx, af("{ int16_t _t = (int16_t)((int8_t)AL * (int8_t)%s); AX = (uint16_t)_t; "
                         "cpu.cf = cpu.of = _t != (int8_t)_t; }",
                         s));
        else
            emit(ctx, af("{ int64_t _t = (int64_t)(int32_t)EAX * (int32_t)%s; EAX = (uint32_t)_t; "
                         "EDX = (uint32_t)((uint64_t)_t >> 32); cpu.cf = cpu.of = _t != (int32_t)_t; }",
                         s));
        return;
    }
    int size = (int)d->size;
    // With two operands the destination is also the first factor; with three the factors are the
    // second and third operands.
    const InsnOperand *a = insn->op_count == 2 ? d : &insn->ops[1];
    const InsnOperand *b = insn->op_count == 2 ? &insn->ops[1] : &insn->ops[2];
    const char *S = ctype(size, 1);
    emit(ctx, af("{ int64_t _t = (int64_t)(%s)%s * (%s)%s; %s cpu.cf = cpu.of = _t != (%s)_t; }", S,
                 rd(ctx, a, insn, 0), S, rd(ctx, b, insn, size), wr(ctx, d, insn, af("(%s)_t", ctype(size, 0)), 0),
                 S));
    // The product is read back from the destination, which by now holds the truncated result.
    product_szp(ctx, rd(ctx, d, insn, 0), 8 * size, needed);
}

// The divisor and the dividend are copied first, because the quotient overwrites half of the
// dividend. The zero test comes first in the condition so that the host never divides by zero. AX
// = 0x0107 by 2 gives AL = 0x83 and AH = 1; AX = 0x0200 by 1 gives a quotient above 0xFF and calls
// rt_div0 with the instruction's address.
void i_div(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *s = rd(ctx, &insn->ops[0], insn, 0);
    uint32_t site = insn->addr;
    switch (insn->ops[0].size) {
    case 1:
        emit(ctx, af("{ uint8_t _d = %s; uint16_t _n = AX; if (!_d || _n / _d > 0xFF) rt_div0(0x%xu); "
                     "else { AL = (uint8_t)(_n / _d); AH = (uint8_t)(_n %% _d); } }",
                     s, site));
        break;
    case 2:
        emit(ctx, af("{ uint16_t _d = %s; uint32_t _n = ((uint32_t)DX << 16) | AX; if (!_d || _n / _d > 0xFFFF) "
                     "rt_div0(0x%xu); else { AX = (uint16_t)(_n / _d); DX = (uint16_t)(_n %% _d); } }",
                     s, site));
        break;
    default:
        emit(ctx, af("{ uint32_t _d = %s; uint64_t _n = ((uint64_t)EDX << 32) | EAX; if (!_d || _n / _d > "
                     "0xFFFFFFFFull) rt_div0(0x%xu); else { EAX = (uint32_t)(_n / _d); EDX = (uint32_t)(_n %% _d); } }",
                     s, site));
    }
}

// C division truncates toward zero like the CPU's, and the remainder takes the sign of the
// dividend: -7 by 2 gives AL = 0xFD (-3) and AH = 0xFF (-1). A quotient that changes when narrowed
// did not fit and counts as a divide error.
void i_idiv(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *s = rd(ctx, &insn->ops[0], insn, 0);
    uint32_t site = insn->addr;
    switch (insn->ops[0].size) {
    case 1:
        emit(ctx, af("{ int8_t _d = (int8_t)%s; int16_t _n = (int16_t)AX; if (!_d) rt_div0(0x%xu); else { "
                     "int32_t _q = _n / _d; if (_q != (int8_t)_q) rt_div0(0x%xu); else { AL = (uint8_t)_q; "
                     "AH = (uint8_t)(_n %% _d); } } }",
                     s, site, site));
        break;
    case 2:
        // The quotient is computed in 64 bits, because 0x80000000 divided by -1 does not fit in
        // int32_t.
        emit(ctx, af("{ int16_t _d = (int16_t)%s; int32_t _n = (int32_t)(((uint32_t)DX << 16) | AX); if (!_d) "
                     "rt_div0(0x%xu); else { int64_t _q = (int64_t)_n / _d; if (_q != (int16_t)_q) rt_div0(0x%xu); "
                     "else { AX = (uint16_t)_q; DX = (uint16_t)(_n %% _d); } } }",
                     s, site, site));
        break;
    default:
        // No wider type is used here, so the smallest dividend by -1 is caught before the
        // division, which would overflow on the host.
        emit(ctx, af("{ int32_t _d = (int32_t)%s; int64_t _n = (int64_t)(((uint64_t)EDX << 32) | EAX); if (!_d || "
                     "(_d == -1 && (uint64_t)_n == 0x8000000000000000ull)) rt_div0(0x%xu); else { int64_t _q = _n / "
                     "_d; if (_q != (int32_t)_q) rt_div0(0x%xu); else { EAX = (uint32_t)_q; EDX = (uint32_t)(_n %% "
                     "_d); } } }",
                     s, site, site));
    }
}

// A zero source sets ZF and leaves the destination alone; the test is also required because the
// builtins are undefined for zero. For bsr, 31 minus the leading zeros is the bit index: 0x10 has
// 27, giving 4.
void i_bsf(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *count = !strcmp(insn->mnemonic, "bsf") ? "(%s)__builtin_ctz(_v)" : "(%s)(31 - __builtin_clz(_v))";
    const char *store = wr(ctx, &insn->ops[0], insn, af(count, type0(insn)), 0);
    emit(ctx, af("{ uint32_t _v = %s; cpu.zf = _v == 0; if (_v) %s }", rd(ctx, &insn->ops[1], insn, 0), store));
}

void i_xadd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t) {
    const InsnOperand *a = &insn->ops[0], *b = &insn->ops[1];
    const char *T = type0(insn);
    int bits = bits0(insn);
    StmtParts p = {};
    parts_add(&p, af("{ %s _a = %s, _b = %s; %s _r = (%s)(_a + _b);", T, rd(ctx, a, insn, 0), rd(ctx, b, insn, 0), T,
                     T));
    // A wrapped sum is smaller than either addend: 0xF0 + 0x20 in 8 bits is 0x10, below 0xF0, so
    // CF is 1.
    if (needed & F_CF) parts_add(&p, "cpu.cf = _r < _a;");
    if (needed & F_OF) parts_add(&p, af("cpu.of = (((_a ^ _r) & (_b ^ _r)) >> %d) & 1;", bits - 1));
    if (needed & F_AF) parts_add(&p, "cpu.af = ((_a ^ _b ^ _r) >> 4) & 1;");
    szp(&p, "_r", bits, needed);
    // A register destination is written last so xadd of a register with
    // itself keeps the sum.
    if (a->kind == OP_MEM) {
        // Memory is written before the register, since its address may be built from that same
        // register.
        parts_add(&p, wr(ctx, a, insn, "_r", 0));
        parts_add(&p, af("%s }", wr(ctx, b, insn, "_a", 0)));
    } else {
        parts_add(&p, wr(ctx, b, insn, "_a", 0));
        parts_add(&p, af("%s }", wr(ctx, a, insn, "_r", 0)));
    }
    parts_emit(ctx, &p);
}

// FLAGS_SUB has to run first, because the choice below reads the ZF it leaves. The store text
// stands between if and else, so wr must return a single statement here.
void i_cmpxchg(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    int size = (int)insn->ops[0].size;
    if (size != 1 && size != 2 && size != 4) rc_fatal("cmpxchg of size %d", size);
    const char *acc = ACC[size];
    emit(ctx, af("{ %s _d = %s; FLAGS_SUB(%s, _d, %d); if (cpu.zf) %s else %s = _d; }", type0(insn),
                 rd(ctx, &insn->ops[0], insn, 0), acc, 8 * size,
                 wr(ctx, &insn->ops[0], insn, rd(ctx, &insn->ops[1], insn, 0), 0), acc));
}

static uint32_t ascii_base(const Insn *insn) { return insn->op_count ? (uint32_t)insn->ops[0].imm & 0xFF : 10; }

void i_aam(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    // The base is a constant of the instruction, so a zero divisor is settled now and no test is
    // emitted. With base 10, AL = 63 splits into AH = 6 and AL = 3.
    uint32_t base = ascii_base(insn);
    if (!base) {
        emit(ctx, af("rt_div0(0x%xu);", insn->addr));
        return;
    }
    emit(ctx, af("{ uint8_t _a = AL; AH = _a / %u; AL = _a %% %u; cpu.zf = AL == 0; cpu.sf = AL >> 7; "
                 "cpu.pf = PARITY(AL); }",
                 base, base));
}

// The reverse of i_aam: AH = 6 and AL = 3 with base 10 give 63, cut to 8 bits. AH is cleared after
// it has been used.
void i_aad(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("{ AL = (uint8_t)(AL + AH * %u); AH = 0; cpu.zf = AL == 0; cpu.sf = AL >> 7; cpu.pf = PARITY(AL); }",
                 ascii_base(insn)));
}
