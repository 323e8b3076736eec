// The statement workers the instruction translators share: one generated
// line per call, computing only the flags asked for.
#ifndef KLB_STMT_H
#define KLB_STMT_H

#include "recomp/codegen.h"

enum { STMT_MAX_PARTS = 48 };

// A statement under construction; the parts are joined by one blank.
struct StmtParts {
    const char *part[STMT_MAX_PARTS];
    size_t count;
};

void parts_add(StmtParts *p, const char *text);
void parts_emit(GenCtx *ctx, const StmtParts *p);
// ZF, SF and PF of value (a C expression of width bits) as far as flags asks.
void szp(StmtParts *p, const char *value, int bits, uint32_t flags);

void arith(GenCtx *ctx, const Insn *insn, uint32_t flags, const char *name, int write);
void incdec(GenCtx *ctx, const Insn *insn, uint32_t flags, char op);
void shift(GenCtx *ctx, const Insn *insn, uint32_t flags, uint32_t live, const char *name);
void rc(GenCtx *ctx, const Insn *insn, const char *name);
void shxd(GenCtx *ctx, const Insn *insn, uint32_t flags, uint32_t live, int left);
void bt(GenCtx *ctx, const Insn *insn, const char *name);

void lseg(GenCtx *ctx, const Insn *insn, const char *seg);
void special(GenCtx *ctx, const Insn *insn, const InsnOperand *dest, const char *arg);
void strio(GenCtx *ctx, const Insn *insn, int out, int size);

// The stack pointer of the code kind: SP in driver code, ESP in game code.
const char *stack_reg(const GenCtx *ctx);
const char *push_macro(const GenCtx *ctx, int bits);
const char *pop_macro(const GenCtx *ctx, int bits);

#endif
