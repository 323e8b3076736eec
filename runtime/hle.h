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

// The services by vector.
void video_int10(HleRegs *r);
void input_int16(HleRegs *r);
void dos_int21(HleRegs *r);
void dos_int2f(HleRegs *r);
void input_int33(HleRegs *r);
void sound_int66(HleRegs *r);

// Results that name a register part: the low word or low byte of a 32-bit
// register, the rest left as it was.
static inline void hle_set16(uint32_t *reg, uint32_t v) { *reg = (*reg & 0xFFFF0000u) | (v & 0xFFFF); }
static inline void hle_set8(uint32_t *reg, uint32_t v) { *reg = (*reg & 0xFFFFFF00u) | (v & 0xFF); }

// Host address of a guest linear address: buffers the services read and write.
static inline uint8_t *guest_ptr(uint32_t linear) {
    return (uint8_t *)(uintptr_t)(GUEST_BASE + (uint64_t)linear);
}

#ifdef __cplusplus
}

typedef struct RmDriver RmDriver;

// The emulated services by vector.
struct HleServiceRow {
    uint8_t vector;
    HleService service;
};
enum { HLE_SERVICE_ROWS = 7 };
extern HleServiceRow hle_services[HLE_SERVICE_ROWS];
// Puts `with` in the row of `vector` and gives the service it replaced (none
// for a vector without a row, which is left alone).
HleService hle_swap_service(int vector, HleService with);

// The emulated service of a vector; also behind DPMI's simulated real-mode interrupt.
void hle_service(int vector, HleRegs *r);
// Default handler behind a vector's magic address; 1 when an emulated service
// ran, so that its CF and ZF reach the popped flags.
int hle_interrupt(int vector);
// Linear address of seg:off in the frame's terms (real-mode segment or selector).
uint32_t regs_lin(HleRegs *r, uint32_t seg, uint32_t off);
// Delivers a hardware interrupt to a guest handler offset; the interrupted
// code continues with exactly its own registers.
void call_guest_isr(uint32_t handler);
// Enters a recompiled real-mode driver as if its INT 66h handler at `seg`
// were called with the registers of `r`; results come back in `r`.
void rm_driver_call(const RmDriver *drv, uint32_t seg, HleRegs *r);

// Local time of day in seconds since midnight, behind INT 1Ah.
extern int (*hle_local_seconds)(void);
#endif

#endif
