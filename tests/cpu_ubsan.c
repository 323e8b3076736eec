/* Runs the flag helpers at every width, count and edge value with UBSan
 * trapping: any undefined shift or overflow in the headers ends the run. */
#include <stdio.h>
#include <stdlib.h>

#include "rm.h"

uintptr_t klb_test_base;
CpuState cpu;
int log_level;
volatile uint32_t rt_irq_pending;
uint32_t rt_shadow[RT_SHADOW_SIZE];
uint32_t rt_shadow_top;

static const uint32_t EDGES[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

int main(void)
{
    static const uint32_t widths[] = {8, 16, 32};
    uint32_t sink = 0;
    size_t i, j, w;
    for (w = 0; w < COUNT(widths); w++)
        for (i = 0; i < COUNT(EDGES); i++)
            for (j = 0; j < COUNT(EDGES); j++) {
                uint32_t c;
                FLAGS_SUB(EDGES[i], EDGES[j], widths[w]);
                sink += GET_EFLAGS() + PARITY(EDGES[i]);
                for (c = 0; c < 64; c++) {
                    cpu.cf = c & 1;
                    sink += RCL(EDGES[i], c, widths[w]) + RCR(EDGES[j], c, widths[w]);
                }
            }
    SET_EFLAGS(sink);
    printf("ok\n");
    return 0;
}
