// DPMI memory: conventional blocks with a selector each (20000h..A0000h) and
// extended blocks from 16 MiB to 1 GiB with an uncommitted page after each.
#ifndef KLB_DPMIMEM_H
#define KLB_DPMIMEM_H

#include <stdint.h>

#define DOS_LO 0x20000u
#define DOS_HI 0xA0000u
#define DOS_BLOCKS 64
#define XMEM_LO 0x1000000u
#define XMEM_HI 0x40000000u
#define XMEM_MAX_REQUEST 0x3F000000u
#define XMEM_BLOCKS 4096

struct DosBlock {
    uint32_t base;
    uint32_t size;  // paragraphs
    uint16_t selector;
    uint8_t used;
};

struct MemBlock {
    uint32_t base;  // also the DPMI handle
    uint32_t size;  // committed bytes, a multiple of 4096
    uint8_t used;
};

extern DosBlock dosblk[DOS_BLOCKS];
extern MemBlock memblk[XMEM_BLOCKS];
extern uint32_t nmemblk;
extern uint32_t heap_top;

uint32_t dosmem_alloc(uint32_t paragraphs, uint16_t *segment, uint16_t *selector);
int dosmem_find(uint32_t key, bool by_segment);
void dosmem_free(int index);
int dosmem_resize(int index, uint32_t paragraphs, uint32_t *max);
uint32_t dosmem_largest(void);
uint32_t xmem_alloc(uint32_t bytes);
extern "C" bool dpmi_in_heap(uint32_t address, uint32_t length);

// INT 31h functions 0100h-0102h and 0500h-0503h on cpu.
void dpmi_dos_alloc(void);
void dpmi_dos_free(void);
void dpmi_dos_resize(void);
void dpmi_mem_info(void);
void dpmi_mem_alloc(void);
void dpmi_mem_free(void);
void dpmi_mem_resize(void);

#endif
