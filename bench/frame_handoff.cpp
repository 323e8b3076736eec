// Conversion and hand-off of one 1920 x 1080 8-bit frame into the frame slot
// (palette lookup to 32-bit colour under the frame lock), against a plain
// memcpy of the same frame at 32 bits. Reports both times and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/host_posix.h"
#include "devices/platform_sdl.h"

enum { W = 1920, H = 1080, ROUNDS = 200 };

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : ROUNDS;
    if (rounds < 1) rounds = ROUNDS;
    platform_slot_init();
    std::vector<uint8_t> frame((size_t)W * H);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 2654435761u >> 24);
    uint32_t pal[256];
    for (int i = 0; i < 256; i++) pal[i] = 0xFF000000u | (uint32_t)i * 0x010203u;
    std::vector<uint32_t> src((size_t)W * H, 0x12345678u), dst((size_t)W * H);

    // Warm up both paths so the frame buffer and the pages exist.
    platform_submit_frame(frame.data(), W, H, W, pal);
    memcpy(dst.data(), src.data(), dst.size() * 4);

    uint64_t best_submit = ~0ull, best_copy = ~0ull, sum_submit = 0, sum_copy = 0;
    for (int r = 0; r < rounds; r++) {
        uint64_t t0 = host_time_us();
        platform_submit_frame(frame.data(), W, H, W, pal);
        uint64_t t1 = host_time_us();
        memcpy(dst.data(), src.data(), dst.size() * 4);
        __asm__ volatile("" : : "r"(dst.data()) : "memory");
        uint64_t t2 = host_time_us();
        sum_submit += t1 - t0;
        sum_copy += t2 - t1;
        if (t1 - t0 < best_submit) best_submit = t1 - t0;
        if (t2 - t1 < best_copy) best_copy = t2 - t1;
    }
    double avg_submit = (double)sum_submit / rounds, avg_copy = (double)sum_copy / rounds;
    printf("frame hand-off %dx%d, %d rounds\n", W, H, rounds);
    printf("  submit (convert + hand-off): avg %.0f us, best %llu us\n", avg_submit,
           (unsigned long long)best_submit);
    printf("  memcpy of the 32-bit frame:  avg %.0f us, best %llu us\n", avg_copy,
           (unsigned long long)best_copy);
    printf("  ratio submit / memcpy: avg %.2f, best %.2f\n", avg_submit / (avg_copy > 0 ? avg_copy : 1),
           (double)best_submit / (double)(best_copy ? best_copy : 1));
    return 0;
}
