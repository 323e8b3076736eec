// The instruction translators, one per row (or group of rows) of HANDLERS.
#ifndef KLB_XLAT_H
#define KLB_XLAT_H

#include "recomp/codegen.h"

// Gives the instruction translators one common signature, so a single function pointer type fits
// them all and a change to it has to reach every one. They take the generation context, the
// instruction and two flag values, and return nothing, so a caller gets no status back. The
// instruction is const while the context is writable. needed and live have the same type and stand
// side by side, so the compiler does not notice when they are swapped.
void i_aad(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_aam(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_alu(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_arpl(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// On x86 a zero source sets ZF and leaves no defined bit index, so guest code tests ZF before
// using the result.
void i_bsf(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_bswap(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_bt(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_call(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_cmpxchg(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_convert(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_cpuid(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 DEC keeps CF, unlike a subtraction of 1, so a carry from an earlier instruction can still be
// read after it.
void i_dec(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 raises a divide error for a zero divisor and also for a quotient that does not fit: AX =
// 0x200 divided by 1 overflows AL.
void i_div(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_enter(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_fixed(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_idiv(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_imul(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_in(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_inc(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_int(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_iret(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_iretd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_jcxz(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// Differs from i_jcxz in the width tested: with ECX = 0x10000, x86 JCXZ jumps because CX is 0, and
// JECXZ does not.
void i_jecxz(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_jmp(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_lar(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_lcall(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_lea(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_leave(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_ljmp(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 LOOP decrements before it tests and changes no flags, so a starting count of 0 wraps around
// instead of ending the loop.
void i_loop(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_lseg(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_mov(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_movsx(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_movzx(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_mul(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 NEG sets CF exactly when the operand was not zero.
void i_neg(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_nop(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 NOT changes no flags, unlike NEG.
void i_not(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_out(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_pop(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_popal(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_popfd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_push(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_pushal(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_pushfd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_rc(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_ret(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_retf(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
// x86 masks a 32-bit shift count to 5 bits, and a masked count of 0 leaves all flags alone, so a
// count of 32 changes nothing.
void i_shl(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_shxd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_sidt(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_smsw(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_strio(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_ud2(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_verr(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_xadd(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_xchg(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);
void i_xlatb(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);

#endif
