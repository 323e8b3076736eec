// Translators of calls, jumps, loops, returns and interrupts.
#include <string.h>

#include "recomp/stmt.h"
#include "recomp/xlat.h"

// Writes the C control transfers for jumps, calls, returns and interrupts. Direct jumps are worded
// by go, direct calls to known functions use the function's name, and computed targets are handed
// to the runtime or, in real-mode code, to the program's own dispatch function. The rm setting of
// the program decides between SP-based and ESP-based forms. Far and interrupt returns leave the
// popped address in cpu.last_ret before they return from the C function.
static uint32_t target(const Insn *insn) { return (uint32_t)insn->ops[0].imm; }

// The text from go is the body of an if without braces, so it must be a single statement; i_jcxz
// and i_loop rely on the same.
void i_jecxz(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("if (ECX == 0) %s", go(ctx, insn, target(insn))));
}

void i_jcxz(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("if (CX == 0) %s", go(ctx, insn, target(insn))));
}

// The decrement stands first in the condition, so it happens even when the ZF test then fails. A
// count of 0 wraps around to the largest value and takes the jump. The address size picks the
// counter, not the operand size.
void i_loop(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const char *cx = insn->addrsize16 ? "CX" : "ECX";
    const char *m = insn->mnemonic;
    const char *cond = !strcmp(m, "loope") ? " && cpu.zf" : !strcmp(m, "loopne") ? " && !cpu.zf" : "";
    emit(ctx, af("if (--%s != 0%s) %s", cx, cond, go(ctx, insn, target(insn))));
}

void i_jmp(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *op = &insn->ops[0];
    if (op->kind == OP_IMM) {
        emit(ctx, go(ctx, insn, target(insn)));
        return;
    }
    // Jump tables are keyed by the displacement of the memory operand, which is the address of the
    // table; a jump through a register has no such key.
    AddrTable *table = op->kind == OP_MEM ? (AddrTable *)map_get(ctx->prog->jump_tables, (uint32_t)op->disp) : nullptr;
    if (table) {
        const char *addr = ea(ctx, op, insn, 0);
        // The switch is on the address read from the table at run time, not on the index, so the
        // case labels are target addresses.
        emit(ctx, af("switch (RD(%s)) {", addr));
        U32Map seen = {};
        for (uint64_t i = 0; i < table->count; i++) {
            uint32_t t = table->entries[i];
            // Several entries may share a target, and C rejects duplicate case labels. The map is
            // used for its keys alone.
            if (map_has(&seen, t)) continue;
            map_put(&seen, t, (void *)1);
            // No break follows, so the text from go has to leave the switch by itself.
            emit(ctx, af("case 0x%xu: %s", t, go(ctx, insn, t)));
        }
        map_free(&seen);
        // The table in memory may hold a value that was not among the entries at translation time.
        emit(ctx, af("default: rt_bad_jump(0x%xu, RD(%s)); return;", insn->addr, addr));
        emit(ctx, "}");
        return;
    }
    // Real-mode targets are read as 16 bits, others as 32.
    if (ctx->prog->rm) emit(ctx, af("%sdispatch(%s); return;", ctx->prog->prefix, rd(ctx, op, insn, 2)));
    else emit(ctx, af("rt_jump(%s); return;", rd(ctx, op, insn, 4)));
}

// Outside real mode just the offset is used, and the selector is left out. With two operands the
// offset is the second one.
void i_ljmp(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    if (ctx->prog->rm) {
        emit(ctx, af("rt_unimpl(0x%xu, \"far jump in real-mode code\"); return;", insn->addr));
        return;
    }
    const InsnOperand *op = &insn->ops[0];
    if (op->kind == OP_MEM) emit(ctx, af("rt_jump(RD(%s)); return;", ea(ctx, op, insn, 0)));
    else emit(ctx, af("rt_jump(0x%xu); return;", (uint32_t)insn->ops[insn->op_count == 2 ? 1 : 0].imm));
}

// The first test is made while translating, from the function's segment mask; the emitted one
// looks at the DS base at run time.
static void ds_warning(GenCtx *ctx, const Insn *insn) {
    if (ctx->func->seg_mask & seg_bit("ds")) emit(ctx, af("if (cpu.sbase[SEG_DS]) rt_ds_warning(0x%xu);", insn->addr));
}

void i_call(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const Prog *prog = ctx->prog;
    const InsnOperand *op = &insn->ops[0];
    // The return address is that of the next instruction: a 5-byte call at 0x1000 returns to
    // 0x1005.
    uint32_t ret = insn->addr + insn->size, site = insn->addr;
    if (prog->rm) {
        if (op->kind == OP_IMM)
            emit(ctx, af("RCALL(%s, 0x%xu, 0x%xu);", func_name(prog, target(insn)), ret, site));
        else
            emit(ctx, af("RCALLI(%sdispatch, %s, 0x%xu, 0x%xu);", prog->prefix, rd(ctx, op, insn, 2), ret, site));
        return;
    }
    ds_warning(ctx, insn);
    const char *resume = ctx->resume ? ctx->resume : "";
    // A null and an empty resume text both mean a plain call; otherwise the text goes to the R
    // form of the macro as its last argument.
    int r = resume[0] != 0;
    // A direct target that is not in the function map has no C name to call, so it falls through
    // to the indirect form with its address as a constant.
    if (op->kind == OP_IMM && map_has(&prog->functions, target(insn))) {
        const char *fn = func_name(prog, target(insn));
        if (r) emit(ctx, af("CALLR(%s, 0x%xu, 0x%xu, %s);", fn, ret, site, resume));
        else emit(ctx, af("CALL(%s, 0x%xu, 0x%xu);", fn, ret, site));
        return;
    }
    const char *t = op->kind == OP_IMM ? af("0x%xu", target(insn)) : rd(ctx, op, insn, 4);
    if (r) emit(ctx, af("CALLIR(%s, 0x%xu, 0x%xu, %s);", t, ret, site, resume));
    else emit(ctx, af("CALLI(%s, 0x%xu, 0x%xu);", t, ret, site));
}

void i_lcall(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    uint32_t ret = insn->addr + insn->size, site = insn->addr;
    if (ctx->prog->rm) {
        emit(ctx, af("rt_unimpl(0x%xu, \"far call in real-mode code\"); return;", site));
        return;
    }
    ds_warning(ctx, insn);
    const InsnOperand *op = &insn->ops[0];
    // The offset is read into _o before CS is pushed, because the operand may be addressed through
    // ESP. CS goes first so that it lies above the return offset, where i_retf expects it.
    if (op->kind == OP_MEM)
        emit(ctx, af("{ uint32_t _o = RD(%s); PUSH32(cpu.sreg[SEG_CS]); CALLI(_o, 0x%xu, 0x%xu); }",
                     ea(ctx, op, insn, 0), ret, site));
    else
        emit(ctx, af("{ PUSH32(cpu.sreg[SEG_CS]); CALLI(0x%xu, 0x%xu, 0x%xu); }",
                     (uint32_t)insn->ops[insn->op_count == 2 ? 1 : 0].imm, ret, site));
}

static uint32_t imm_or_zero(const Insn *insn) { return insn->op_count ? (uint32_t)insn->ops[0].imm & 0xFFFF : 0; }

void i_ret(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("%s(%u);", ctx->prog->rm ? "RRET" : "RET", imm_or_zero(insn)));
}

// A far return pops the offset and the CS slot in the operand size.
void i_retf(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    uint32_t n = imm_or_zero(insn);
    if (!ctx->prog->rm) {
        // The constant covers the offset, the CS slot and the n argument bytes: two 2-byte slots
        // give n + 4, two 4-byte slots n + 8. A 32-bit retf 8 therefore adds 16.
        if (insn->opsize16) emit(ctx, af("cpu.last_ret = RW(ESP); ESP += %u; return;", n + 4));
        else emit(ctx, af("cpu.last_ret = RD(ESP); ESP += %u; return;", n + 8));
    } else if (insn->opsize16) {
        emit(ctx, af("cpu.last_ret = RPOP16(); (void)RPOP16(); SP += %u; return;", n));
    } else {
        emit(ctx, af("cpu.last_ret = RPOP32(); (void)RPOP32(); SP += %u; return;", n));
    }
}

// Driver code pops the frame through SS:SP, wrapping in 16 bits.
void i_iretd(GenCtx *ctx, const Insn *, uint32_t, uint32_t) {
    // The frame is offset, CS, flags. In the flat form the flags are at ESP + 8 and are read
    // before ESP moves past the 12 bytes.
    if (ctx->prog->rm)
        emit(ctx, "{ cpu.last_ret = RPOP32(); (void)RPOP32(); uint32_t _f = RPOP32(); SET_EFLAGS(_f); return; }");
    else
        emit(ctx, "{ cpu.last_ret = RD(ESP); uint32_t _f = RD(ESP + 8); ESP += 12; SET_EFLAGS(_f); return; }");
}

// The 16-bit frame has 2-byte slots, so the flags are at ESP + 4 and 6 bytes are dropped. They
// replace the low half of EFLAGS; the high half is kept.
void i_iret(GenCtx *ctx, const Insn *, uint32_t, uint32_t) {
    if (ctx->prog->rm)
        emit(ctx, "{ cpu.last_ret = RPOP16(); (void)RPOP16(); uint16_t _f = RPOP16(); "
                  "SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | _f); return; }");
    else
        emit(ctx, "{ cpu.last_ret = RW(ESP); uint16_t _f = RW(ESP + 4); ESP += 6; "
                  "SET_EFLAGS((GET_EFLAGS() & 0xFFFF0000u) | _f); return; }");
}

// No return is emitted, so execution goes on with the next instruction after the handler call.
void i_int(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("%s(0x%x);", ctx->prog->rm ? "rt_int_rm" : "rt_int", (uint32_t)insn->ops[0].imm & 0xFF));
}

void i_ud2(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    emit(ctx, af("rt_unimpl(0x%xu, \"ud2\"); return;", insn->addr));
}
