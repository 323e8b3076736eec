/* The vocabulary of the translated game code: the guest CPU record, register,
 * memory, stack, call and return macros, the runtime entry points, and the
 * flag, string and x87 helpers.  Plain C for TinyCC; g++ includes it too, so
 * the runtime and the generated code agree on every offset and every macro.
 *
 * Every guest address is a 32-bit linear address: address arithmetic wraps at
 * 32 bits before GUEST_BASE is added, and the reservation has room for an
 * 8-byte access at any 32-bit address. */
#ifndef KLB_CPU_H
#define KLB_CPU_H

#include <stddef.h>
#ifndef __TINYC__
#include <math.h>
#include <string.h>
#endif
/* The integer types (TinyCC runs with -nostdinc) and the function-map and
 * driver records. */
#include "image.h"

/* Host address of guest linear address 0; the build passes the real value. */
#ifndef GUEST_BASE
#define GUEST_BASE 0x100000000000ULL
#endif

/* Attribute of the runtime variables that funcs.h declares by name. */
#ifndef RT_DATA
#define RT_DATA
#endif

#if defined(__GNUC__) || defined(__TINYC__)
#define KLB_NORETURN __attribute__((noreturn))
#else
#define KLB_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef double fpreg;

#define SEG_ES 0
#define SEG_CS 1
#define SEG_SS 2
#define SEG_DS 3
#define SEG_FS 4
#define SEG_GS 5

/* The runtime copies this record whole to save and restore the guest; the
 * field order is part of the contract with every translated module. */
typedef struct CpuState {
    uint32_t reg[8]; /* EAX ECX EDX EBX ESP EBP ESI EDI */
    uint32_t cf, pf, af, zf, sf, of, df, iflag; /* each exactly 0 or 1 */
    uint16_t sreg[6];
    uint32_t sbase[6];
    uint32_t last_ret;
    fpreg fstack[8];
    uint32_t ftop;
    uint16_t fcw, fsw, ftag; /* fsw without the TOP field */
} CpuState;

/* Return addresses of the frames the runtime pushes when it enters guest code. */
#define INT_RETURN_MARKER 0xFFFEFFF0u
#define ISR_RETURN_MARKER 0xFFFEFFE0u
#define MOUSE_RETURN_MARKER 0xFFFEFFD0u
#define RM_RETURN_IP 0xFFFFu

#define RT_SHADOW_SIZE 1048576u

extern CpuState cpu;
extern int log_level;
extern volatile uint32_t rt_irq_pending; /* set by other threads */
extern uint32_t rt_shadow[RT_SHADOW_SIZE];
extern uint32_t rt_shadow_top;

void rt_call(uint32_t target);
void rt_jump(uint32_t target);
int rt_ret_mismatch(uint32_t expected, uint32_t site);
KLB_NORETURN void rt_bad_ret(uint32_t expected, uint32_t site);
uint32_t rt_register_cb(void (*fn)(void));
void rt_int(uint32_t vector);
void rt_int_rm(uint32_t vector);
uint32_t rt_in8(uint32_t port);
uint32_t rt_in16(uint32_t port);
uint32_t rt_in32(uint32_t port);
void rt_out8(uint32_t port, uint32_t value);
void rt_out16(uint32_t port, uint32_t value);
void rt_out32(uint32_t port, uint32_t value);
uint32_t rt_special(uint32_t site, const char *name, uint32_t value);
void rt_cli(void);
void rt_sti(void);
void rt_hlt(void);
KLB_NORETURN void rt_div0(uint32_t site);
KLB_NORETURN void rt_unimpl(uint32_t site, const char *text);
KLB_NORETURN void rt_fallthrough(uint32_t address);
KLB_NORETURN void rt_bad_jump(uint32_t site, uint32_t target);
void rt_ds_warning(uint32_t site);
void rt_load_seg(int seg, uint32_t selector);
void rt_service_irq(void);
#ifdef __GNUC__
void rt_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#else
void rt_log(int level, const char *fmt, ...);
#endif

#ifdef __TINYC__
/* TinyCC lacks these; builtin.c defines them.  The C math functions come from
 * the module's exports. */
int __builtin_ctz(unsigned int x);
int __builtin_clz(unsigned int x);
unsigned int __builtin_bswap32(unsigned int x);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
double floor(double);
double ceil(double);
double trunc(double);
double nearbyint(double);
double fabs(double);
double sqrt(double);
double sin(double);
double cos(double);
double tan(double);
double atan2(double, double);
double exp2(double);
double log2(double);
double remainder(double, double);
double frexp(double, int *);
double ldexp(double, int);
double scalbn(double, int);
int ilogb(double);
#endif

/* ---- registers ---------------------------------------------------------- */

#define EAX (cpu.reg[0])
#define ECX (cpu.reg[1])
#define EDX (cpu.reg[2])
#define EBX (cpu.reg[3])
#define ESP (cpu.reg[4])
#define EBP (cpu.reg[5])
#define ESI (cpu.reg[6])
#define EDI (cpu.reg[7])
/* Sub-registers are the little-endian parts of the 32-bit registers. */
#define KLB_R16(i) (*(uint16_t *)&cpu.reg[i])
#define KLB_R8(i, k) (((uint8_t *)&cpu.reg[i])[k])
#define AX KLB_R16(0)
#define CX KLB_R16(1)
#define DX KLB_R16(2)
#define BX KLB_R16(3)
#define SP KLB_R16(4)
#define BP KLB_R16(5)
#define SI KLB_R16(6)
#define DI KLB_R16(7)
#define AL KLB_R8(0, 0)
#define CL KLB_R8(1, 0)
#define DL KLB_R8(2, 0)
#define BL KLB_R8(3, 0)
#define AH KLB_R8(0, 1)
#define CH KLB_R8(1, 1)
#define DH KLB_R8(2, 1)
#define BH KLB_R8(3, 1)

/* ---- guest memory ------------------------------------------------------- */

#ifdef __TINYC__
typedef uint16_t klb_u16u;
typedef uint32_t klb_u32u;
typedef uint64_t klb_u64u;
typedef float klb_f32u;
typedef double klb_f64u;
#else
/* Guest data has any alignment and is read under several types. */
typedef uint16_t klb_u16u __attribute__((aligned(1), may_alias));
typedef uint32_t klb_u32u __attribute__((aligned(1), may_alias));
typedef uint64_t klb_u64u __attribute__((aligned(1), may_alias));
typedef float klb_f32u __attribute__((aligned(1), may_alias));
typedef double klb_f64u __attribute__((aligned(1), may_alias));
#endif

/* The host address of a guest address: the sum is wrapped to 32 bits first. */
#define KLB_HOST(a) ((uintptr_t)(GUEST_BASE) + (uint32_t)(a))

#define RB(a) (*(const uint8_t *)KLB_HOST(a))
#define RW(a) (*(const klb_u16u *)KLB_HOST(a))
#define RD(a) (*(const klb_u32u *)KLB_HOST(a))
#define RQ(a) (*(const klb_u64u *)KLB_HOST(a))
/* Writes are expressions so that one can stand alone as the body of an if. */
#ifdef __TINYC__
/* TinyCC 0.9.27 stores to a constant 64-bit address through a truncated
 * 32-bit displacement; a constant address goes through a pointer variable. */
#define KLB_STORE(T, a, v) (__builtin_constant_p(a) \
    ? (void)({ T *klb_wp = (T *)KLB_HOST(a); *klb_wp = (T)(v); }) \
    : (void)(*(T *)KLB_HOST(a) = (T)(v)))
#else
#define KLB_STORE(T, a, v) ((void)(*(T *)KLB_HOST(a) = (T)(v)))
#endif
#define WB(a, v) KLB_STORE(uint8_t, a, v)
#define WW(a, v) KLB_STORE(klb_u16u, a, v)
#define WD(a, v) KLB_STORE(klb_u32u, a, v)
#define WQ(a, v) KLB_STORE(klb_u64u, a, v)

/* ---- flat protected-mode stack ------------------------------------------ */

/* The value is taken before ESP moves: PUSH32(ESP) pushes the old ESP. */
#define PUSH32(v) do { uint32_t klb_pv32 = (uint32_t)(v); ESP -= 4; WD(ESP, klb_pv32); } while (0)
#define PUSH16(v) do { uint16_t klb_pv16 = (uint16_t)(v); ESP -= 2; WW(ESP, klb_pv16); } while (0)
#define POP32() (ESP += 4, RD(ESP - 4))
#define POP16() (ESP += 2, RW(ESP - 2))

/* ---- calls and returns -------------------------------------------------- */

#define KLB_SHADOW_PUSH(r, site) do { \
    if (rt_shadow_top >= RT_SHADOW_SIZE) rt_bad_ret((r), (site)); \
    rt_shadow[rt_shadow_top++] = (r); \
} while (0)

/* Push, shadow push, call, shadow pop, return check.  The target of the
 * indirect forms is read before the return address is pushed, as the CPU
 * does: call dword [esp+4] names the slot above the return address. */
#define KLB_CALL_BODY(invoke, ret, site, on_unwind) do { \
    uint32_t klb_cr = (ret); \
    PUSH32(klb_cr); \
    KLB_SHADOW_PUSH(klb_cr, (site)); \
    invoke; \
    rt_shadow_top--; \
    if (cpu.last_ret != klb_cr && rt_ret_mismatch(klb_cr, (site))) { on_unwind return; } \
} while (0)

#define CALL(fn, ret, site) KLB_CALL_BODY(fn(), ret, site, ;)
#define CALLR(fn, ret, site, resume) KLB_CALL_BODY(fn(), ret, site, resume)
#define CALLI(target, ret, site) do { \
    uint32_t klb_ct = (uint32_t)(target); \
    KLB_CALL_BODY(rt_call(klb_ct), ret, site, ;); \
} while (0)
#define CALLIR(target, ret, site, resume) do { \
    uint32_t klb_ct = (uint32_t)(target); \
    KLB_CALL_BODY(rt_call(klb_ct), ret, site, resume); \
} while (0)

#define RET(n) do { cpu.last_ret = RD(ESP); ESP += 4 + (n); return; } while (0)

/* Written before backward jumps only. */
#define IRQ_CHECK() do { if (rt_irq_pending) rt_service_irq(); } while (0)

/* ---- flags -------------------------------------------------------------- */

/* 1 when the low byte has an even number of set bits; x is read twice. */
#define PARITY(x) ((0x9669u >> (((uint8_t)(x) ^ ((uint8_t)(x) >> 4)) & 15u)) & 1u)

#define GET_EFLAGS() ((uint32_t)(2u | cpu.cf | cpu.pf << 2 | cpu.af << 4 | cpu.zf << 6 | \
    cpu.sf << 7 | cpu.iflag << 9 | cpu.df << 10 | cpu.of << 11))
/* A pending interrupt waits for the next IRQ_CHECK even when iflag turns on. */
static inline void klb_set_eflags(uint32_t v)
{
    cpu.cf = v & 1;
    cpu.pf = (v >> 2) & 1;
    cpu.af = (v >> 4) & 1;
    cpu.zf = (v >> 6) & 1;
    cpu.sf = (v >> 7) & 1;
    cpu.iflag = (v >> 9) & 1;
    cpu.df = (v >> 10) & 1;
    cpu.of = (v >> 11) & 1;
}
#define SET_EFLAGS(v) klb_set_eflags((uint32_t)(v))

/* All six status flags of a - b at the width bits (8, 16 or 32). */
static inline void klb_flags_sub(uint32_t a, uint32_t b, uint32_t bits)
{
    uint32_t mask = 0xFFFFFFFFu >> (32 - bits);
    uint32_t r;
    a &= mask;
    b &= mask;
    r = (a - b) & mask;
    cpu.cf = a < b;
    cpu.of = (((a ^ b) & (a ^ r)) >> (bits - 1)) & 1;
    cpu.af = ((a ^ b ^ r) >> 4) & 1;
    cpu.zf = r == 0;
    cpu.sf = (r >> (bits - 1)) & 1;
    cpu.pf = PARITY(r);
}
#define FLAGS_SUB(a, b, bits) klb_flags_sub((uint32_t)(a), (uint32_t)(b), (bits))

/* Rotation through CF: a (bits + 1)-bit rotation, the count taken modulo
 * bits + 1 after masking to 5 bits.  OF follows the one-bit rule at every count. */
static inline uint32_t klb_rc(uint32_t v, uint32_t count, uint32_t bits, int left)
{
    uint32_t c = (count & 31) % (bits + 1);
    uint64_t mask = (1ull << bits) - 1, x, rot;
    uint32_t r;
    if (c == 0)
        return v;
    if (!left)
        c = bits + 1 - c; /* right by c is left by bits + 1 - c */
    x = ((uint64_t)v & mask) | ((uint64_t)cpu.cf << bits);
    rot = ((x << c) | (x >> (bits + 1 - c))) & ((mask << 1) | 1);
    r = (uint32_t)(rot & mask);
    cpu.cf = (uint32_t)(rot >> bits) & 1;
    if (left)
        cpu.of = ((r >> (bits - 1)) & 1) ^ cpu.cf;
    else
        cpu.of = ((r >> (bits - 1)) ^ (r >> (bits - 2))) & 1;
    return r;
}
#define RCL(v, count, bits) klb_rc((uint32_t)(v), (uint32_t)(count), (bits), 1)
#define RCR(v, count, bits) klb_rc((uint32_t)(v), (uint32_t)(count), (bits), 0)

/* Step of a string index register; -n wraps in 32 or 16 bits alike. */
#define STR_STEP(n) (cpu.df ? 0u - (uint32_t)(n) : (uint32_t)(n))

#ifdef __cplusplus
}
#endif

#endif
