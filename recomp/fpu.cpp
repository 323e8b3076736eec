// x87 instructions.
#include "recomp/codegen.h"

void fpu(GenCtx *ctx, const Insn *, uint8_t, uint8_t) { ctx->reason = "unsupported"; }
