// Shared by the harnesses: rc_fatal is the readers' way to refuse input, and
// it ends the process by design; a harness turns it into a jump back to the
// start of the input, so a refusal counts as a clean rejection.
#ifndef KLB_FUZZ_H
#define KLB_FUZZ_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "recomp/le.h"
#include "recomp/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static jmp_buf fuzz_jump;
static int fuzz_armed;
static char fuzz_message[1024];

static inline void fuzz_fatal(const char *message) {
    if (!fuzz_armed) {
        // Outside a trapped call a stop is a fault of the harness or of the
        // code under test: make it a finding.
        fprintf(stderr, "rc_fatal outside a trapped call: %s\n", message);
        abort();
    }
    snprintf(fuzz_message, sizeof fuzz_message, "%s", message);
    fuzz_armed = 0;
    longjmp(fuzz_jump, 1);
}

// Runs fn(arg); returns 1 when rc_fatal stopped it, 0 when it returned.
static inline int fuzz_trap(void (*fn)(void *), void *arg) {
    rc_fatal_handler = fuzz_fatal;
    fuzz_message[0] = 0;
    if (setjmp(fuzz_jump)) return 1;
    fuzz_armed = 1;
    fn(arg);
    fuzz_armed = 0;
    return 0;
}

// Stops with a finding when a property of the output does not hold.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "property failed: %s: ", #cond);                    \
            fprintf(stderr, __VA_ARGS__);                                       \
            fprintf(stderr, "\n");                                              \
            abort();                                                            \
        }                                                                       \
    } while (0)

// Every LE object is allocated whole at its declared size, and discovery
// walks whatever code is in it (two bytes of zeros are an instruction).
// Files declaring more than a harness's limit in total are left out: the
// fuzzer's memory and time limits would report them, and size is no fault.
static const uint64_t FUZZ_LE_DECLARED_MAX = 64u << 20;

static inline uint64_t fuzz_le_declared_size(const uint8_t *data, size_t size) {
    if (size < 64) return 0;
    uint64_t hdr = le_get32(data + 0x3C);
    if (hdr + 0xB0 > size) return 0;
    uint64_t table = hdr + le_get32(data + hdr + 0x40);
    uint64_t count = le_get32(data + hdr + 0x44), total = 0;
    for (uint64_t k = 0; k < count && table + 24 * (k + 1) <= size; k++) total += le_get32(data + table + 24 * k);
    return total;
}

#endif
