// Gives back what an analysis and a program hold. The recompiler keeps them
// until it exits; a harness that runs millions of inputs frees every piece,
// so that a leak is a finding.
#ifndef KLB_FUZZ_RELEASE_H
#define KLB_FUZZ_RELEASE_H

#include <capstone/capstone.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz.h"
#include "recomp/an.h"
#include "recomp/codegen.h"

static inline void free_map_values(U32Map *m) {
    for (uint64_t i = 0; i < m->cap; i++)
        if (m->states[i] == MAP_USED) free(m->values[i]);
    map_free(m);
}

static inline void free_tables(U32Map *m) {
    for (uint64_t i = 0; i < m->cap; i++)
        if (m->states[i] == MAP_USED) {
            AddrTable *t = (AddrTable *)m->values[i];
            free(t->entries);
            free(t);
        }
    map_free(m);
}

static inline void analysis_free(Analysis *an) {
    // Every instruction comes from the decode cache, which owns it until
    // discovery ends; then the certain ones are left in insns.
    for (uint64_t i = 0; i < an->insns.cap; i++)
        if (an->insns.states[i] == MAP_USED && map_get(&an->decode_cache, an->insns.keys[i]) != an->insns.values[i]) {
            Insn *in = (Insn *)an->insns.values[i];
            free(in->text);
            free(in);
        }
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

static inline void prog_free(Prog *prog) {
    for (uint64_t i = 0; i < prog->func_records.cap; i++) {
        if (prog->func_records.states[i] != MAP_USED) continue;
        ProgFunc *f = (ProgFunc *)prog->func_records.values[i];
        free(f->succ_at);
        free(f->succ);
        free(f->xsucc_at);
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

// A translated function is C text: "void NAME...{ ... }", and it does
// something, if only report that it cannot run.
static inline void fuzz_check_function(const char *text, uint32_t entry) {
    FUZZ_CHECK(text != nullptr, "no text for 0x%x", entry);
    size_t n = strlen(text);
    FUZZ_CHECK(!strncmp(text, "void ", 5) && n >= 2 && text[n - 1] == '}', "not a C function for 0x%x: %.200s",
               entry, text);
    FUZZ_CHECK(!strstr(text, "{\n}"), "empty function 0x%x: %.200s", entry, text);
}

#endif
