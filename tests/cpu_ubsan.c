/* Runs every helper at every width, count, direction and edge value with
 * UBSan trapping: an undefined shift, overflow, misaligned access or
 * out-of-range conversion in the headers ends the run. */
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>

/* Guest memory is a heap block here: the build passes -DGUEST_BASE=klb_test_base. */
extern uintptr_t klb_test_base;
#include "rm.h"

/* The headers name these variables without defining them, so this program supplies its own; main()
   sets klb_test_base before the first helper runs. */
uintptr_t klb_test_base;
CpuState cpu;
int log_level;
volatile uint32_t rt_irq_pending;
uint32_t rt_shadow[RT_SHADOW_SIZE];
uint32_t rt_shadow_top;

/* Each side of the sign bit and the all-ones value for 8, 16 and 32 bits. */
static const uint32_t EDGES[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
/* Includes values just out of range for an integer store: 40000 for 16 bits, 2147483648 for 32 and
   9.3e18 for 64. */
static const double VALUES[] = {0.0, -0.0, 0.5, -2.5, 1e300, -1e300, 9.3e18, -9.3e18, 2147483648.0,
                                40000.0, DBL_MAX, DBL_MIN, 4.9e-324, INFINITY, -INFINITY, NAN};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Unsigned, so adding up arbitrary results wraps and is not itself an overflow that UBSan would
   trap. */
static uint32_t sink;

static void flags(void)
{
    static const uint32_t widths[] = {8, 16, 32};
    size_t i, j, w;
    for (w = 0; w < COUNT(widths); w++)
        for (i = 0; i < COUNT(EDGES); i++)
            for (j = 0; j < COUNT(EDGES); j++) {
                uint32_t c;
                FLAGS_SUB(EDGES[i], EDGES[j], widths[w]);
                sink += GET_EFLAGS() + PARITY(EDGES[i]);
                /* Counts run past the widest operand, 32. The rotates take in the carry, so it is
                   set anew for each count. */
                for (c = 0; c < 64; c++) {
                    cpu.cf = c & 1;
                    sink += RCL(EDGES[i], c, widths[w]) + RCR(EDGES[j], c, widths[w]);
                }
            }
    SET_EFLAGS(sink);
}

/* Odd addresses, both directions, the 16-bit wrap of the rm_ forms. */
static void strings(void)
{
    uint32_t df;
    for (df = 0; df < 2; df++) {
        cpu.df = df;
#define RUN(call) do { ESI = 0x10001; EDI = 0x20003; ECX = 5; EAX = 0x41424344; cpu.zf = 0; call; } while (0)
/* SI is 3 below the wrap: forward words are read at FFFDh, FFFFh, then 0001h. Backward, DI goes
   from 0001h to FFFFh. */
#define RUN_RM(call) do { ESI = 0xFFFD; EDI = 0x0001; ECX = 5; EAX = 0x41424344; cpu.zf = 0; call; } while (0)
#define ALL(P, S) \
        RUN(P##movs##S(0)); RUN(P##rep_movs##S(0x100)); RUN(P##stos##S()); RUN(P##rep_stos##S()); \
        RUN(P##lods##S(0)); RUN(P##rep_lods##S(0)); RUN(P##scas##S()); RUN(P##repe_scas##S()); \
        RUN(P##repne_scas##S()); RUN(P##cmps##S(0)); RUN(P##repe_cmps##S(0)); RUN(P##repne_cmps##S(0))
#define ALL_RM(S) \
        RUN_RM(rm_movs##S(0x10000)); RUN_RM(rm_rep_movs##S(0x10000)); RUN_RM(rm_stos##S()); \
        RUN_RM(rm_rep_stos##S()); RUN_RM(rm_lods##S(0x10000)); RUN_RM(rm_rep_lods##S(0x10000)); \
        RUN_RM(rm_scas##S()); RUN_RM(rm_repe_scas##S()); RUN_RM(rm_repne_scas##S()); \
        RUN_RM(rm_cmps##S(0x10000)); RUN_RM(rm_repe_cmps##S(0x10000)); RUN_RM(rm_repne_cmps##S(0x10000))
        ALL(, b); ALL(, w); ALL(, d);
        /* Moves the rm_ destinations to 30000h..3FFFFh, within the heap block; cleared again so
           that the plain forms of the next direction start from base 0. */
        cpu.sbase[SEG_ES] = 0x30000;
        ALL_RM(b); ALL_RM(w); ALL_RM(d);
        cpu.sbase[SEG_ES] = 0;
    }
    cpu.df = 0;
}

static void fpu(void)
{
    size_t i, j;
    uint32_t rc;
    FNINIT();
    for (rc = 0; rc < 4; rc++) {
        /* Rounding control is bits 10 and 11, clear in 37Fh; rc = 3 gives F7Fh. */
        cpu.fcw = (uint16_t)(0x37F | rc << 10);
        for (i = 0; i < COUNT(VALUES); i++) {
            double v = VALUES[i];
            sink += (uint32_t)FIST16(v) + (uint32_t)FIST32(v) + (uint32_t)FIST64(v);
            sink += FROUND(v) > 0;
            FST80(0x40001, v);
            FST32(0x40011, v);
            sink += FLD80(0x40001) == v;
            sink += FLD32(0x40011) > 0;
            FPUSH(v);
            FXAM();
            /* ST(1) stays v while ST(0) takes each value; FPREM overwrites only ST(0), so the pop
               leaves v for the next pair. */
            for (j = 0; j < COUNT(VALUES); j++) {
                FPUSH(VALUES[j]);
                FCOM(ST(0), ST(1));
                FCOMI(ST(0), ST(1));
                FPREM();
                FPOP();
            }
            FPOP();
        }
    }
    FNSAVE(0x40101);
    FRSTOR(0x40101);
    FNSTENV(0x40201);
    FLDENV(0x40201);
    sink += FSTSW();
}

int main(void)
{
    uint8_t *mem = calloc(0x50000, 1);
    if (!mem)
        return 1;
    klb_test_base = (uintptr_t)mem;
    flags();
    strings();
    fpu();
    printf("ok\n");
    free(mem);
    /* Always 0: results are not checked, and a failure shows only as a trap that ends the run
       before "ok". */
    return (int)(sink & 0);
}
