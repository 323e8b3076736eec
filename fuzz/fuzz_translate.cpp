// The decoder, code discovery and the translators on any bytes: a flat image
// of 16-bit (driver) or 32-bit code is walked from a few entries and every
// function found is translated. Translation ends in C text that TinyCC
// compiles (as the game module's build does), or in a refusal through
// rc_fatal; never in a crash.
//
// Input: byte 0 bit 0 selects 16-bit real-mode code; bytes 1..6 are three
// more entries (16 bits each, taken modulo the code size); the code follows.
#include <libtcc.h>
#include <string.h>

#include "fuzz/fuzz.h"
#include "fuzz/release.h"

enum { HEADER = 7 };

struct Run {
    Analysis an;
    Prog prog;
    const uint8_t *code;
    size_t size;
    int mode16;
    uint32_t entries[4];
    size_t entry_count;
    size_t generated;
    StrBuf unit;  // the translation unit, as the generated files declare it
};

static void discover(void *arg) {
    Run *r = (Run *)arg;
    an_init_raw(&r->an, r->code, r->size, r->mode16);
    an_explore_merge(&r->an, r->entries, r->entry_count);
    prog_init(&r->prog, &r->an, nullptr, 0, r->mode16, r->mode16 ? "d_fz_" : "f_");
    prog_solve(&r->prog, 1);
}

static void generate(void *arg) {
    Run *r = (Run *)arg;
    uint32_t entry = r->prog.function_list[r->generated];
    uint32_t unsupported = 0;
    const char *text = prog_generate(&r->prog, entry, &unsupported);
    fuzz_check_function(text, entry);
    if (r->mode16) buf_add(&r->unit, "static ");
    buf_add(&r->unit, text);
    buf_add(&r->unit, "\n");
}

static char tcc_error[512];

static void on_tcc_error(void *, const char *message) {
    if (!tcc_error[0]) snprintf(tcc_error, sizeof tcc_error, "%s", message);
}

#define STR2(x) #x
#define STR(x) STR2(x)

static void compile(const Run *r) {
    TCCState *s = tcc_new();
    if (!s) abort();
    tcc_error[0] = 0;
    tcc_set_error_func(s, nullptr, on_tcc_error);
    tcc_set_options(s, "-nostdinc -nostdlib -w");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(s, KLB_FUZZ_TCC_RUNTIME);
    tcc_define_symbol(s, "GUEST_BASE", STR(GUEST_BASE));
    int result = tcc_compile_string(s, r->unit.data);
    tcc_delete(s);
    FUZZ_CHECK(result == 0 && !tcc_error[0], "TinyCC refuses the translation: %s\n%.2000s", tcc_error, r->unit.data);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size <= HEADER) return -1;
    static Run r;
    r = Run{};
    r.size = size - HEADER;
    // An exact copy of the code, so that ASan sees any read past its end.
    uint8_t *code = (uint8_t *)malloc(r.size);
    memcpy(code, data + HEADER, r.size);
    r.code = code;
    r.mode16 = data[0] & 1;
    r.entries[r.entry_count++] = 0;
    for (int i = 0; i < 3; i++) {
        uint32_t e = (uint32_t)(data[1 + 2 * i] | data[2 + 2 * i] << 8);
        if (e) r.entries[r.entry_count++] = e % (uint32_t)r.size;
    }
    if (!fuzz_trap(discover, &r)) {
        buf_add(&r.unit, r.mode16 ? "#include \"rm.h\"\n" : "#include \"cpu.h\"\n");
        for (size_t i = 0; i < r.prog.function_count; i++) {
            uint32_t f = r.prog.function_list[i];
            if (r.mode16) buf_addf(&r.unit, "static void d_fz_%04x(void);\n", f);
            else buf_addf(&r.unit, "void f_%08x(void);\nvoid f_%08x_orig(void);\n", f, f);
        }
        if (r.mode16) buf_add(&r.unit, "void d_fz_dispatch(uint32_t off);\n");
        for (r.generated = 0; r.generated < r.prog.function_count; r.generated++)
            if (fuzz_trap(generate, &r)) break;
        if (r.generated == r.prog.function_count) compile(&r);
    }
    buf_free(&r.unit);
    prog_free(&r.prog);
    analysis_free(&r.an);
    arena_reset();
    free(code);
    return 0;
}
