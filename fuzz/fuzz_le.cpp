// The LE loader on any file: it loads, or refuses through rc_fatal, and a
// loaded image answers every query the recompiler asks of it.
#include <string.h>

#include "fuzz/fuzz.h"
#include "recomp/le.h"

struct Load {
    LeImage *image;
    const uint8_t *data;
    size_t size;
    uint32_t delta;
};

static void load(void *arg) {
    Load *l = (Load *)arg;
    le_load(l->image, l->data, l->size, l->delta);
}

static void entry_points(void *arg) {
    LeImage *image = (LeImage *)arg;
    le_entry(image);
    le_initial_esp(image);
}

static void relocate(void *arg) {
    LeImage *image = (LeImage *)arg;
    const LeObject *o = &image->objects[0];
    uint32_t len = o->size < 0x10000 ? o->size : 0x10000;
    int pieces, refs;
    le_relocate_range(image, o->base, o->base + (len ? len : 1), 1, 0x80000000u, 1, &pieces, &refs);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (fuzz_le_declared_size(data, size) > FUZZ_LE_DECLARED_MAX) return -1;
    // The loader borrows the file: an exact copy lets ASan see reads past it.
    uint8_t *file = (uint8_t *)malloc(size ? size : 1);
    memcpy(file, data, size);
    LeImage image;
    Load l = {&image, file, size, size ? (uint32_t)data[size - 1] << 16 : 0};
    if (fuzz_trap(load, &l)) {
        // A refusal may come half-way: what was taken so far is freed whole.
        le_free(&image);
        free(file);
        return 0;
    }
    fuzz_trap(entry_points, &image);
    for (int32_t k = 0; k < image.object_count; k++) {
        const LeObject *o = &image.objects[k];
        FUZZ_CHECK(o->data != nullptr, "object %d without data", k + 1);
        // Objects may overlap: the first one holding an address answers for it.
        const LeObject *at = le_object_at(&image, o->base);
        FUZZ_CHECK(at != nullptr && at <= o, "object %d not found at its base", k + 1);
        uint8_t bytes[16];
        size_t n = le_read(&image, o->base, bytes, sizeof bytes);
        uint64_t left = (uint64_t)at->size - (o->base - at->base);
        FUZZ_CHECK(n <= sizeof bytes && n <= left, "read %zu bytes at the base of object %d", n, k + 1);
    }
    for (uint64_t i = 0; i < image.fixup_count; i++) le_apply(&image, &image.fixups[i]);
    if (image.object_count > 0) fuzz_trap(relocate, &image);
    le_free(&image);
    free(file);
    return 0;
}
