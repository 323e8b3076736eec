/* Support routines compiled into every game module.  TinyCC 0.9.27 has no
 * bit-scan or byte-swap builtins, so the generated code calls these. */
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
#endif
