/* Support routines compiled into every game module.  TinyCC 0.9.27 has no
 * bit-scan or byte-swap builtins, so the generated code calls these; and the
 * module is built with -nostdlib, which drops TinyCC's own runtime library:
 * its variable-argument and unsigned 64-bit conversion helpers are here. */
#include "cpu.h"

#ifdef __TINYC__
int __builtin_ctz(unsigned int x)
{
    int n = 0;
    if (x == 0)
        return 32;
    if (!(x & 0xFFFFu)) { n += 16; x >>= 16; }
    if (!(x & 0xFFu)) { n += 8; x >>= 8; }
    if (!(x & 0xFu)) { n += 4; x >>= 4; }
    if (!(x & 3u)) { n += 2; x >>= 2; }
    return n + !(x & 1u);
}

int __builtin_clz(unsigned int x)
{
    int n = 0;
    if (x == 0)
        return 32;
    if (!(x & 0xFFFF0000u)) { n += 16; x <<= 16; }
    if (!(x & 0xFF000000u)) { n += 8; x <<= 8; }
    if (!(x & 0xF0000000u)) { n += 4; x <<= 4; }
    if (!(x & 0xC0000000u)) { n += 2; x <<= 2; }
    return n + !(x & 0x80000000u);
}

unsigned int __builtin_bswap32(unsigned int x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

#ifdef __x86_64__
/* TinyCC's va_arg asks this for the address of the next argument of a
 * class; __builtin_va_list is TinyCC's form of the x86-64 System V va_list. */
enum { KLB_VA_GEN_REG, KLB_VA_FLOAT_REG, KLB_VA_STACK };

void *__va_arg(__builtin_va_list ap, int arg_type, int size, int align)
{
    char *p;
    size = (size + 7) & ~7;
    if (align < 8)
        align = 8;
    if (arg_type == KLB_VA_GEN_REG && ap->gp_offset + size <= 48) {
        ap->gp_offset += size;
        return ap->reg_save_area + ap->gp_offset - size;
    }
    if (arg_type == KLB_VA_FLOAT_REG) {
        if (ap->fp_offset < 128 + 48) {
            ap->fp_offset += 16;
            return ap->reg_save_area + ap->fp_offset - 16;
        }
        size = 8;
    }
    p = (char *)(((uintptr_t)ap->overflow_arg_area + align - 1) & ~(uintptr_t)(align - 1));
    ap->overflow_arg_area = p + size;
    return p;
}
#endif

/* Unsigned 64-bit conversions. A double or float converts to long double
 * exactly; integers of 2^63 and above go through a halved value. */

/* From the bits: TinyCC's own long double to long long conversion goes
 * through a double and loses the low bits of large values. */
unsigned long long __fixunsxfdi(long double d)
{
    union {
        long double d;
        struct {
            unsigned long long mantissa; /* with the explicit integer bit */
            unsigned short sign_exponent;
        } bits;
    } u;
    unsigned long long r;
    int e;
    u.d = d;
    e = (u.bits.sign_exponent & 0x7FFF) - 16383;
    if (e < 0)
        r = 0;
    else if (e > 63)
        r = 0x8000000000000000ull; /* out of range: the x87's integer indefinite */
    else
        r = u.bits.mantissa >> (63 - e);
    return (u.bits.sign_exponent & 0x8000) ? 0 - r : r;
}

unsigned long long __fixunsdfdi(double d)
{
    return __fixunsxfdi(d);
}

unsigned long long __fixunssfdi(float f)
{
    return __fixunsxfdi(f);
}

double __floatundidf(unsigned long long x)
{
    double d;
    if ((long long)x >= 0)
        return (double)(long long)x;
    /* Keep the low bit so the halved value rounds as the whole one would. */
    d = (double)(long long)((x >> 1) | (x & 1));
    return d + d;
}

float __floatundisf(unsigned long long x)
{
    float f;
    if ((long long)x >= 0)
        return (float)(long long)x;
    f = (float)(long long)((x >> 1) | (x & 1));
    return f + f;
}

long double __floatundixf(unsigned long long x)
{
    long double d = (long double)(long long)x;
    if ((long long)x < 0)
        d += 18446744073709551616.0L;
    return d;
}
#endif
