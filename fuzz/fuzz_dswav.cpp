// The loader of the handheld pieces on any file: a piece of 16-bit mono PCM
// with a rate and at least one sample that the file's bytes hold, or a
// refusal that leaves nothing behind. AddressSanitizer sees any read past
// the file, LeakSanitizer a copy kept on a refusal.
#define _GNU_SOURCE 1
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "devices/dsmusic.h"
#include "fuzz/fuzz.h"
#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        log_level = LOG_ERROR;  // a refusal warns; that is not a finding
        fd = memfd_create("piece", 0);
        if (fd < 0) abort();
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
    DsPiece p = {};
    if (!dsmusic_load(path, &p)) {
        FUZZ_CHECK(p.samples == nullptr, "refused, but samples kept");
        return 0;
    }
    FUZZ_CHECK(p.rate != 0, "a piece without a rate");
    FUZZ_CHECK(p.sample_count >= 1 && p.sample_count * 2 + 44 <= size, "%llu samples from %zu bytes",
               (unsigned long long)p.sample_count, size);
    long sum = 0;
    for (uint64_t k = 0; k < p.sample_count; k++) sum += p.samples[k];
    (void)sum;
    free(p.samples);
    return 0;
}
