// The register frame every emulated interrupt service receives and returns.
#ifndef KLB_HLE_H
#define KLB_HLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HleRegs {
    // General registers in, results out (EAX, EBX, ECX, EDX order, not the encoding order).
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    // Selectors, or real-mode segments when real_mode is 1.
    uint16_t es, ds, fs, gs;
    uint32_t cf;  // 1 reports failure; DOS and DPMI put the error code in AX
    uint32_t zf;
    uint8_t real_mode;  // 1: segments are real-mode segments and offsets 16-bit
} HleRegs;

typedef void (*HleService)(HleRegs *r);

#ifdef __cplusplus
}
#endif

#endif
