// The picture reader on any file: a picture of a size it accepts, every
// pixel a palette entry (opaque) or transparent black, or a refusal that
// leaves the sizes alone. AddressSanitizer sees any read past the input or
// the pixels.
#include <stdlib.h>

#include "frontend/lbm.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int w = -1, h = -1;
    uint32_t *px = lbm_decode(data, size, &w, &h);
    if (!px) {
        FUZZ_CHECK(w == -1 && h == -1, "refused, but sizes %d x %d stored", w, h);
        return 0;
    }
    FUZZ_CHECK(w >= 1 && w <= LBM_SIZE_MAX && h >= 1 && h <= LBM_SIZE_MAX, "size %d x %d", w, h);
    for (size_t i = 0, n = (size_t)w * (size_t)h; i < n; i++)
        FUZZ_CHECK(px[i] >> 24 == 0xFF || px[i] == 0, "pixel %zu is %08x", i, px[i]);
    free(px);
    return 0;
}
