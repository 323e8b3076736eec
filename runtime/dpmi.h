// DPMI 0.9 host in the flat model: descriptors supply segment bases only,
// the two interrupt vector tables, INT 31h and the simulated real-mode interrupt.
#ifndef KLB_DPMI_H
#define KLB_DPMI_H

#include <stdint.h>

#define LDT_ROWS 1024
#define SEL_FIRST_FREE 9  // selector 48h

struct DescriptorEntry {
    uint32_t base;
    uint32_t limit;
    uint16_t access;
    uint8_t used;
};

struct PmVector {
    uint16_t selector;
    uint32_t offset;
    bool hooked;
};

extern DescriptorEntry ldt[LDT_ROWS];
extern PmVector pmvec[256];
extern uint32_t rmvec[256];

void dpmi_init(void);
extern "C" void rt_load_seg(int seg, uint32_t selector);
uint32_t sel_base(uint32_t selector);
uint16_t sel_new(uint32_t base, uint32_t limit, uint16_t access);
uint16_t sel_alloc(uint32_t base, uint32_t limit);
void sel_free(uint32_t selector);
void sel_set_limit(uint32_t selector, uint32_t limit);
uint32_t pm_vector_get(int v, uint16_t *selector);
bool pm_vector_hooked(int v);
void pm_vector_set(int v, uint16_t selector, uint32_t offset);
uint32_t rm_vector_get(int v);
void dpmi_int31(void);
void dpmi_call_rm_int(int v, uint32_t address);

// The 8-byte x86 descriptor of a row, and a row from one.
void desc_encode(const DescriptorEntry *d, uint8_t out[8]);
void desc_decode(const uint8_t in[8], DescriptorEntry *d);

#endif
