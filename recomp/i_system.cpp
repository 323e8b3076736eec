// Translators of flag, segment-load, privileged, descriptor and port
// instructions, and of every instruction whose statement is a fixed text.
#include <string.h>

#include "recomp/stmt.h"
#include "recomp/xlat.h"

// Writes the statements for flag, segment, privileged and port instructions. Where the operands do
// not matter, the statement is copied from a table by mnemonic. The others pass operand texts to a
// shared worker such as special or lseg, or name a runtime port function by its width. An
// instruction that cannot be expressed sets ctx->reason and emits nothing.
struct FixedRow {
    const char *mnemonic;
    const char *text;
};

// These texts are emitted as they are, without formatting, so a percent sign would need no
// doubling. lahf packs SF, ZF, AF, PF and CF into bits 7, 6, 4, 2 and 0, with bit 1 set: ZF and PF
// alone give 0x46. sahf unpacks the same bits and leaves OF as it was.
static const FixedRow FIXED[] = {
    {"clc", "cpu.cf = 0;"},
    {"stc", "cpu.cf = 1;"},
    {"cmc", "cpu.cf ^= 1;"},
    {"cld", "cpu.df = 0;"},
    {"std", "cpu.df = 1;"},
    {"cli", "rt_cli();"},
    {"sti", "rt_sti();"},
    {"lahf", "AH = (uint8_t)((cpu.sf << 7) | (cpu.zf << 6) | (cpu.af << 4) | (cpu.pf << 2) | 2 | cpu.cf);"},
    {"sahf", "{ uint8_t _f = AH; cpu.sf = (_f >> 7) & 1; cpu.zf = (_f >> 6) & 1; cpu.af = (_f >> 4) & 1; "
             "cpu.pf = (_f >> 2) & 1; cpu.cf = _f & 1; }"},
    {"int3", "rt_int(3);"},
    {"into", "if (cpu.of) rt_int(4);"},
    {"hlt", "rt_hlt();"},
};

void i_fixed(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    for (const FixedRow &r : FIXED)
        if (!strcmp(r.mnemonic, insn->mnemonic)) {
            emit(ctx, r.text);
            return;
        }
    // Reaching this means a mnemonic was routed here without a row in FIXED.
    rc_fatal("no fixed statement for %s", insn->mnemonic);
}

// 98 and 99 by the operand size: the decoder names them cwde and cdq in
// 16-bit code too.
void i_convert(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    int widen = !strcmp(insn->mnemonic, "cbw") || !strcmp(insn->mnemonic, "cwde");
    // The sign is copied upward: AL = 0x80 gives AX = 0xFF80, and a negative EAX fills EDX with
    // ones.
    if (widen) emit(ctx, insn->opsize16 ? "AX = (uint16_t)(int16_t)(int8_t)AL;" : "EAX = (uint32_t)(int32_t)(int16_t)AX;");
    else emit(ctx, insn->opsize16 ? "DX = (AX & 0x8000) ? 0xFFFF : 0;" : "EDX = (uint32_t)((int32_t)EAX >> 31);");
}

// The destination segment is part of the mnemonic, not an operand, so it is looked up here for the
// worker.
void i_lseg(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    static const char *const SEGS[][2] = {
        {"les", "SEG_ES"}, {"lds", "SEG_DS"}, {"lfs", "SEG_FS"}, {"lgs", "SEG_GS"}, {"lss", "SEG_SS"}};
    for (auto &s : SEGS)
        if (!strcmp(s[0], insn->mnemonic)) {
            lseg(ctx, insn, s[1]);
            return;
        }
    rc_fatal("no segment register for %s", insn->mnemonic);
}

// The third argument of special is the operand that takes the result, or null when there is none;
// the last is the text of the input, "0" if the instruction has no input.
void i_smsw(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) { special(ctx, insn, &insn->ops[0], "0"); }

// The runtime answers a valid selector, so ZF is set as the CPU would.
void i_lar(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    special(ctx, insn, &insn->ops[0], rd(ctx, &insn->ops[1], insn, 0));
    emit(ctx, "cpu.zf = 1;");
}

void i_verr(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) { special(ctx, insn, nullptr, rd(ctx, &insn->ops[0], insn, 0)); }

// The operand is a place in memory, so its address is passed, not its contents.
void i_sidt(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) { special(ctx, insn, nullptr, ea(ctx, &insn->ops[0], insn, 0)); }

void i_cpuid(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) { special(ctx, insn, nullptr, "0"); }

void i_arpl(GenCtx *ctx, const Insn *, uint32_t, uint32_t) { ctx->reason = "arpl"; }

// A port is either an immediate in the instruction or the value of DX.
static const char *port(GenCtx *ctx, const Insn *insn, const InsnOperand *op) {
    return op->kind == OP_IMM ? rd(ctx, op, insn, 2) : "DX";
}

void i_in(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *d = &insn->ops[0];
    // The operand size in bits completes the function name: a 1-byte destination calls rt_in8.
    emit(ctx, af("%s = rt_in%d(%s);", reg(d->reg), 8 * (int)d->size, port(ctx, insn, &insn->ops[1])));
}

void i_out(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    const InsnOperand *s = &insn->ops[1];
    emit(ctx, af("rt_out%d(%s, %s);", 8 * (int)s->size, port(ctx, insn, &insn->ops[0]), reg(s->reg)));
}

void i_strio(GenCtx *ctx, const Insn *insn, uint32_t, uint32_t) {
    // The first letter gives the direction and the last the element size: insb passes 0 and 1,
    // outsd passes 1 and 4.
    const char *m = insn->mnemonic;
    strio(ctx, insn, m[0] == 'o', m[strlen(m) - 1] == 'b' ? 1 : 4);
}
