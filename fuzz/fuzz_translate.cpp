// The decoder, code discovery and the translators on any bytes: a flat image
// of 16-bit (driver) or 32-bit code is walked from a few entries and every
// function found is translated. Translation ends in C text, or in a refusal
// through rc_fatal; never in a crash.
//
// Input: byte 0 bit 0 selects 16-bit real-mode code; bytes 1..6 are three
// more entries (16 bits each, taken modulo the code size); the code follows.
#include <capstone/capstone.h>
#include <string.h>

#include "fuzz/fuzz.h"
#include "recomp/an.h"
#include "recomp/codegen.h"

enum { HEADER = 7 };

static void free_map_values(U32Map *m) {
    for (uint64_t i = 0; i < m->cap; i++)
        if (m->states[i] == MAP_USED) free(m->values[i]);
    map_free(m);
}

static void free_tables(U32Map *m) {
    for (uint64_t i = 0; i < m->cap; i++)
        if (m->states[i] == MAP_USED) {
            AddrTable *t = (AddrTable *)m->values[i];
            free(t->entries);
            free(t);
        }
    map_free(m);
}

// The recompiler keeps its analysis until it exits; a harness that runs
// millions of inputs gives every piece back, so that a leak is a finding.
static void analysis_free(Analysis *an) {
    // Every instruction comes from the decode cache, which owns it.
    for (uint64_t i = 0; i < an->decode_cache.cap; i++)
        if (an->decode_cache.states[i] == MAP_USED && an->decode_cache.values[i] != &none_insn) {
            Insn *in = (Insn *)an->decode_cache.values[i];
            free(in->text);
            free(in);
        }
    map_free(&an->decode_cache);
    map_free(&an->insns);
    map_free(&an->funcs);
    free_tables(&an->jump_tables);
    free_tables(&an->call_tables);
    free_map_values(&an->rejected);
    map_free(&an->fixups);
    map_free(&an->data_bytes);
    map_free(&an->noreturn);
    map_free(&an->table_bytes);
    for (uint64_t i = 0; i < an->warnings.count; i++) free(an->warnings.items[i]);
    free(an->warnings.items);
    free(an->objects);
    if (an->cs) {
        csh handle = an->cs;
        cs_close(&handle);
    }
    *an = Analysis{};
}

static void prog_free(Prog *prog) {
    for (uint64_t i = 0; i < prog->func_records.cap; i++) {
        if (prog->func_records.states[i] != MAP_USED) continue;
        ProgFunc *f = (ProgFunc *)prog->func_records.values[i];
        for (size_t j = 0; j < f->count; j++) {
            free(f->succ[j].items);
            free(f->xsucc[j].items);
        }
        free(f->succ);
        free(f->xsucc);
        free(f->insns);
        free(f->live_out);
        map_free(&f->exits);
        map_free(&f->labels);
        free(f);
    }
    map_free(&prog->func_records);
    map_free(&prog->functions);
    map_free(&prog->noreturn);
    map_free(&prog->runtime_imm);
    free(prog->function_list);
    *prog = Prog{};
}

struct Run {
    Analysis an;
    Prog prog;
    const uint8_t *code;
    size_t size;
    int mode16;
    uint32_t entries[4];
    size_t entry_count;
    size_t generated;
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
    FUZZ_CHECK(text != nullptr, "no text for 0x%x", entry);
    size_t n = strlen(text);
    FUZZ_CHECK(!strncmp(text, "void ", 5) && n >= 2 && text[n - 1] == '}',
               "not a C function for 0x%x: %.200s", entry, text);
    // Every function does something, if only report that it cannot run.
    FUZZ_CHECK(!strstr(text, "{\n}"), "empty function 0x%x: %.200s", entry, text);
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
        for (r.generated = 0; r.generated < r.prog.function_count; r.generated++)
            if (fuzz_trap(generate, &r)) break;
    }
    prog_free(&r.prog);
    analysis_free(&r.an);
    arena_reset();
    free(code);
    return 0;
}
