// Differential checks of the translators: a list of instruction forms is
// assembled at 16-byte steps, each form followed by pushfd (so every flag is
// live after it) and ret, translated, and built with TinyCC against a guest
// space of the test's choosing; a reference CPU runs the same bytes.
#ifndef KLB_TESTS_ORACLE_H
#define KLB_TESTS_ORACLE_H

#include <gtest/gtest.h>
#include <libtcc.h>
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpu.h"
#include "recomp/codegen.h"
#include "tests/testutil.h"

// Form k starts at byte 16 * k, so form 2 sits at 20h. A form may take at most 14 bytes, as the
// flag push and the ret after it take two; a longer one makes the next padding count negative and
// nasm stops.
enum { ORACLE_STEP = 16 };

inline CpuState oracle_cpu;
inline uint32_t oracle_shadow[RT_SHADOW_SIZE];
inline uint32_t oracle_shadow_top;
inline volatile uint32_t oracle_irq;
inline int oracle_log_level;
inline sigjmp_buf oracle_stop;
inline uint32_t oracle_exit;  // the address rt_fallthrough left for, or 0
inline int oracle_div0;

extern "C" {
// The hooks that end a run jump back into oracle_run instead of returning to the translated code,
// so they may be called only while oracle_run is active.
inline void oracle_fallthrough(uint32_t a) {
    oracle_exit = a;
    siglongjmp(oracle_stop, 1);
}
inline void oracle_div0_at(uint32_t) {
    oracle_div0 = 1;
    siglongjmp(oracle_stop, 1);
}
// Fails the test as well as ending the run, since oracle_run itself still returns true here.
inline void oracle_unimpl(uint32_t site, const char *what) {
    ADD_FAILURE() << "untranslated at " << site << ": " << what;
    siglongjmp(oracle_stop, 1);
}
inline int oracle_ret_mismatch(uint32_t, uint32_t) { return 0; }
inline void oracle_bad_ret(uint32_t, uint32_t) { siglongjmp(oracle_stop, 1); }
inline void oracle_service_irq(void) { oracle_irq = 0; }
// The base becomes 0 whatever the selector, so a reloaded segment adds nothing to an address.
inline void oracle_load_seg(int seg, uint32_t v) {
    oracle_cpu.sreg[seg] = (uint16_t)v;
    oracle_cpu.sbase[seg] = 0;
}
}

// The vectors run in parallel: index k is form k in fn, code and text. The functions live in
// memory owned by tcc, so they can be called until tcc_delete is called on it.
struct OracleForms {
    std::string bytes;                  // the assembled program
    std::vector<void (*)(void)> fn;     // the translation of each form
    std::vector<std::vector<uint8_t>> code;  // each form's instruction bytes
    std::vector<std::string> text;      // each form as the decoder prints it
    TCCState *tcc = nullptr;
};

// Cleared at the start of each TinyCC build and printed when compiling or linking fails.
inline std::string oracle_messages;
inline void oracle_on_message(void *, const char *m) { oracle_messages += std::string(m) + "\n"; }

// bits 32: game code; bits 16: driver code (prefix d_t_).
struct OracleSymbol {
    const char *name;
    const void *addr;
};

// Fills o, which must start empty because the vectors are appended to. A failed assertion returns
// early with tcc still null and the vectors perhaps partly filled, so the caller has to check for
// a fatal failure before running anything.
inline void oracle_build(OracleForms *o, const std::vector<std::string> &forms, int bits, uintptr_t guest_base,
                         const std::vector<OracleSymbol> &extra = {}) {
    std::string src = "bits " + std::to_string(bits) + "\n";
    // Pads with nops up to the form's own offset: for k = 2 the count is 32 minus the bytes
    // assembled so far.
    for (size_t k = 0; k < forms.size(); k++)
        src += "times " + std::to_string(k * ORACLE_STEP) + "-($-$$) nop\n" + forms[k] + "\n" +
               (bits == 32 ? "pushfd\nret\n" : "pushf\nret\n");
    std::string dir = test_tmpdir("oracle");
    write_text(dir + "/p.asm", src);
    std::string out;
    ASSERT_EQ(run_command("nasm -f bin -o '" + dir + "/p.bin' '" + dir + "/p.asm'", &out), 0) << out;
    o->bytes = read_text(dir + "/p.bin");
    static Analysis an;
    // The analysis is static, so it is emptied here; otherwise instructions of an earlier build
    // would be found at the same low addresses.
    an = Analysis{};
    an_init_raw(&an, (const uint8_t *)o->bytes.data(), o->bytes.size(), bits == 16);
    std::vector<uint32_t> entries;
    for (size_t k = 0; k < forms.size(); k++) entries.push_back((uint32_t)(k * ORACLE_STEP));
    an_explore_merge(&an, entries.data(), entries.size());
    // Discovery refuses absolute addresses without fixups in a flat image;
    // each form is code by construction.
    for (uint32_t e : entries) {
        map_put(&an.funcs, e, (void *)1);
        // Walks from the entry to its first ret, adding what discovery left out. It stops early at
        // an instruction already known or at bytes that don't decode.
        for (uint32_t a = e; !map_has(&an.insns, a);) {
            Insn *insn = decode(&an, a);
            if (!insn) break;
            map_put(&an.insns, a, insn);
            if (!strncmp(insn->mnemonic, "ret", 3)) break;
            a += insn->size;
        }
    }
    static Prog prog;
    prog_init(&prog, &an, nullptr, 0, bits == 16, bits == 16 ? "d_t_" : "f_");
    prog_solve(&prog, 1);
    std::string c = bits == 16 ? "#include \"rm.h\"\n" : "#include \"cpu.h\"\n";
    uint32_t unsupported = 0;
    for (uint32_t e : entries) c += std::string(prog_generate(&prog, e, &unsupported)) + "\n";
    EXPECT_EQ(unsupported, 0u) << c;
    for (uint32_t e : entries) {
        Insn *insn = (Insn *)map_get(&an.insns, e);
        ASSERT_TRUE(insn) << forms[e / ORACLE_STEP];
        o->code.push_back(std::vector<uint8_t>(insn->bytes, insn->bytes + insn->size));
        o->text.push_back(insn->text);
    }
    TCCState *s = tcc_new();
    oracle_messages.clear();
    tcc_set_error_func(s, nullptr, oracle_on_message);
    // With no standard headers or libraries, an outside name used by the generated code must come
    // from builtin.c or from the symbol tables below.
    tcc_set_options(s, "-nostdinc -nostdlib");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(s, source_path("tcc/runtime").c_str());
    char base[32];
    snprintf(base, sizeof base, "0x%llxULL", (unsigned long long)guest_base);
    // Has to be defined before the compile, because the guest base becomes a constant in the
    // generated code.
    tcc_define_symbol(s, "GUEST_BASE", base);
    ASSERT_EQ(tcc_add_file(s, source_path("tcc/lib/builtin.c").c_str()), 0);
    ASSERT_EQ(tcc_compile_string(s, c.c_str()), 0) << oracle_messages << c;
    struct Sym {
        const char *name;
        const void *addr;
    } syms[] = {
        {"cpu", &oracle_cpu},
        {"log_level", &oracle_log_level},
        {"rt_irq_pending", (const void *)&oracle_irq},
        {"rt_shadow", oracle_shadow},
        {"rt_shadow_top", &oracle_shadow_top},
        {"rt_fallthrough", (const void *)oracle_fallthrough},
        {"rt_div0", (const void *)oracle_div0_at},
        {"rt_unimpl", (const void *)oracle_unimpl},
        {"rt_ret_mismatch", (const void *)oracle_ret_mismatch},
        {"rt_bad_ret", (const void *)oracle_bad_ret},
        {"rt_service_irq", (const void *)oracle_service_irq},
        {"rt_load_seg", (const void *)oracle_load_seg},
        {"memmove", (const void *)memmove},
        {"memcpy", (const void *)memcpy},
        {"memset", (const void *)memset},
    };
    for (const Sym &y : syms) tcc_add_symbol(s, y.name, y.addr);
    for (const OracleSymbol &y : extra) tcc_add_symbol(s, y.name, y.addr);
    // Symbols are resolved here, so they must all be added before; a name that is still unknown
    // makes this negative.
    ASSERT_GE(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << oracle_messages;
    for (uint32_t e : entries) {
        char name[32];
        // Form 2, at 20h, is d_t_0020 in driver code and f_00000020_orig in game code.
        snprintf(name, sizeof name, bits == 16 ? "d_t_%04x" : "f_%08x_orig", e);
        o->fn.push_back((void (*)(void))tcc_get_symbol(s, name));
        ASSERT_TRUE(o->fn.back()) << name;
    }
    o->tcc = s;
    arena_reset();
}

// Runs a translated form; false when it left through rt_div0.
inline bool oracle_run(void (*fn)(void)) {
    // A run that left by a jump may have left its exit address, its division flag and shadow
    // entries behind, so all three are reset first.
    oracle_exit = 0;
    oracle_div0 = 0;
    oracle_shadow_top = 0;
    // The hooks land here with a nonzero value, which skips the call. The 0 leaves the signal mask
    // out of the saved state.
    if (sigsetjmp(oracle_stop, 0) == 0) fn();
    return !oracle_div0;
}

// Packs the separate flags into their EFLAGS places: carry and zero set give 41h. The fields must
// be 0 or 1, or they would spill into other bits. Bits outside CD5h, such as the fixed bit 1, stay
// 0, so a processor's flags need that mask before they are compared.
inline uint32_t oracle_flags(const CpuState &c) {
    return c.cf | c.pf << 2 | c.af << 4 | c.zf << 6 | c.sf << 7 | c.df << 10 | c.of << 11;
}

// The reverse of oracle_flags: 41h sets carry and zero and clears the other five. Bits that have
// no field here are dropped.
inline void oracle_set_flags(CpuState *c, uint32_t f) {
    c->cf = f & 1, c->pf = (f >> 2) & 1, c->af = (f >> 4) & 1, c->zf = (f >> 6) & 1;
    c->sf = (f >> 7) & 1, c->df = (f >> 10) & 1, c->of = (f >> 11) & 1;
}

// Edge values and a seeded generator for the rest.
inline const uint32_t ORACLE_EDGES[] = {0, 1, 0x7F, 0x80, 0x7FFF, 0x8000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

// A linear congruential step modulo 2^64, so the same seed repeats the same values; a state of 0
// gives 14057B7Eh first.
inline uint32_t oracle_rand(uint64_t *s) {
    *s = *s * 6364136223846793005ull + 1442695040888963407ull;
    // The upper half is returned because the low bits of such a generator repeat after short
    // periods.
    return (uint32_t)(*s >> 32);
}

#endif
