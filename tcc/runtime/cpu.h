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

/* The macros the generated text uses most are written out flat, without
 * KLB_HOST, each other or casts the types make needless: TinyCC's
 * preprocessor and parser are the whole module build, and every nested
 * expansion and cast costs them again.  GUEST_BASE is a 64-bit unsigned
 * constant; the 32-bit address is added to it after its own wrap. */
#define RB(a) (*(const uint8_t *)(GUEST_BASE + (uint32_t)(a)))
#define RW(a) (*(const klb_u16u *)(GUEST_BASE + (uint32_t)(a)))
#define RD(a) (*(const klb_u32u *)(GUEST_BASE + (uint32_t)(a)))
#define RQ(a) (*(const klb_u64u *)(GUEST_BASE + (uint32_t)(a)))
/* Writes are expressions so that one can stand alone as the body of an if. */
#ifdef __TINYC__
/* TinyCC 0.9.27 stores to a constant 64-bit address through a truncated
 * 32-bit displacement; a constant address goes through a pointer variable. */
#define KLB_STORE(T, a, v) (__builtin_constant_p(a) \
    ? (void)({ T *klb_wp = (T *)(GUEST_BASE + (uint32_t)(a)); *klb_wp = (T)(v); }) \
    : (void)(*(T *)(GUEST_BASE + (uint32_t)(a)) = (T)(v)))
#define WB(a, v) (__builtin_constant_p(a) \
    ? (void)({ uint8_t *klb_wp = (uint8_t *)(GUEST_BASE + (uint32_t)(a)); *klb_wp = (uint8_t)(v); }) \
    : (void)(*(uint8_t *)(GUEST_BASE + (uint32_t)(a)) = (uint8_t)(v)))
#define WW(a, v) (__builtin_constant_p(a) \
    ? (void)({ klb_u16u *klb_wp = (klb_u16u *)(GUEST_BASE + (uint32_t)(a)); *klb_wp = (klb_u16u)(v); }) \
    : (void)(*(klb_u16u *)(GUEST_BASE + (uint32_t)(a)) = (klb_u16u)(v)))
#define WD(a, v) (__builtin_constant_p(a) \
    ? (void)({ klb_u32u *klb_wp = (klb_u32u *)(GUEST_BASE + (uint32_t)(a)); *klb_wp = (klb_u32u)(v); }) \
    : (void)(*(klb_u32u *)(GUEST_BASE + (uint32_t)(a)) = (klb_u32u)(v)))
#define WQ(a, v) (__builtin_constant_p(a) \
    ? (void)({ klb_u64u *klb_wp = (klb_u64u *)(GUEST_BASE + (uint32_t)(a)); *klb_wp = (klb_u64u)(v); }) \
    : (void)(*(klb_u64u *)(GUEST_BASE + (uint32_t)(a)) = (klb_u64u)(v)))
#else
#define KLB_STORE(T, a, v) ((void)(*(T *)(GUEST_BASE + (uint32_t)(a)) = (T)(v)))
#define WB(a, v) KLB_STORE(uint8_t, a, v)
#define WW(a, v) KLB_STORE(klb_u16u, a, v)
#define WD(a, v) KLB_STORE(klb_u32u, a, v)
#define WQ(a, v) KLB_STORE(klb_u64u, a, v)
#endif

/* ---- flat protected-mode stack ------------------------------------------ */

/* The pushed value is taken before ESP moves (PUSH32(ESP) pushes the old
 * ESP) into klb_push, a variable of the unit, which TinyCC compiles faster
 * than a block with a variable of its own; only the guest thread runs the
 * generated code.  ESP is never a constant, so the stores need no care for
 * TinyCC's constant addresses. */
static uint32_t klb_push __attribute__((unused));
#define PUSH32(v) (klb_push = (uint32_t)(v), *(klb_u32u *)(GUEST_BASE + (ESP -= 4)) = klb_push)
#define PUSH16(v) (klb_push = (uint16_t)(v), *(klb_u16u *)(GUEST_BASE + (ESP -= 2)) = (uint16_t)klb_push)
#define POP32() (*(const klb_u32u *)(GUEST_BASE + ((ESP += 4) - 4)))
#define POP16() (*(const klb_u16u *)(GUEST_BASE + ((ESP += 2) - 2)))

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

/* KLB_CALL_BODY written out for the form nearly every call takes; ret and
 * site are constants there, so they stand in for the copy. */
#define CALL(fn, ret, site) do { \
    *(klb_u32u *)(GUEST_BASE + (ESP -= 4)) = (ret); \
    if (rt_shadow_top >= RT_SHADOW_SIZE) rt_bad_ret((ret), (site)); \
    rt_shadow[rt_shadow_top++] = (ret); \
    fn(); \
    rt_shadow_top--; \
    if (cpu.last_ret != (ret) && rt_ret_mismatch((ret), (site))) return; \
} while (0)
#define CALLR(fn, ret, site, resume) KLB_CALL_BODY(fn(), ret, site, resume)
#define CALLI(target, ret, site) do { \
    uint32_t klb_ct = (uint32_t)(target); \
    KLB_CALL_BODY(rt_call(klb_ct), ret, site, ;); \
} while (0)
#define CALLIR(target, ret, site, resume) do { \
    uint32_t klb_ct = (uint32_t)(target); \
    KLB_CALL_BODY(rt_call(klb_ct), ret, site, resume); \
} while (0)

#define RET(n) do { cpu.last_ret = *(const klb_u32u *)(GUEST_BASE + ESP); ESP += 4 + (n); return; } while (0)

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

/* ---- string instructions ------------------------------------------------ */

/* The twelve helpers of one element size.  P is the name prefix ("" or rm_),
 * SIX/DIX/CXX the index and count registers (ESI, EDI, ECX or the 16-bit
 * ones, which then wrap in 16 bits), FAST an attempt at a whole repeated move
 * that answers 1 when it did the work.  The destination is always ES:DI; the
 * source base is the argument.  A repeated compare or scan with a count of 0
 * writes no flag. */
#define KLB_ES_DI(DIX) (cpu.sbase[SEG_ES] + (DIX))
#define KLB_STRING_HELPERS(P, S, N, R, W, ACC, SIX, DIX, CXX, FAST) \
static inline void P##movs##S(uint32_t base) \
{ W(KLB_ES_DI(DIX), R(base + SIX)); SIX += STR_STEP(N); DIX += STR_STEP(N); } \
static inline void P##rep_movs##S(uint32_t base) \
{ \
    if (FAST) return; \
    while (CXX) { W(KLB_ES_DI(DIX), R(base + SIX)); SIX += STR_STEP(N); DIX += STR_STEP(N); CXX--; } \
} \
static inline void P##stos##S(void) { W(KLB_ES_DI(DIX), ACC); DIX += STR_STEP(N); } \
static inline void P##rep_stos##S(void) \
{ while (CXX) { W(KLB_ES_DI(DIX), ACC); DIX += STR_STEP(N); CXX--; } } \
static inline void P##lods##S(uint32_t base) { ACC = R(base + SIX); SIX += STR_STEP(N); } \
static inline void P##rep_lods##S(uint32_t base) \
{ while (CXX) { ACC = R(base + SIX); SIX += STR_STEP(N); CXX--; } } \
static inline void P##scas##S(void) \
{ FLAGS_SUB(ACC, R(KLB_ES_DI(DIX)), 8 * N); DIX += STR_STEP(N); } \
static inline void P##repe_scas##S(void) \
{ while (CXX) { P##scas##S(); CXX--; if (!cpu.zf) break; } } \
static inline void P##repne_scas##S(void) \
{ while (CXX) { P##scas##S(); CXX--; if (cpu.zf) break; } } \
static inline void P##cmps##S(uint32_t base) \
{ \
    FLAGS_SUB(R(base + SIX), R(KLB_ES_DI(DIX)), 8 * N); \
    SIX += STR_STEP(N); DIX += STR_STEP(N); \
} \
static inline void P##repe_cmps##S(uint32_t base) \
{ while (CXX) { P##cmps##S(base); CXX--; if (!cpu.zf) break; } } \
static inline void P##repne_cmps##S(uint32_t base) \
{ while (CXX) { P##cmps##S(base); CXX--; if (cpu.zf) break; } }

/* A forward repeated move done as one memmove.  It gives the element-wise
 * result unless the destination starts inside the source (the replicating
 * overlap) or either range wraps past 4 GiB; those take the element loop. */
static inline int klb_rep_move_fast(uint32_t base, uint32_t n)
{
    uint32_t src = base + ESI, dst = KLB_ES_DI(EDI);
    uint64_t len = (uint64_t)ECX * n;
    if (cpu.df || len == 0 || (uint64_t)src + len > 0x100000000ull || (uint64_t)dst + len > 0x100000000ull ||
        (dst > src && dst < src + len))
        return 0;
    memmove((void *)KLB_HOST(dst), (const void *)KLB_HOST(src), (size_t)len);
    ESI += ECX * n;
    EDI += ECX * n;
    ECX = 0;
    return 1;
}

KLB_STRING_HELPERS(, b, 1, RB, WB, AL, ESI, EDI, ECX, klb_rep_move_fast(base, 1))
KLB_STRING_HELPERS(, w, 2, RW, WW, AX, ESI, EDI, ECX, klb_rep_move_fast(base, 2))
KLB_STRING_HELPERS(, d, 4, RD, WD, EAX, ESI, EDI, ECX, klb_rep_move_fast(base, 4))

/* ---- x87 ---------------------------------------------------------------- */

#define ST(i) (cpu.fstack[(cpu.ftop + (i)) & 7])
#define FPUSH(v) do { fpreg klb_fv = (fpreg)(v); cpu.ftop = (cpu.ftop - 1) & 7; ST(0) = klb_fv; } while (0)
#define FPOP() ((void)(cpu.ftop = (cpu.ftop + 1) & 7))
#define F_(name) name
#define FSW_C2 0x0400
#define FSTSW() ((uint16_t)(cpu.fsw | (cpu.ftop & 7) << 11))
#define FNINIT() ((void)(cpu.fcw = 0x37F, cpu.fsw = 0, cpu.ftop = 0, cpu.ftag = 0xFFFF))

#ifdef __TINYC__
/* TinyCC also folds a constant-address double into an SSE instruction with a
 * truncated displacement; the address goes through a pointer variable. */
#define KLB_FLOAD(T, a) (__builtin_constant_p(a) \
    ? ({ const T *klb_rp = (const T *)KLB_HOST(a); (fpreg)*klb_rp; }) \
    : (fpreg)*(const T *)KLB_HOST(a))
#else
#define KLB_FLOAD(T, a) ((fpreg)*(const T *)KLB_HOST(a))
#endif
#define FLD32(a) KLB_FLOAD(klb_f32u, a)
#define FLD64(a) KLB_FLOAD(klb_f64u, a)
#define FST32(a, v) KLB_STORE(klb_f32u, a, v)
#define FST64(a, v) KLB_STORE(klb_f64u, a, v)

static inline uint64_t klb_f64_bits(fpreg v)
{
    union { fpreg f; uint64_t u; } x;
    x.f = v;
    return x.u;
}
static inline fpreg klb_f64_of(uint64_t u)
{
    union { fpreg f; uint64_t u; } x;
    x.u = u;
    return x.f;
}

/* m shifted right by n, rounded to nearest even. */
static inline uint64_t klb_shr_round(uint64_t m, uint32_t n)
{
    uint64_t kept, rest, half;
    if (n == 0)
        return m;
    if (n > 64)
        return 0;
    kept = n == 64 ? 0 : m >> n;
    rest = n == 64 ? m : m & ((1ull << n) - 1);
    half = 1ull << (n - 1);
    if (rest > half || (rest == half && (kept & 1)))
        kept++;
    return kept;
}

/* The 10-byte extended value at a: 64-bit significand with its integer bit,
 * then sign and 15-bit exponent. */
static inline fpreg klb_fld80(uint32_t a)
{
    uint64_t m = RQ(a), sign = (uint64_t)(RW(a + 8) >> 15) << 63, kept;
    int32_t e = RW(a + 8) & 0x7FFF;
    /* Without the integer bit only a denormal is valid; unnormals and the
     * pseudo infinities and NaNs are invalid operands, the default NaN. */
    if (e != 0 && !(m >> 63))
        return klb_f64_of(0xFFF8000000000000ull);
    if (e == 0x7FFF) {
        if ((m << 1) == 0)
            return klb_f64_of(sign | 0x7FF0000000000000ull);
        return klb_f64_of(sign | 0x7FF8000000000000ull | ((m >> 11) & 0xFFFFFFFFFFFFFull));
    }
    if (m == 0)
        return klb_f64_of(sign);
    e = (e == 0 ? 1 : e) - 16383;
    while (!(m >> 63)) {
        m <<= 1;
        e--;
    }
    if (e >= -1022) {
        kept = klb_shr_round(m, 11);
        if (kept >> 53) {
            kept >>= 1;
            e++;
        }
        if (e > 1023)
            return klb_f64_of(sign | 0x7FF0000000000000ull);
        return klb_f64_of(sign | (uint64_t)(e + 1023) << 52 | (kept & 0xFFFFFFFFFFFFFull));
    }
    /* A double denormal, or zero; rounding up may make it the smallest normal. */
    return klb_f64_of(sign | klb_shr_round(m, (uint32_t)(11 - 1022 - e)));
}

static inline void klb_fst80(uint32_t a, fpreg v)
{
    uint64_t bits = klb_f64_bits(v), f = bits & 0xFFFFFFFFFFFFFull, m;
    uint32_t e = (uint32_t)(bits >> 52) & 0x7FF, se = (uint32_t)(bits >> 48) & 0x8000;
    if (e == 0x7FF) {
        m = 0x8000000000000000ull | f << 11;
        se |= 0x7FFF;
    } else if (e == 0) {
        int32_t x = -1023; /* the exponent of bit 63 once f sits at the top */
        m = f << 12;
        if (m) {
            while (!(m >> 63)) {
                m <<= 1;
                x--;
            }
            se |= (uint32_t)(x + 16383);
        }
    } else {
        m = 0x8000000000000000ull | f << 11;
        se |= e - 1023 + 16383;
    }
    WQ(a, m);
    WW(a + 8, se);
}
#define FLD80(a) klb_fld80((uint32_t)(a))
#define FST80(a, v) klb_fst80((uint32_t)(a), (fpreg)(v))

/* v rounded to an integral value by the rounding control of fcw. */
static inline fpreg klb_fround(fpreg v)
{
    fpreg f;
    switch ((cpu.fcw >> 10) & 3) {
    case 1:
        return floor(v);
    case 2:
        return ceil(v);
    case 3:
        return trunc(v);
    }
    f = floor(v);
    if (v - f > 0.5 || (v - f == 0.5 && floor(f * 0.5) != f * 0.5))
        f += 1.0;
    if (f == 0 && v < 0)
        f = -f; /* keeps the sign of a negative value rounded to zero */
    return f;
}
#define FROUND(v) klb_fround((fpreg)(v))

/* Out of range and NaN give the integer indefinite value. */
static inline int16_t klb_fist16(fpreg v)
{
    fpreg r = klb_fround(v);
    return r >= -32768.0 && r <= 32767.0 ? (int16_t)r : (int16_t)-32768;
}
static inline int32_t klb_fist32(fpreg v)
{
    fpreg r = klb_fround(v);
    return r >= -2147483648.0 && r <= 2147483647.0 ? (int32_t)r : (int32_t)(-2147483647 - 1);
}
static inline int64_t klb_fist64(fpreg v)
{
    fpreg r = klb_fround(v);
    return r >= -9223372036854775808.0 && r < 9223372036854775808.0 ? (int64_t)r
                                                                     : (int64_t)(-9223372036854775807LL - 1);
}
#define FIST16(v) klb_fist16((fpreg)(v))
#define FIST32(v) klb_fist32((fpreg)(v))
#define FIST64(v) klb_fist64((fpreg)(v))

/* C3 C2 C0 of a comparison: greater 000, less 001, equal 100, unordered 111. */
#define KLB_FSW_CC 0x4700u
static inline void klb_fcom(fpreg a, fpreg b)
{
    uint32_t cc = a > b ? 0 : a < b ? 0x0100 : a == b ? 0x4000 : 0x4500;
    cpu.fsw = (uint16_t)((cpu.fsw & ~KLB_FSW_CC) | cc);
}
static inline void klb_fcomi(fpreg a, fpreg b)
{
    int gt = a > b, lt = a < b, eq = a == b;
    int un = !gt && !lt && !eq;
    cpu.zf = eq || un;
    cpu.pf = un;
    cpu.cf = lt || un;
    cpu.of = cpu.sf = cpu.af = 0;
}
#define FCOM(a, b) klb_fcom((fpreg)(a), (fpreg)(b))
#define FCOMI(a, b) klb_fcomi((fpreg)(a), (fpreg)(b))

static inline void klb_fxam(void)
{
    uint64_t bits = klb_f64_bits(ST(0));
    uint32_t e = (uint32_t)(bits >> 52) & 0x7FF;
    int frac = (bits & 0xFFFFFFFFFFFFFull) != 0;
    uint32_t cc;
    if (e == 0x7FF)
        cc = frac ? 0x0100 : 0x0500; /* NaN, infinity */
    else if (e == 0)
        cc = frac ? 0x4400 : 0x4000; /* denormal, zero */
    else
        cc = 0x0400;
    if (bits >> 63)
        cc |= 0x0200;
    cpu.fsw = (uint16_t)((cpu.fsw & ~KLB_FSW_CC) | cc);
}
#define FXAM() klb_fxam()

/* 2^x - 1 and log2(1 + x) without the cancellation near zero of the plain
 * formulas: the rounding error of u divides out (Kahan's method). */
static inline fpreg klb_f2xm1(fpreg x)
{
    fpreg u = exp2(x);
    if (x - x != 0)
        return u - 1.0; /* infinity and NaN */
    if (u == 1.0)
        return x * 0.69314718055994530942;
    if (u - 1.0 == -1.0)
        return -1.0;
    return (u - 1.0) * x / log2(u);
}
static inline fpreg klb_log2p1(fpreg x)
{
    fpreg u = 1.0 + x;
    if (u == 1.0)
        return x * 1.4426950408889634074;
    if (u - u != 0 || u == 0)
        return log2(u);
    return log2(u) * x / (u - 1.0);
}
#define F2XM1(v) klb_f2xm1((fpreg)(v))
#define FLOG2P1(v) klb_log2p1((fpreg)(v))

/* fxtract: ST(1) the unbiased exponent, ST(0) the significand.  Zero gives an
 * exponent of -inf and keeps its signed zero, infinity an exponent of +inf;
 * a NaN goes to both. */
static inline void klb_fxtract(void)
{
    fpreg v = ST(0), sig = v;
    int e;
    if (v == 0)
        ST(0) = klb_f64_of(0xFFF0000000000000ull);
    else if (v != v)
        ST(0) = v;
    else if (v - v != 0)
        ST(0) = klb_f64_of(0x7FF0000000000000ull);
    else {
        e = ilogb(v);
        ST(0) = (fpreg)e;
        sig = scalbn(v, -e);
    }
    FPUSH(sig);
}
#define FXTRACT() klb_fxtract()

/* The remainder with the quotient truncated toward zero, built from the
 * exported IEEE remainder: moving its result by one divisor toward the
 * dividend's sign is exact.  The quotient's low three bits come from the same
 * reduction modulo eight divisors. */
static inline fpreg klb_trunc_rem(fpreg x, fpreg y)
{
    fpreg r = remainder(x, y), ay = fabs(y);
    if (x >= 0 && r < 0)
        r += ay;
    else if (x < 0 && r > 0)
        r -= ay;
    return r;
}
static inline void klb_fprem(void)
{
    fpreg x = ST(0), y = ST(1), ay = fabs(y), r = klb_trunc_rem(x, y);
    uint32_t q = 0, cc;
    if (r == r && ay != 0 && ay - ay == 0)
        q = (uint32_t)floor((fabs(klb_trunc_rem(x, 8.0 * y)) - fabs(r)) / ay + 0.5) & 7;
    cc = (q & 4 ? 0x0100 : 0) | (q & 2 ? 0x4000 : 0) | (q & 1 ? 0x0200 : 0);
    ST(0) = r;
    cpu.fsw = (uint16_t)((cpu.fsw & ~KLB_FSW_CC) | cc);
}
#define FPREM() klb_fprem()

/* The 28-byte protected-mode environment: control, status (with TOP) and tag
 * words in 4-byte slots, then instruction and operand pointers, kept 0. */
static inline void klb_fldenv(uint32_t a)
{
    uint16_t sw = RW(a + 4);
    cpu.fcw = RW(a);
    cpu.fsw = sw & 0xC7FF;
    cpu.ftop = (sw >> 11) & 7;
    cpu.ftag = RW(a + 8);
}
static inline void klb_fnstenv(uint32_t a)
{
    WD(a, 0xFFFF0000u | cpu.fcw);
    WD(a + 4, 0xFFFF0000u | FSTSW());
    WD(a + 8, 0xFFFF0000u | cpu.ftag);
    WD(a + 12, 0);
    WD(a + 16, 0);
    WD(a + 20, 0);
    WD(a + 24, 0xFFFF0000u);
    cpu.fcw |= 0x3F;
}
static inline void klb_frstor(uint32_t a)
{
    uint32_t i;
    klb_fldenv(a);
    for (i = 0; i < 8; i++)
        ST(i) = klb_fld80(a + 28 + 10 * i);
}
static inline void klb_fnsave(uint32_t a)
{
    uint32_t i;
    klb_fnstenv(a);
    for (i = 0; i < 8; i++)
        klb_fst80(a + 28 + 10 * i, ST(i));
    FNINIT();
}
#define FLDENV(a) klb_fldenv((uint32_t)(a))
#define FNSTENV(a) klb_fnstenv((uint32_t)(a))
#define FRSTOR(a) klb_frstor((uint32_t)(a))
#define FNSAVE(a) klb_fnsave((uint32_t)(a))

#ifdef __cplusplus
}
#endif

#endif
