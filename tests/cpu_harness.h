// Compiles C snippets that include the generated-code headers with libtcc,
// the way the game module is built (-nostdinc -nostdlib, symbols bound by
// name), against a guest space and runtime stand-ins owned by the test.
#ifndef KLB_TESTS_CPU_HARNESS_H
#define KLB_TESTS_CPU_HARNESS_H

#include <libtcc.h>
#include <math.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "cpu.h"
#include "tests/testutil.h"

// The runtime's variables under names of our own, bound as cpu, rt_shadow...
inline CpuState harness_cpu;
inline uint32_t harness_shadow[RT_SHADOW_SIZE];
inline uint32_t harness_shadow_top;
inline volatile uint32_t harness_irq_pending;
inline int harness_log_level = 1;

struct HarnessLog {
    int mismatches;
    int mismatch_answer;
    uint32_t mismatch_expected;
    uint32_t call_returns_to;  // rt_call's callee returns here instead; 0 = where pushed
    uint32_t call_target;
    uint32_t call_shadow_top;
    uint32_t call_ret_on_stack;
    uint32_t bad_ret_expected, bad_ret_site;
    int irq_served;
};
inline HarnessLog harness_log;
inline jmp_buf harness_stop;

// 4 GiB + 64 KiB, touched pages only, like the runtime's reservation.
inline uint8_t *harness_guest() {
    static uint8_t *base;
    if (!base) {
        void *p = mmap(nullptr, (1ull << 32) + 65536, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) abort();
        base = (uint8_t *)p;
    }
    return base;
}

inline uint32_t harness_rd(uint32_t a) {
    uint32_t v;
    memcpy(&v, harness_guest() + a, 4);
    return v;
}

inline void harness_reset() {
    memset(&harness_cpu, 0, sizeof harness_cpu);
    harness_cpu.fcw = 0x37F;
    harness_cpu.ftag = 0xFFFF;
    harness_shadow_top = 0;
    harness_irq_pending = 0;
    memset(&harness_log, 0, sizeof harness_log);
}

// Stand-ins for the runtime entry points.  rt_call behaves like a translated
// function that returns at once.
extern "C" {
inline void h_rt_call(uint32_t target) {
    harness_log.call_target = target;
    harness_log.call_shadow_top = harness_shadow_top;
    harness_log.call_ret_on_stack = harness_rd(harness_cpu.reg[4]);
    harness_cpu.last_ret = harness_log.call_returns_to ? harness_log.call_returns_to : harness_log.call_ret_on_stack;
    harness_cpu.reg[4] += 4;
}
inline int h_rt_ret_mismatch(uint32_t expected, uint32_t) {
    harness_log.mismatches++;
    harness_log.mismatch_expected = expected;
    return harness_log.mismatch_answer;
}
inline void h_rt_bad_ret(uint32_t expected, uint32_t site) {
    harness_log.bad_ret_expected = expected;
    harness_log.bad_ret_site = site;
    longjmp(harness_stop, 1);
}
inline void h_rt_service_irq(void) {
    harness_log.irq_served++;
    harness_irq_pending = 0;
}
}

// Runs fn(arg); true when it ended in one of the runtime's stopping calls.
inline bool harness_expect_stop(void (*fn)(void *), void *arg) {
    if (setjmp(harness_stop)) return true;
    fn(arg);
    return false;
}

struct CpuSnippet {
    TCCState *s;
    bool ok;
    std::string messages;
};

inline std::string harness_messages;
inline void harness_on_message(void *, const char *msg) {
    harness_messages += msg;
    harness_messages += "\n";
}

// The symbols a game module may bind: the variables, the runtime entry points
// stood in for above, and the C library functions the helpers may use.
inline void harness_bind(TCCState *s) {
    struct Sym { const char *name; const void *addr; };
    const Sym syms[] = {
        {"cpu", &harness_cpu},
        {"log_level", &harness_log_level},
        {"rt_irq_pending", (const void *)&harness_irq_pending},
        {"rt_shadow", harness_shadow},
        {"rt_shadow_top", &harness_shadow_top},
        {"rt_call", (const void *)h_rt_call},
        {"rt_ret_mismatch", (const void *)h_rt_ret_mismatch},
        {"rt_bad_ret", (const void *)h_rt_bad_ret},
        {"rt_service_irq", (const void *)h_rt_service_irq},
        {"memcpy", (const void *)memcpy},
        {"memmove", (const void *)memmove},
        {"memset", (const void *)memset},
        {"floor", (const void *)(double (*)(double))floor},
        {"ceil", (const void *)(double (*)(double))ceil},
        {"trunc", (const void *)(double (*)(double))trunc},
        {"nearbyint", (const void *)(double (*)(double))nearbyint},
        {"fabs", (const void *)(double (*)(double))fabs},
        {"sqrt", (const void *)(double (*)(double))sqrt},
        {"sin", (const void *)(double (*)(double))sin},
        {"cos", (const void *)(double (*)(double))cos},
        {"tan", (const void *)(double (*)(double))tan},
        {"atan2", (const void *)(double (*)(double, double))atan2},
        {"exp2", (const void *)(double (*)(double))exp2},
        {"log2", (const void *)(double (*)(double))log2},
        {"remainder", (const void *)(double (*)(double, double))remainder},
        {"frexp", (const void *)(double (*)(double, int *))frexp},
        {"ldexp", (const void *)(double (*)(double, int))ldexp},
        {"scalbn", (const void *)(double (*)(double, int))scalbn},
        {"ilogb", (const void *)(int (*)(double))ilogb},
    };
    for (const Sym &y : syms) tcc_add_symbol(s, y.name, y.addr);
}

// Compiles src together with builtin.c; ok only without any diagnostic.
inline CpuSnippet cpu_snippet(const char *src) {
    CpuSnippet r{tcc_new(), false, ""};
    harness_messages.clear();
    tcc_set_error_func(r.s, nullptr, harness_on_message);
    tcc_set_options(r.s, "-nostdinc -nostdlib -Wall");
    tcc_set_output_type(r.s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(r.s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(r.s, source_path("tcc/runtime").c_str());
    char base[32];
    snprintf(base, sizeof base, "0x%llxULL", (unsigned long long)(uintptr_t)harness_guest());
    tcc_define_symbol(r.s, "GUEST_BASE", base);
    r.ok = tcc_add_file(r.s, source_path("tcc/lib/builtin.c").c_str()) == 0 &&
           tcc_compile_string(r.s, src) == 0;
    if (r.ok) {
        harness_bind(r.s);
        r.ok = tcc_relocate(r.s, TCC_RELOCATE_AUTO) >= 0;
    }
    r.messages = harness_messages;
    r.ok = r.ok && r.messages.empty();
    return r;
}

// Compiles src alone (no linking); the diagnostics, empty when it is clean.
inline std::string cpu_compile_only(const char *src) {
    TCCState *s = tcc_new();
    harness_messages.clear();
    tcc_set_error_func(s, nullptr, harness_on_message);
    tcc_set_options(s, "-nostdinc -nostdlib -Wall");
    tcc_set_output_type(s, TCC_OUTPUT_OBJ);
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(s, source_path("tcc/runtime").c_str());
    if (tcc_compile_string(s, src) < 0) harness_messages += "compile failed\n";
    tcc_delete(s);
    return harness_messages;
}

inline void *cpu_symbol(const CpuSnippet &s, const char *name) {
    void *p = tcc_get_symbol(s.s, name);
    if (!p) {
        fprintf(stderr, "no symbol %s in the snippet\n", name);
        abort();
    }
    return p;
}

inline void cpu_snippet_free(CpuSnippet &s) {
    tcc_delete(s.s);
    s.s = nullptr;
}

#endif
