// Shared by the guest runtime tests: the one guest reservation of a test
// process, and generated-style C compiled in memory by TinyCC.
#ifndef KLB_GUESTFIX_H
#define KLB_GUESTFIX_H

#include <libtcc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

// Fatal errors end at once instead of showing a box. The reservation can be
// made only once per process; forked children inherit it.
static inline void guest_test_init(void) {
    static bool done;
    opt_headless = true;
    if (!done) guest_mem_init();
    done = true;
}

struct TccSym {
    const char *name;
    const void *addr;
};

static inline void tcc_err(void *, const char *msg) { fprintf(stderr, "tcc: %s\n", msg); }

// Compiles text against the runtime headers and binds the runtime's symbols
// plus extra; aborts the test program when TinyCC refuses it.
static inline TCCState *tcc_build(const std::string &text, const std::vector<TccSym> &extra = {}) {
    TCCState *s = tcc_new();
    tcc_set_error_func(s, nullptr, tcc_err);
    tcc_set_lib_path(s, "/usr/lib/x86_64-linux-gnu/tcc");
    tcc_set_options(s, "-nostdlib");
    tcc_add_include_path(s, source_path("tcc/runtime").c_str());
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    char base[32];
    snprintf(base, sizeof base, "%#llxULL", (unsigned long long)GUEST_BASE);
    tcc_define_symbol(s, "GUEST_BASE", base);
    if (tcc_compile_string(s, text.c_str()) < 0) abort();
    const TccSym runtime[] = {
        {"cpu", &cpu},
        {"rt_shadow", rt_shadow},
        {"rt_shadow_top", &rt_shadow_top},
        {"rt_call", (const void *)rt_call},
        {"rt_jump", (const void *)rt_jump},
        {"rt_ret_mismatch", (const void *)rt_ret_mismatch},
        {"rt_bad_ret", (const void *)rt_bad_ret},
        {"rt_register_cb", (const void *)rt_register_cb},
        {"rt_load_seg", (const void *)rt_load_seg},
        {"rt_log", (const void *)rt_log},
        {"fatal", (const void *)fatal},
    };
    for (const TccSym &r : runtime) tcc_add_symbol(s, r.name, r.addr);
    for (const TccSym &r : extra) tcc_add_symbol(s, r.name, r.addr);
    if (tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) abort();
    return s;
}

static inline GuestFn tcc_fn(TCCState *s, const char *name) {
    GuestFn f = (GuestFn)tcc_get_symbol(s, name);
    if (!f) abort();
    return f;
}

// A fresh guest CPU with flat selectors and a stack in low memory.
static inline void cpu_fresh(uint32_t esp = 0x90000) {
    memset(&cpu, 0, sizeof cpu);
    cpu.iflag = 1;
    rt_load_seg(SEG_CS, 0x08);
    rt_load_seg(SEG_DS, 0x10);
    rt_load_seg(SEG_SS, 0x10);
    rt_load_seg(SEG_ES, 0x10);
    ESP = esp;
    rt_shadow_top = 0;
}

#endif
