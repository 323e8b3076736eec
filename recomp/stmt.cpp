// Arithmetic, flag, segment-load, special and port-string statements.
#include <string.h>

#include "recomp/stmt.h"

// Builds the C statements for arithmetic, shifts, bit tests, segment loads and port strings. The
// arithmetic builders open a block, read the operands into locals, compute _r, add only the flag
// updates their mask asks for, store through wr and close the block. The locals let the flag
// formulas see the operands as they were before the store. The pieces collect in a StmtParts,
// which parts_emit joins into a single emit; exceeding its capacity ends the process, so a longer
// statement may need a larger STMT_MAX_PARTS.
void parts_add(StmtParts *p, const char *text) {
    if (p->count == STMT_MAX_PARTS) rc_fatal("too many parts in one generated statement");
    p->part[p->count++] = text;
}

void parts_emit(GenCtx *ctx, const StmtParts *p) { emit(ctx, ajoin(p->part, p->count, " ")); }

// The value text is pasted once per flag, so it should be a plain name like _r and not an
// expression with side effects. With 8 bits, 0x80 sets cpu.sf through a shift by 7.
void szp(StmtParts *p, const char *value, int bits, uint32_t flags) {
    if (flags & F_ZF) parts_add(p, af("cpu.zf = %s == 0;", value));
    if (flags & F_SF) parts_add(p, af("cpu.sf = (%s >> %d) & 1;", value, bits - 1));
    if (flags & F_PF) parts_add(p, af("cpu.pf = PARITY(%s);", value));
}

static int dest_size(const Insn *insn) { return (int)insn->ops[0].size; }

// With write 0 only the flags are computed and the destination is left alone. A name other than
// add, adc, sub, sbb, and, or is treated as exclusive or.
void arith(GenCtx *ctx, const Insn *insn, uint32_t flags, const char *name, int write) {
    int size = dest_size(insn), bits = 8 * size;
    const char *T = ctype(size, 0);
    const InsnOperand *d = &insn->ops[0], *s = &insn->ops[1];
    StmtParts p = {};
    // The second operand is read at the size of the first, so a sign-extended immediate is cut to
    // match it.
    parts_add(&p, af("{ %s _a = %s, _b = %s;", T, rd(ctx, d, insn, 0), rd(ctx, s, insn, size)));
    int add = !strcmp(name, "add"), adc = !strcmp(name, "adc"), sub = !strcmp(name, "sub"),
        sbb = !strcmp(name, "sbb");
    int logic = !(add || adc || sub || sbb);
    // C widens small types to int, so the cast is what makes the result wrap: 0xF0 + 0x20 = 0x110
    // becomes 0x10, and _r < _a then reveals the carry.
    if (add) parts_add(&p, af("%s _r = (%s)(_a + _b);", T, T));
    else if (adc) parts_add(&p, af("uint64_t _t = (uint64_t)_a + _b + cpu.cf; %s _r = (%s)_t;", T, T));
    else if (sub) parts_add(&p, af("%s _r = (%s)(_a - _b);", T, T));
    else if (sbb) parts_add(&p, af("uint32_t _c = cpu.cf; %s _r = (%s)(_a - _b - _c);", T, T));
    else {
        const char *o = !strcmp(name, "and") ? "&" : !strcmp(name, "or") ? "|" : "^";
        parts_add(&p, af("%s _r = _a %s _b;", T, o));
    }
    // With a carry coming in, comparing _r with _a is not enough: 0xFF + 0xFF + 1 leaves _r equal
    // to _a, so adc takes bit 8 of the wide sum 0x1FF. sbb widens _b for a similar reason, as
    // 0xffffffff + 1 would wrap to 0.
    if (flags & F_CF) {
        if (add) parts_add(&p, "cpu.cf = _r < _a;");
        else if (adc) parts_add(&p, af("cpu.cf = (_t >> %d) & 1;", bits));
        else if (sub) parts_add(&p, "cpu.cf = _a < _b;");
        else if (sbb) parts_add(&p, "cpu.cf = (uint64_t)_a < (uint64_t)_b + _c;");
        else parts_add(&p, "cpu.cf = 0;");
    }
    // An addition overflows when the result's sign differs from both operands: 0x7F + 0x01 = 0x80
    // gives 0xFF & 0x81, whose top bit is set. A subtraction needs operands of unlike sign and a
    // result whose sign differs from _a.
    if (flags & F_OF) {
        if (logic) parts_add(&p, "cpu.of = 0;");
        else if (add || adc) parts_add(&p, af("cpu.of = (((_a ^ _r) & (_b ^ _r)) >> %d) & 1;", bits - 1));
        else parts_add(&p, af("cpu.of = (((_a ^ _b) & (_a ^ _r)) >> %d) & 1;", bits - 1));
    }
    // Bit 4 of _a ^ _b ^ _r is the carry into that bit: 0x0F + 0x01 = 0x10 gives 0x1E, where it is
    // set.
    if (flags & F_AF) parts_add(&p, logic ? "cpu.af = 0;" : "cpu.af = ((_a ^ _b ^ _r) >> 4) & 1;");
    szp(&p, "_r", bits, flags);
    if (write) parts_add(&p, wr(ctx, d, insn, "_r", 0));
    parts_add(&p, "}");
    parts_emit(ctx, &p);
}

static uint32_t sign_bit(int bits) { return 1u << (bits - 1); }

// Emits no carry update even if the mask asks for one, because INC and DEC leave CF unchanged.
void incdec(GenCtx *ctx, const Insn *insn, uint32_t flags, char op) {
    int size = dest_size(insn), bits = 8 * size;
    const char *T = ctype(size, 0);
    const InsnOperand *d = &insn->ops[0];
    StmtParts p = {};
    parts_add(&p, af("{ %s _a = %s; %s _r = (%s)(_a %c 1);", T, rd(ctx, d, insn, 0), T, T, op));
    // An increment overflows when it arrives at the sign bit (0x7F to 0x80), a decrement when it
    // starts there (0x80 to 0x7F). Hence one tests _r and the other _a.
    if (flags & F_OF) parts_add(&p, af(op == '+' ? "cpu.of = _r == 0x%xu;" : "cpu.of = _a == 0x%xu;", sign_bit(bits)));
    if (flags & F_AF) parts_add(&p, "cpu.af = ((_a ^ 1 ^ _r) >> 4) & 1;");
    szp(&p, "_r", bits, flags);
    parts_add(&p, af("%s }", wr(ctx, d, insn, "_r", 0)));
    parts_emit(ctx, &p);
}

// Stands in as the count for shifts and rotates written with a single operand, which move by one.
static const InsnOperand ONE = {OP_IMM, 1, nullptr, 1, nullptr, nullptr, nullptr, 0, 0};

static const InsnOperand *count_op(const Insn *insn) { return insn->op_count >= 2 ? &insn->ops[1] : &ONE; }

void shift(GenCtx *ctx, const Insn *insn, uint32_t flags, uint32_t live, const char *name) {
    int size = dest_size(insn), bits = 8 * size;
    const char *T = ctype(size, 0);
    const InsnOperand *d = &insn->ops[0], *c = count_op(insn);
    StmtParts p = {};
    const char *count;
    int reg_count = c->kind != OP_IMM;
    if (!reg_count) {
        uint32_t n = (uint32_t)c->imm & 31;
        // A count that masks to zero changes neither the destination nor the flags, so nothing is
        // emitted; 32 & 31 is such a case.
        if (!n) return;
        count = af("%u", n);
        parts_add(&p, "{");
    } else {
        parts_add(&p, af("{ uint32_t _c = %s & 31; if (_c) {", rd(ctx, c, insn, 0)));
        count = "_c";
        // The count is known only at run time, and zero must keep the old flags, so the whole body
        // sits under if (_c). The mask is then taken from live instead of flags.
        flags = live & F_ALL;
    }
    parts_add(&p, af("%s _a = %s; %s _r;", T, rd(ctx, d, insn, 0), T));
    const char *cf = nullptr, *of = nullptr;
    if (!strcmp(name, "shl")) {
        // The 64-bit product keeps the bit that leaves the operand: 0x81 << 1 = 0x102, so _r is
        // 0x02 and the carry is bit 8, which is 1.
        parts_add(&p, af("uint64_t _t = (uint64_t)_a << %s; _r = (%s)_t;", count, T));
        cf = af("cpu.cf = (_t >> %d) & 1;", bits);
        of = af("cpu.of = ((_r >> %d) & 1) ^ ((_t >> %d) & 1);", bits - 1, bits);
    } else if (!strcmp(name, "shr")) {
        parts_add(&p, af("_r = (%s)((uint32_t)_a >> %s);", T, count));
        // Subtracting 1 is valid because a zero count never gets here.
        cf = af("cpu.cf = ((uint32_t)_a >> (%s - 1)) & 1;", count);
        of = af("cpu.of = (_a >> %d) & 1;", bits - 1);
    } else if (!strcmp(name, "sar")) {
        // Sign extension to 32 bits lets counts beyond the operand width fill with the sign: byte
        // 0x80 shifted by 9 gives 0xFF.
        parts_add(&p, af("int32_t _s = (%s)_a; _r = (%s)(_s >> %s);", ctype(size, 1), T, count));
        cf = af("cpu.cf = (_s >> (%s - 1)) & 1;", count);
        of = "cpu.of = 0;";
    } else if (!strcmp(name, "rol")) {
        // A byte rotated by 9 moves by 1. If _k is 0, as for a byte rotated by 8, the second
        // modulo also gives 0, both halves equal _a, and the value is unchanged while the carry is
        // still set from it.
        parts_add(&p, af("uint32_t _k = %s %% %d;", count, bits));
        parts_add(&p, af("_r = (%s)((_a << _k) | ((uint32_t)_a >> ((%d - _k) %% %d)));", T, bits, bits));
        cf = "cpu.cf = _r & 1;";
        of = af("cpu.of = ((_r >> %d) ^ _r) & 1;", bits - 1);
    } else {
        parts_add(&p, af("uint32_t _k = %s %% %d;", count, bits));
        parts_add(&p, af("_r = (%s)(((uint32_t)_a >> _k) | (_a << ((%d - _k) %% %d)));", T, bits, bits));
        cf = af("cpu.cf = (_r >> %d) & 1;", bits - 1);
        of = af("cpu.of = ((_r >> %d) ^ (_r >> %d)) & 1;", bits - 1, bits - 2);
    }
    if (flags & F_CF) parts_add(&p, cf);
    if (flags & F_OF) parts_add(&p, of);
    // Matches shl, shr and sar; rotates leave SF, ZF, PF and AF as they were.
    if (name[0] == 's') {
        szp(&p, "_r", bits, flags);
        if (flags & F_AF) parts_add(&p, "cpu.af = 0;");
    }
    parts_add(&p, wr(ctx, d, insn, "_r", 0));
    parts_add(&p, reg_count ? "}}" : "}");
    parts_emit(ctx, &p);
}

// The work is left to a helper of the same name that gets the value, the count and the width in
// bits. No flag text is added here.
void rc(GenCtx *ctx, const Insn *insn, const char *name) {
    int size = dest_size(insn);
    const InsnOperand *d = &insn->ops[0], *c = count_op(insn);
    const char *v = af("(%s)%s(%s, %s, %d)", ctype(size, 0), name, rd(ctx, d, insn, 0), rd(ctx, c, insn, 0),
                       8 * size);
    emit(ctx, wr(ctx, d, insn, v, 0));
}

void shxd(GenCtx *ctx, const Insn *insn, uint32_t flags, uint32_t live, int left) {
    int size = dest_size(insn), bits = 8 * size;
    const char *T = ctype(size, 0);
    const InsnOperand *d = &insn->ops[0], *s = &insn->ops[1], *c = &insn->ops[2];
    const char *count = af("(%s & 31)", rd(ctx, c, insn, 0));
    // As in shift, a run-time count may be zero and skip the body, so the live flags decide what
    // is updated.
    if (c->kind != OP_IMM) flags = live & F_ALL;
    StmtParts p = {};
    parts_add(&p, af("{ uint32_t _c = %s; if (_c) { %s _a = %s, _b = %s; %s _r;", count, T, rd(ctx, d, insn, 0),
                     rd(ctx, s, insn, size), T));
    const char *cf;
    // The 32-bit form fills all of _t, so bits shifted out on the left are lost and the carry is
    // taken from _a: count 4 reads bit 28. The 16-bit form has room above, and the last bit out
    // lands in bit 32 of _t.
    if (bits == 32 && left) {
        parts_add(&p, "uint64_t _t = ((uint64_t)_a << 32 | _b) << _c; _r = (uint32_t)(_t >> 32);");
        cf = "cpu.cf = (_a >> (32 - _c)) & 1;";
    } else if (bits == 32) {
        parts_add(&p, "uint64_t _t = ((uint64_t)_b << 32 | _a) >> _c; _r = (uint32_t)_t;");
        cf = "cpu.cf = (_a >> (_c - 1)) & 1;";
    } else if (left) {
        parts_add(&p, "uint64_t _t = (((uint64_t)_a << 16 | _b) << _c); _r = (uint16_t)(_t >> 16);");
        cf = "cpu.cf = (_t >> 32) & 1;";
    } else {
        parts_add(&p, "uint64_t _t = (((uint64_t)_b << 16 | _a) >> _c); _r = (uint16_t)_t;");
        cf = "cpu.cf = (((uint64_t)_b << 16 | _a) >> (_c - 1)) & 1;";
    }
    if (flags & F_CF) parts_add(&p, cf);
    if (flags & F_OF) parts_add(&p, af("cpu.of = ((_r ^ _a) >> %d) & 1;", bits - 1));
    szp(&p, "_r", bits, flags);
    parts_add(&p, wr(ctx, d, insn, "_r", 0));
    parts_add(&p, "}}");
    parts_emit(ctx, &p);
}

void bt(GenCtx *ctx, const Insn *insn, const char *name) {
    int size = dest_size(insn), bits = 8 * size;
    const char *T = ctype(size, 0);
    const InsnOperand *d = &insn->ops[0], *k = &insn->ops[1];
    StmtParts p = {};
    const char *store;
    // With a register index into memory, the bit offset is signed and may lie outside the operand.
    // For 32 bits, offset 35 moves the address 4 bytes up and tests bit 3; offset -1 moves it 4
    // bytes down and tests bit 31. Otherwise the index is just masked to the width.
    if (d->kind == OP_MEM && k->kind == OP_REG) {
        int e = size == 1 ? 3 : size == 2 ? 4 : size == 4 ? 5 : 6;
        const char *R = read_macro(size);
        parts_add(&p, af("{ int32_t _o = (%s)%s; uint32_t _p = %s + (uint32_t)((_o >> %d) * %d); uint32_t _k = "
                         "(uint32_t)_o & %d; %s _v = %s(_p);",
                         ctype(size, 1), rd(ctx, k, insn, 0), ea(ctx, d, insn, 0), e, size, bits - 1, T, R));
        // Writes back through _p, because the address in the operand itself lacks the bit offset's
        // movement.
        store = af("%s(_p, _v);", write_macro(size));
    } else {
        parts_add(&p, af("{ uint32_t _k = %s & %d; %s _v = %s;", rd(ctx, k, insn, 0), bits - 1, T,
                         rd(ctx, d, insn, 0)));
        store = wr(ctx, d, insn, "_v", 0);
    }
    // The carry is taken before _v is changed, so it holds the old bit. Any name other than bts,
    // btr and btc stops here without a store.
    parts_add(&p, "cpu.cf = (_v >> _k) & 1;");
    if (!strcmp(name, "bts")) parts_add(&p, af("_v |= (%s)(1u << _k); %s", T, store));
    else if (!strcmp(name, "btr")) parts_add(&p, af("_v &= (%s)~(1u << _k); %s", T, store));
    else if (!strcmp(name, "btc")) parts_add(&p, af("_v ^= (%s)(1u << _k); %s", T, store));
    parts_add(&p, "}");
    parts_emit(ctx, &p);
}

// ---- segment loads, special instructions, port strings ----------------------

void lseg(GenCtx *ctx, const Insn *insn, const char *seg) {
    // The address is computed once into _p, so loading a register that is also part of it does not
    // disturb the reads. The selector follows the offset: for a 4-byte destination it lies at _p +
    // 4.
    const char *addr = ea(ctx, &insn->ops[1], insn, 0);
    int n = dest_size(insn);
    const char *T = ctype(n, 0);
    emit(ctx, af("{ uint32_t _p = %s; %s _o = %s(_p); %s(%s, RW(_p + %d)); %s = _o; }", addr, T, read_macro(n),
                 ctx->load_seg, seg, n, reg(insn->ops[0].reg)));
}

void special(GenCtx *ctx, const Insn *insn, const InsnOperand *dest, const char *arg) {
    const char *call = af("rt_special(0x%xu, \"%s\", %s)", insn->addr, insn->mnemonic, arg);
    // A result is cast to the size of dest before the store; with a null dest the call stands
    // alone as a statement.
    if (dest) emit(ctx, wr(ctx, dest, insn, af("(%s)%s", ctype((int)dest->size, 0), call), 0));
    else emit(ctx, af("%s;", call));
}

// Driver code steps SI, DI and CX, which wrap in 16 bits as the rm_ string
// helpers do; game code steps the 32-bit registers.
void strio(GenCtx *ctx, const Insn *insn, int out, int size) {
    const char *step = af("STR_STEP(%d)", size);
    int rm = ctx->prog->rm;
    const char *si = rm ? "SI" : "ESI", *di = rm ? "DI" : "EDI", *cx = rm ? "CX" : "ECX";
    const char *s;
    if (out) {
        const char *R = size == 1 || size == 2 || size == 4 || size == 8 ? read_macro(size) : nullptr;
        if (!R) rc_fatal("operand size %d has no memory read", size);
        // The source segment can be overridden and comes from src_base, while the input form below
        // stores through ES in every case.
        s = af("rt_out%d(DX, %s(%s + %s)); %s += %s;", 8 * size, R, si, src_base(ctx, insn), si, step);
    } else {
        const char *W = size == 1 || size == 2 || size == 4 || size == 8 ? write_macro(size) : nullptr;
        if (!W) rc_fatal("operand size %d has no memory write", size);
        s = af("%s(%s + cpu.sbase[SEG_ES], rt_in%d(DX)); %s += %s;", W, di, 8 * size, di, step);
    }
    // The counter is tested before each transfer, so a repeat count of zero moves nothing.
    if (insn->rep) s = af("while (%s) { %s %s--; }", cx, s, cx);
    emit(ctx, s);
}

const char *stack_reg(const GenCtx *ctx) { return ctx->prog->rm ? "SP" : "ESP"; }
// The width is given in bits, not bytes, and is appended to the stem that the context supplies.
const char *push_macro(const GenCtx *ctx, int bits) { return af("%s%d", ctx->push_stem, bits); }
const char *pop_macro(const GenCtx *ctx, int bits) { return af("%s%d", ctx->pop_stem, bits); }
