// Registrations and replacements are recorded by the patches' constructors
// while the module is built; they are checked only at start-up, when the
// function map of the loaded module is known.
#include "runtime/mod.h"

#include <stdarg.h>
#include <stdio.h>

#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/startup.h"

// Holds what the patches hand over: a linked list of their Mod records, a fixed table of replaced
// addresses, and a bump allocator over the guest range from MOD_DATA_BASE to MOD_DATA_END. The
// registration calls only append, and mods_start reads the result later. It checks the whole
// replacement table before the first start hook runs, so a bad address ends the process before any
// hook has acted. None of this state is locked.
struct Replacement {
    uint32_t address;
    void (*fn)(void);
    const char *file;
    int line;
};

static Mod *mods;
// Points at the link to fill next, at first the list head itself, so appending needs no case for
// an empty list.
static Mod **mods_tail = &mods;
static Replacement repl[MOD_REPLACE_MAX];
static uint32_t nrepl;
static uint32_t alloc_next = MOD_DATA_BASE, alloc_committed = MOD_DATA_BASE;

extern "C" void mod_register(Mod *mod) {
    mod->next = nullptr;
    *mods_tail = mod;
    mods_tail = &mod->next;
}

extern "C" void mod_note_replace(uint32_t address, void (*fn)(void), const char *file, int line) {
    if (nrepl == MOD_REPLACE_MAX) fatal("%s:%d: more than %u replaced functions", file, line, MOD_REPLACE_MAX);
    repl[nrepl++] = {address, fn, file, line};
}

extern "C" void mod_log(const char *fmt, ...) {
    if (log_level < LOG_WARN) return;
    va_list ap;
    va_start(ap, fmt);
    fputs("[mod] ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

extern "C" uint32_t mod_alloc(uint32_t size) {
    // Rounds up to 16 bytes: 0x40000005 becomes 0x40000010. The room check subtracts from
    // MOD_DATA_END because start + size could wrap in 32 bits.
    uint32_t start = (alloc_next + 15) & ~15u;
    if (MOD_DATA_END - start < size) fatal("mod_alloc: no room for %u more bytes", size);
    uint32_t end = start + size;
    if (end > alloc_committed) {
        // Commits whole 64 KiB steps: a first request of 0x20 bytes commits up to 0x40010000, and
        // later ones below that commit nothing.
        uint32_t top = (uint32_t)(((uint64_t)end + 0xFFFF) & ~0xFFFFull);
        mem_commit(alloc_committed, top - alloc_committed);
        alloc_committed = top;
    }
    alloc_next = end;
    return start;
}

// The first row at or above address, or count when there is none.
static uint32_t first_at_or_above(const GuestFunc *rows, uint32_t count, uint32_t address) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].addr < address) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

void mods_start(void) {
    for (uint32_t i = 0; i < nrepl; i++) {
        const Replacement *r = &repl[i];
        uint32_t at = first_at_or_above(game->funcs, game->func_count, r->address);
        const GuestFunc *row = at < game->func_count ? &game->funcs[at] : nullptr;
        if (!row || row->addr != r->address || !row->fn)
            fatal("%s:%d: no game function starts at %#x (see gen/funcs.h)", r->file, r->line, r->address);
        if (row->fn != r->fn)
            fatal("%s:%d: the replacement for %#x is not linked in; write the address with 8 digits: "
                  "MOD_REPLACE(%08x)",
                  r->file, r->line, r->address, r->address);
    }
    for (Mod *m = mods; m; m = m->next) {
        rt_log(LOG_INFO, "mod %s", m->name);
        if (m->start) m->start();
    }
}
