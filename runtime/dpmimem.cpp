// Both arenas only grow: nothing goes back to the host. Freed extended blocks
// stay committed for reuse; freed conventional blocks leave gaps filled from
// the bottom.
#include "runtime/dpmimem.h"

#include <string.h>

#include "cpu.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"

// Hands out guest memory from two arenas and serves the matching INT 31h functions on the cpu
// registers. Conventional blocks sit in dosblk in no address order, so placement and free-space
// searches compare against the whole table. Extended blocks are appended to memblk at heap_top,
// and their rows are never removed, only marked unused and taken again. The dpmi_ functions look
// blocks up by selector or base address, call the allocators and turn a failure into carry and an
// error code.
DosBlock dosblk[DOS_BLOCKS];
MemBlock memblk[XMEM_BLOCKS];
uint32_t nmemblk;
uint32_t heap_top = XMEM_LO;

static uint32_t dos_end(const DosBlock *b) { return b->base + b->size * 16; }

uint32_t dosmem_alloc(uint32_t paragraphs, uint16_t *segment, uint16_t *selector) {
    // 64 bits keep a huge paragraph count from wrapping to a small length that would seem to fit.
    uint64_t len = (uint64_t)paragraphs * 16;
    uint64_t cand = DOS_LO;
    // First fit over an unsorted table: each overlap moves the candidate to that block's end, and
    // the passes repeat until one finds no overlap, since a move can run into a block already
    // checked.
    for (bool moved = true; moved;) {
        moved = false;
        for (const DosBlock &b : dosblk)
            if (b.used && b.base < cand + len && cand < dos_end(&b)) {
                cand = (dos_end(&b) + 15u) & ~15u;
                moved = true;
            }
    }
    if (cand + len > DOS_HI) return 0;
    int row = -1;
    for (int i = 0; i < DOS_BLOCKS && row < 0; i++)
        if (!dosblk[i].used) row = i;
    if (row < 0) return 0;
    // Taken only once space and a row are certain, so a failed request uses up no selector.
    uint16_t sel = sel_alloc((uint32_t)cand, len ? (uint32_t)len - 1 : 0);
    dosblk[row] = {(uint32_t)cand, paragraphs, sel, 1};
    *segment = (uint16_t)(cand >> 4);
    *selector = sel;
    memset((void *)(uintptr_t)(GUEST_BASE + cand), 0, len);
    return (uint32_t)cand;
}

int dosmem_find(uint32_t key, bool by_segment) {
    for (int i = 0; i < DOS_BLOCKS; i++)
        if (dosblk[i].used && (by_segment ? dosblk[i].base == key * 16 : dosblk[i].selector == key)) return i;
    return -1;
}

void dosmem_free(int index) {
    dosblk[index].used = 0;
    sel_free(dosblk[index].selector);
}

int dosmem_resize(int index, uint32_t paragraphs, uint32_t *max) {
    DosBlock *b = &dosblk[index];
    // A block never moves, so it can grow only to the nearest used block above it. With base
    // 20000h and a neighbour at 21000h, room is 100h paragraphs.
    uint32_t limit = DOS_HI;
    for (int i = 0; i < DOS_BLOCKS; i++)
        if (i != index && dosblk[i].used && dosblk[i].base > b->base && dosblk[i].base < limit) limit = dosblk[i].base;
    uint32_t room = (limit - b->base) / 16;
    if (paragraphs > room) {
        *max = room;
        return 0;
    }
    b->size = paragraphs;
    sel_set_limit(b->selector, paragraphs ? paragraphs * 16 - 1 : 0);
    return 1;
}

// Walks upward from DOS_LO, jumping over blocks and measuring the gaps between them. A single
// block at 20000h..30000h leaves 7000h paragraphs.
uint32_t dosmem_largest(void) {
    uint32_t best = 0, point = DOS_LO;
    while (point < DOS_HI) {
        const DosBlock *inside = nullptr;
        uint32_t next = DOS_HI;
        for (const DosBlock &b : dosblk) {
            if (!b.used) continue;
            if (b.base <= point && point < dos_end(&b)) inside = &b;
            else if (b.base > point && b.base < next) next = b.base;
        }
        if (inside) {
            point = dos_end(inside);
            continue;
        }
        uint32_t gap = (next - point) / 16;
        if (gap > best) best = gap;
        point = next;
    }
    return best;
}

uint32_t xmem_alloc(uint32_t n) {
    // Also keeps the rounding below from wrapping past 32 bits.
    if (n > XMEM_MAX_REQUEST) return 0;
    uint32_t size = (n + 0xFFFu) & ~0xFFFu;
    // A freed block is reused whole, without splitting: a 10000h block given to a 1000h request
    // keeps its full size, and all of it is cleared.
    for (uint32_t i = 0; i < nmemblk; i++)
        if (!memblk[i].used && memblk[i].size >= size) {
            memblk[i].used = 1;
            memset((void *)(uintptr_t)(GUEST_BASE + memblk[i].base), 0, memblk[i].size);
            return memblk[i].base;
        }
    if (size > XMEM_HI - heap_top || nmemblk == XMEM_BLOCKS) return 0;
    uint32_t base = heap_top;
    // Caps the gap at the arena's end, so heap_top never passes XMEM_HI and the subtraction in the
    // size check cannot wrap.
    uint32_t rest = XMEM_HI - base - size;
    // An uncommitted page after each block makes an overrun fault instead of
    // entering the next block.
    heap_top = base + size + (rest < 4096 ? rest : 4096);
    mem_commit(base, size);
    memblk[nmemblk++] = {base, size, 1};
    return base;
}

bool dpmi_in_heap(uint32_t a, uint32_t len) {
    for (uint32_t i = 0; i < nmemblk; i++) {
        const MemBlock *b = &memblk[i];
        // The range must lie inside one used block. Comparing differences avoids a + len, which
        // could wrap: in a 1000h block, offset FF0h with length 20h fails because FF0h exceeds
        // FE0h.
        if (b->used && b->base <= a && len <= b->size && a - b->base <= b->size - len) return true;
    }
    return false;
}

static void set_err(uint16_t code) {
    cpu.cf = 1;
    AX = code;
}

void dpmi_dos_alloc(void) {
    uint16_t seg, sel;
    if (!dosmem_alloc(BX, &seg, &sel)) {
        set_err(0x0008);
        // On failure the game learns the largest size it could still ask for.
        BX = (uint16_t)dosmem_largest();
        return;
    }
    AX = seg;
    DX = sel;
    cpu.cf = 0;
}

void dpmi_dos_free(void) {
    int i = dosmem_find(DX, false);
    if (i >= 0) dosmem_free(i);
    cpu.cf = 0;
}

void dpmi_dos_resize(void) {
    int i = dosmem_find(DX, false);
    if (i < 0) return set_err(0x8022);
    uint32_t max;
    if (!dosmem_resize(i, BX, &max)) {
        set_err(0x0008);
        BX = (uint16_t)max;
        return;
    }
    cpu.cf = 0;
}

void dpmi_mem_info(void) {
    uint32_t a = cpu.sbase[SEG_ES] + EDI;
    // Counts only the space above heap_top; freed blocks are left out although xmem_alloc can
    // reuse them.
    uint32_t largest = XMEM_HI - heap_top, pages = largest / 4096;
    const uint32_t v[12] = {largest, pages, pages, pages, 0x3F000, pages, 0x3F000, pages, 0,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    for (int i = 0; i < 12; i++) WD(a + 4 * i, v[i]);
    cpu.cf = 0;
}

static void answer_block(uint32_t a) {
    BX = (uint16_t)(a >> 16);
    CX = (uint16_t)a;
    // The handle is the block's address, so both register pairs carry the same value.
    SI = (uint16_t)(a >> 16);
    DI = (uint16_t)a;
    cpu.cf = 0;
}

static uint32_t bx_cx(void) { return (uint32_t)BX << 16 | CX; }
static uint32_t si_di(void) { return (uint32_t)SI << 16 | DI; }

void dpmi_mem_alloc(void) {
    uint32_t n = bx_cx();
    uint32_t a = xmem_alloc(n);
    if (!a) return set_err(0x8013);
    rt_log(LOG_DEBUG, "DPMI alloc %#x bytes at %#x", n, a);
    answer_block(a);
}

static int used_block(uint32_t handle) {
    for (uint32_t i = 0; i < nmemblk; i++)
        if (memblk[i].used && memblk[i].base == handle) return (int)i;
    return -1;
}

void dpmi_mem_free(void) {
    int i = used_block(si_di());
    if (i >= 0) memblk[i].used = 0;
    cpu.cf = 0;
}

void dpmi_mem_resize(void) {
    uint32_t n = bx_cx();
    int i = used_block(si_di());
    if (i < 0) return set_err(0x8023);
    // Shrinking keeps the block, its address and its recorded size.
    if (n <= memblk[i].size) return answer_block(memblk[i].base);
    // The old block is still marked used here, so the search cannot pick it and clear the data
    // before the copy.
    uint32_t a = xmem_alloc(n);
    if (!a) return set_err(0x8013);
    memmove((void *)(uintptr_t)(GUEST_BASE + a), (const void *)(uintptr_t)(GUEST_BASE + memblk[i].base), memblk[i].size);
    memblk[i].used = 0;
    answer_block(a);
}
