// Helpers for tests that run runtime code without the full start-up.
#ifndef KLB_TEST_RTEST_H
#define KLB_TEST_RTEST_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

// The low guest megabyte (and the high memory area) at GUEST_BASE, zeroed.
static inline void test_guest_memory(void) {
    static bool mapped;
    if (!mapped) {
        void *want = (void *)(uintptr_t)GUEST_BASE;
        void *p = mmap(want, 0x110000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != want) abort();
        mapped = true;
    }
    memset((void *)(uintptr_t)GUEST_BASE, 0, 0x110000);
}

// Everything fn writes to standard error; usable inside death-test children,
// where gtest's own capture is taken.
static inline std::string stderr_of(const std::function<void()> &fn) {
    fflush(stderr);
    FILE *f = tmpfile();
    int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

#endif
