// Loader of the game's 32-bit Linear Executable: one zero-filled byte array
// per object at its relocation base plus the configured delta, with every
// internal fixup resolved and applied, and the range relocation that moves
// parts of the image into new objects.
#ifndef KLB_LE_H
#define KLB_LE_H

#include <stddef.h>
#include <stdint.h>

// LE source types that the loader applies.
enum {
    LE_FIX_SELECTOR = 2,
    LE_FIX_OFF16 = 5,
    LE_FIX_PTR1632 = 6,
    LE_FIX_OFF32 = 7,
    LE_FIX_REL32 = 8,
};

enum { LE_OBJ_EXEC = 0x0004 };

// Little-endian fields, as every LE structure stores them.
static inline uint32_t le_get16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static inline uint32_t le_get32(const uint8_t *p) { return le_get16(p) | le_get16(p + 2) << 16; }
static inline void le_put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void le_put32(uint8_t *p, uint32_t v) {
    le_put16(p, v);
    le_put16(p + 2, v >> 16);
}

struct LeObject {
    uint32_t number;      // 1-based position in the object table
    uint32_t size;        // virtual size
    uint32_t base;        // relocation base + delta
    uint32_t flags;
    uint32_t page_index;  // 1-based first entry in the object page table
    uint32_t page_count;
    uint8_t *data;        // size bytes, at least 1
};

struct LeFixup {
    uint32_t site;    // guest address of the patched bytes
    uint32_t type;    // LE source type; unknown types stay in the list
    uint32_t target;  // guest address referred to
};

struct LeImage {
    const uint8_t *data;  // the file, borrowed
    uint64_t size;
    uint32_t page_count;
    uint32_t eip_object;
    uint32_t eip;
    uint32_t esp_object;
    uint32_t esp;
    uint32_t page_size;
    uint32_t last_page_size;
    LeObject *objects;
    int32_t object_count;
    LeFixup *fixups;
    uint64_t fixup_count;
};

void le_load(LeImage *image, const uint8_t *bytes, size_t size, uint32_t delta);
void le_free(LeImage *image);
LeObject *le_object_at(const LeImage *image, uint32_t address);
size_t le_read(const LeImage *image, uint32_t address, void *out, size_t n);
uint32_t le_entry(const LeImage *image);
uint32_t le_initial_esp(const LeImage *image);
// Writes one fixup's value into the object holding its site (if any).
void le_apply(const LeImage *image, const LeFixup *fixup);
// Moves [start, end) into a new object at new_base; the returned pointer
// stays valid until the object list changes again.
LeObject *le_relocate_range(LeImage *image, uint32_t start, uint32_t end, uint32_t scale,
                            uint32_t new_base, int split, int *out_pieces, int *out_references);

#endif
