/* The vocabulary of the translated real-mode music drivers: everything of
 * cpu.h plus the SS:SP stack, the driver calls and returns, real-mode segment
 * loads and the rm_ string helpers, whose index registers wrap in 16 bits. */
#ifndef KLB_RM_H
#define KLB_RM_H

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A real-mode segment load: the base is the paragraph times 16. */
#define rm_load_seg(seg, value) \
    ((void)(cpu.sreg[seg] = (uint16_t)(value), cpu.sbase[seg] = (uint32_t)cpu.sreg[seg] << 4))

/* SS:SP stack; SP wraps in 16 bits and the upper half of ESP stays. */
#define KLB_SS_ADDR(off) (cpu.sbase[SEG_SS] + (uint16_t)(off))
#define RPUSH16(v) do { uint16_t klb_rv16 = (uint16_t)(v); SP -= 2; WW(KLB_SS_ADDR(SP), klb_rv16); } while (0)
#define RPUSH32(v) do { uint32_t klb_rv32 = (uint32_t)(v); SP -= 4; WD(KLB_SS_ADDR(SP), klb_rv32); } while (0)
#define RPOP16() (SP += 2, RW(KLB_SS_ADDR(SP - 2)))
#define RPOP32() (SP += 4, RD(KLB_SS_ADDR(SP - 4)))

/* A driver call returning elsewhere than its pushed address is fatal. */
#define KLB_RCALL_BODY(invoke, ret, site) do { \
    uint32_t klb_cr = (ret); \
    RPUSH16(klb_cr); \
    KLB_SHADOW_PUSH(klb_cr, (site)); \
    invoke; \
    rt_shadow_top--; \
    if (cpu.last_ret != klb_cr) rt_bad_ret(klb_cr, (site)); \
} while (0)
#define RCALL(fn, ret, site) KLB_RCALL_BODY(fn(), ret, site)
#define RCALLI(dispatch, target, ret, site) do { \
    uint32_t klb_ct = (uint32_t)(target); \
    KLB_RCALL_BODY(dispatch(klb_ct), ret, site); \
} while (0)

#define RRET(n) do { cpu.last_ret = RPOP16(); SP += (n); return; } while (0)

/* The string helpers of driver code: SI, DI and CX, each wrapping in 16 bits. */
KLB_STRING_HELPERS(rm_, b, 1, RB, WB, AL, SI, DI, CX, 0)
KLB_STRING_HELPERS(rm_, w, 2, RW, WW, AX, SI, DI, CX, 0)
KLB_STRING_HELPERS(rm_, d, 4, RD, WD, EAX, SI, DI, CX, 0)

#ifdef __cplusplus
}
#endif

#endif
