// Translators of data movement and the stack.
#include <string.h>

#include "recomp/stmt.h"
#include "recomp/xlat.h"

// Writes C statements that copy values between registers, memory and the stack. Ordinary operands
// go through rd and wr, while segment, control and debug registers are split off first because
// they need a runtime call or a load macro. Stack translators get their push, pop and stack
// register names from helpers that look at the context, so one translator serves both kinds of
// code. The order of reads, stack movement and stores inside a statement matters wherever an
// operand depends on the stack pointer.
static int is_system_reg(const InsnOperand *op) {
    return op->kind == OP_REG && (!strncmp(op->reg, "cr", 2) || !strncmp(op->reg, "dr", 2));
}

static const char *type0(const Insn *insn) { return ctype((int)insn->ops[0].size, 0); }

void i_mov(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *d = &insn->ops[0], *s = &insn->ops[1];
    // SREG gives null for a register that is not a segment register, and otherwise the index text
    // for cpu.sreg. Selectors are 16 bits wide, so the source is read and cast to that size.
    if (d->kind == OP_REG && SREG(d->reg)) {
        emit(ctx, af("%s(%s, (uint16_t)(%s));", ctx->load_seg, SREG(d->reg), rd(ctx, s, insn, 2)));
    } else if (s->kind == OP_REG && SREG(s->reg)) {
        emit(ctx, wr(ctx, d, insn, af("cpu.sreg[%s]", SREG(s->reg)), 0));
    } else if (is_system_reg(d)) {
        emit(ctx, af("rt_special(0x%xu, \"%s\", 0);", insn->addr, insn->text));
    } else if (is_system_reg(s)) {
        // Here the runtime call is an expression whose value is stored; in the write direction
        // above it is a statement.
        emit(ctx, wr(ctx, d, insn, af("rt_special(0x%xu, \"%s\", 0)", insn->addr, insn->text), 0));
    } else {
        // The destination size is passed on so that an immediate is written in the width of the
        // move.
        emit(ctx, wr(ctx, d, insn, rd(ctx, s, insn, (int)d->size), 0));
    }
}

void i_movzx(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, wr(ctx, &insn->ops[0], insn, af("(%s)%s", type0(insn), rd(ctx, &insn->ops[1], insn, 0)), 0));
}

// The casts apply from right to left: make the source signed, widen it with its sign, then store
// it as unsigned. A byte 0x80 becomes -128 and then 0xFFFFFF80 in a 32-bit register.
void i_movsx(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *d = &insn->ops[0], *s = &insn->ops[1];
    const char *v = af("(%s)(%s)(%s)%s", ctype((int)d->size, 0), ctype((int)d->size, 1), ctype((int)s->size, 1),
                       rd(ctx, s, insn, 0));
    emit(ctx, wr(ctx, d, insn, v, 0));
}

// The address itself is the value and memory is not read. The cast keeps the low 16 bits when the
// destination is a 16-bit register.
void i_lea(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *v = af("(%s)%s", type0(insn), ea(ctx, &insn->ops[1], insn, 1));
    emit(ctx, wr(ctx, &insn->ops[0], insn, v, 0));
}

// Both operands are read before either is written. The first is stored first, so if it is in
// memory its address still uses the old value of the second.
void i_xchg(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *a = &insn->ops[0], *b = &insn->ops[1];
    emit(ctx, af("{ %s _a = %s, _b = %s;", type0(insn), rd(ctx, a, insn, 0), rd(ctx, b, insn, 0)));
    emit(ctx, af("  %s", wr(ctx, a, insn, "_b", 0)));
    emit(ctx, af("  %s }", wr(ctx, b, insn, "_a", 0)));
}

void i_bswap(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *r = reg(insn->ops[0].reg);
    emit(ctx, af("%s = __builtin_bswap32(%s);", r, r));
}

void i_nop(GenCtx *, const Insn *, uint32_t, uint32_t) {}

// With 16-bit addressing the sum wraps before the segment base is added: BX = 0xFFFF and AL = 2
// read offset 1.
void i_xlatb(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *idx = insn->addrsize16 ? "(uint16_t)(BX + AL)" : "(EBX + AL)";
    emit(ctx, af("AL = RB((uint32_t)(%s + %s));", idx, src_base(ctx, insn)));
}

void i_push(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *s = &insn->ops[0];
    if (s->kind == OP_REG && SREG(s->reg)) {
        emit(ctx, af("%s(cpu.sreg[%s]);", push_macro(ctx, insn->opsize16 ? 16 : 32), SREG(s->reg)));
        return;
    }
    // An immediate takes a whole stack slot of the operand size, however short its encoding is.
    int size = s->kind == OP_IMM ? (insn->opsize16 ? 2 : 4) : (int)s->size;
    const char *v = rd(ctx, s, insn, size);
    const char *push = push_macro(ctx, 8 * size);
    // The search finds SP inside ESP too, both for the register itself and for memory addressed
    // through it. Such a value is copied first, because the push moves the stack pointer and the
    // CPU pushes the value from before.
    if (strstr(v, "SP")) emit(ctx, af("{ %s _v = %s; %s(_v); }", ctype(size, 0), v, push));
    else emit(ctx, af("%s(%s);", push, v));
}

void i_pop(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *d = &insn->ops[0];
    if (d->kind == OP_REG && SREG(d->reg)) {
        emit(ctx, af("%s(%s, (uint16_t)%s());", ctx->load_seg, SREG(d->reg), pop_macro(ctx, insn->opsize16 ? 16 : 32)));
        return;
    }
    int size = (int)d->size;
    const char *pop = pop_macro(ctx, 8 * size);
    // The pop comes before the store, so an address built on ESP uses the already raised pointer,
    // as on the CPU.
    if (d->kind == OP_MEM) emit(ctx, af("{ %s _v = %s(); %s }", ctype(size, 0), pop, wr(ctx, d, insn, "_v", 0)));
    else emit(ctx, af("{ %s _v = %s(); %s = _v; }", ctype(size, 0), pop, reg(d->reg)));
}

void i_pushal(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    // The fifth slot is _t, the stack pointer as it was before the first push.
    static const char *const R16[] = {"AX", "CX", "DX", "BX", "_t", "BP", "SI", "DI"};
    static const char *const R32[] = {"EAX", "ECX", "EDX", "EBX", "_t", "EBP", "ESI", "EDI"};
    int bits = insn->opsize16 ? 16 : 32;
    StrBuf b = {};
    buf_addf(&b, "{ %s _t = %s;", bits == 16 ? "uint16_t" : "uint32_t", bits == 16 ? "SP" : "ESP");
    for (int i = 0; i < 8; i++) buf_addf(&b, " %s(%s);", push_macro(ctx, bits), bits == 16 ? R16[i] : R32[i]);
    buf_add(&b, " }");
    // The statement is copied to the arena because the buffer is freed right after.
    emit(ctx, astrdup(b.data));
    buf_free(&b);
}

// The saved stack pointer is skipped in the width of the code's stack, not of
// the operand size.
void i_popal(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    // The push order of i_pushal backwards; the null entry is the slot of the saved stack pointer,
    // which is stepped over.
    static const char *const R16[] = {"DI", "SI", "BP", nullptr, "BX", "DX", "CX", "AX"};
    static const char *const R32[] = {"EDI", "ESI", "EBP", nullptr, "EBX", "EDX", "ECX", "EAX"};
    int bits = insn->opsize16 ? 16 : 32;
    StrBuf b = {};
    for (int i = 0; i < 8; i++) {
        if (i) buf_add(&b, " ");
        if (i == 3) buf_addf(&b, "%s += %d;", stack_reg(ctx), bits / 8);
        else buf_addf(&b, "%s = %s();", bits == 16 ? R16[i] : R32[i], pop_macro(ctx, bits));
    }
    emit(ctx, astrdup(b.data));
    buf_free(&b);
}

void i_pushfd(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    if (insn->opsize16) emit(ctx, af("%s((uint16_t)GET_EFLAGS());", push_macro(ctx, 16)));
    else emit(ctx, af("%s(GET_EFLAGS());", push_macro(ctx, 32)));
}

// A 16-bit pop replaces the low half of EFLAGS and keeps the high half.
void i_popfd(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    if (insn->opsize16) emit(ctx, af("SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | %s());", pop_macro(ctx, 16)));
    else emit(ctx, af("SET_EFLAGS(%s());", pop_macro(ctx, 32)));
}

void i_enter(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    uint32_t frame = (uint32_t)insn->ops[0].imm & 0xFFFF;
    uint32_t level = insn->op_count > 1 ? (uint32_t)insn->ops[1].imm & 31 : 0;
    if (ctx->prog->rm) {
        // Nothing is emitted for this form; the reason is recorded in the context instead.
        if (level) ctx->reason = "16-bit enter with nesting";
        else emit(ctx, af("RPUSH16(BP); BP = SP; SP -= 0x%x;", frame));
        return;
    }
    if (!level) {
        emit(ctx, af("PUSH32(EBP); EBP = ESP; ESP -= 0x%x;", frame));
        return;
    }
    emit(ctx, "{ PUSH32(EBP); uint32_t _f = ESP;");
    // Copies the outer frame pointers from below the old EBP, so EBP must not change until the
    // loop ends. Level 3 copies EBP - 4 and EBP - 8, then the new frame pointer _f is pushed as
    // the third.
    for (uint32_t k = 1; k < level; k++) emit(ctx, af("  PUSH32(RD(EBP - %u));", 4 * k));
    emit(ctx, af("  PUSH32(_f); EBP = _f; ESP -= 0x%x; }", frame));
}

// The stack pointer follows the code kind; only the pop follows the operand size.
void i_leave(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    // This assignment has to precede the pop, which reads the saved frame pointer from the new
    // stack top.
    const char *sp = ctx->prog->rm ? "SP = BP;" : "ESP = EBP;";
    if (insn->opsize16) emit(ctx, af("%s BP = %s();", sp, pop_macro(ctx, 16)));
    else emit(ctx, af("%s EBP = %s();", sp, pop_macro(ctx, 32)));
}
