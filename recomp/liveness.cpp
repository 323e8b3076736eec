// Function bodies and flag liveness. Each instruction learns which status
// flags may still be read after it, so translators compute only those. The
// solver iterates over all functions: what a callee reads on entry flows into
// its callers, what callers read after a return flows into the callee.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/codegen.h"

// Rows follow the x86 condition code numbering, so each even row is followed by its negation. The
// mask names the flags the expression reads and must match it, because flags_ud takes a
// condition's uses from here. Lookup is by exact suffix.
const Cond CONDS[16] = {
    {"o", F_OF, "cpu.of"},
    {"no", F_OF, "!cpu.of"},
    {"b", F_CF, "cpu.cf"},
    {"ae", F_CF, "!cpu.cf"},
    {"e", F_ZF, "cpu.zf"},
    {"ne", F_ZF, "!cpu.zf"},
    {"be", F_CF | F_ZF, "(cpu.cf | cpu.zf)"},
    {"a", F_CF | F_ZF, "!(cpu.cf | cpu.zf)"},
    {"s", F_SF, "cpu.sf"},
    {"ns", F_SF, "!cpu.sf"},
    {"p", F_PF, "cpu.pf"},
    {"np", F_PF, "!cpu.pf"},
    {"l", F_SF | F_OF, "(cpu.sf != cpu.of)"},
    {"ge", F_SF | F_OF, "(cpu.sf == cpu.of)"},
    {"le", F_ZF | F_SF | F_OF, "(cpu.zf | (cpu.sf != cpu.of))"},
    {"g", F_ZF | F_SF | F_OF, "(!cpu.zf & (cpu.sf == cpu.of))"},
};

// Flags each function may read on entry, indexed by its position in prog->function_list. Rebuilt
// by each prog_solve.
uint32_t *livein_arr;
// Flags that may be read after each function returns, under the same index.
uint32_t *retlive_arr;

int cond_index(const char *suffix) {
    for (int i = 0; i < 16; i++)
        if (!strcmp(CONDS[i].suffix, suffix)) return i;
    return -1;
}

// Strips the "j" or "set" and looks up the rest: "jne" and "setne" both give row 5. Other
// mnemonics, and suffixes absent from the table, give -1.
int cond_of(const char *mnemonic) {
    if (is_jcc(mnemonic)) return cond_index(mnemonic + 1);
    if (!strncmp(mnemonic, "set", 3)) return cond_index(mnemonic + 3);
    return -1;
}

// Bit position is the place in the list, so "ds" gives 8. A null or unknown name gives 0, which
// adds nothing to a mask.
uint32_t seg_bit(const char *name) {
    static const char *const segs[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    for (int i = 0; i < 6; i++)
        if (name && !strcmp(name, segs[i])) return 1u << i;
    return 0;
}

// Resets prog and borrows the instructions and jump tables from an, which must outlive it. The
// maps filled here serve as sets, their value 1 being only a marker.
void prog_init(Prog *prog, Analysis *an, const uint32_t *noreturn, size_t n, int rm, const char *prefix) {
    *prog = Prog{};
    prog->an = an;
    prog->rm = (uint8_t)rm;
    prog->prefix = prefix;
    prog->insns = &an->insns;
    prog->jump_tables = &an->jump_tables;
    size_t count;
    // The sorted order is relied on later: a function's position in this list is its number, found
    // by search and used to index the liveness arrays.
    uint32_t *list = map_sorted_keys(&an->funcs, &count);
    for (size_t i = 0; i < count; i++) map_put(&prog->functions, list[i], (void *)1);
    prog->function_list = list;
    prog->function_count = count;
    for (size_t i = 0; i < n; i++) map_put(&prog->noreturn, noreturn[i], (void *)1);
}

// ---- use and def ----------------------------------------------------------

static int in_list(const char *m, const char *const *list) { return str_in(m, list); }

// The count of a shift or rotate defines flags only when it is an immediate
// whose low five bits are not all zero.
static int count_defines(const Insn *insn) {
    // A count taken from a register may be zero at run time and then leaves the flags as they
    // were, so it cannot count as a definition. An immediate 32 masks to 0 and is treated the same
    // way.
    if (!insn->op_count) return 0;
    const InsnOperand *c = &insn->ops[insn->op_count - 1];
    return c->kind == OP_IMM && (c->imm & 31) != 0;
}

// Reports flags an instruction may read (use) and flags it surely overwrites (def). The two err in
// opposite directions: a missing def only keeps a flag live longer, while a missing use would let
// a needed flag be dropped.
void flags_ud(const Insn *insn, uint32_t *use, uint32_t *def) {
    static const char *const all_def[] = {"add", "sub", "cmp", "neg", "xadd", "cmpxchg", "and", "or", "xor",
                                          "test", "mul", "imul", "div", "idiv", "bsf", "bsr", "popfd", "popf",
                                          nullptr};
    static const char *const carry_use[] = {"adc", "sbb", nullptr};
    static const char *const incdec[] = {"inc", "dec", nullptr};
    static const char *const shifts[] = {"shl", "sal", "shr", "sar", "shld", "shrd", nullptr};
    static const char *const rotates[] = {"rol", "ror", nullptr};
    static const char *const rc[] = {"rcl", "rcr", nullptr};
    static const char *const bits[] = {"bt", "bts", "btr", "btc", nullptr};
    static const char *const loopz[] = {"loope", "loopz", "loopne", "loopnz", nullptr};
    static const char *const pushf[] = {"pushfd", "pushf", nullptr};
    static const char *const clst[] = {"clc", "stc", nullptr};
    static const char *const strcmp_ops[] = {"scasb", "scasw", "scasd", "cmpsb", "cmpsw", "cmpsd", nullptr};
    static const char *const decimal[] = {"daa", "das", nullptr};
    static const char *const ascii[] = {"aaa", "aas", nullptr};
    static const char *const aamd[] = {"aam", "aad", nullptr};
    static const char *const zf_only[] = {"lar", "lsl", "verr", "verw", "arpl", nullptr};
    static const char *const compares[] = {"fcomi", "fcomip", "fucomi", "fucomip", "call", "lcall", nullptr};
    const char *m = insn->mnemonic;
    // Mnemonics matched nowhere below keep both masks empty, so liveness passes straight through
    // them.
    uint32_t u = 0, d = 0;
    // The first match decides. "inc" and "dec" leave the carry flag out of def because they
    // preserve it. A repeated string compare defines nothing, since a zero count leaves the flags
    // alone. A call defines all flags; what its callee reads on entry is added in solve_function.
    if (in_list(m, all_def)) d = F_ALL;
    else if (in_list(m, carry_use)) u = F_CF, d = F_ALL;
    else if (in_list(m, incdec)) d = F_ALL & ~F_CF;
    else if (in_list(m, shifts)) d = count_defines(insn) ? F_ALL : 0;
    else if (in_list(m, rotates)) d = count_defines(insn) ? F_CF | F_OF : 0;
    else if (in_list(m, rc)) u = F_CF | F_OF;
    else if (in_list(m, bits)) d = F_CF;
    else if (cond_of(m) >= 0) u = CONDS[cond_of(m)].mask;
    else if (in_list(m, loopz)) u = F_ZF;
    else if (in_list(m, pushf)) u = F_ALL;
    else if (!strcmp(m, "lahf")) u = 0x1f;
    else if (!strcmp(m, "sahf")) d = 0x1f;
    else if (in_list(m, clst)) d = F_CF;
    else if (!strcmp(m, "cmc")) u = d = F_CF;
    else if (in_list(m, strcmp_ops)) d = insn->rep ? 0 : F_ALL;
    else if (in_list(m, decimal)) u = F_CF | F_AF, d = F_ALL;
    else if (in_list(m, ascii)) u = F_AF, d = F_ALL;
    else if (in_list(m, aamd)) d = F_ALL;
    else if (in_list(m, zf_only)) d = F_ZF;
    else if (!strcmp(m, "int")) d = F_CF | F_ZF;
    else if (!strcmp(m, "into")) u = F_OF;
    else if (in_list(m, compares)) d = F_ALL;
    *use = u;
    *def = d;
}

// ---- function bodies --------------------------------------------------------

static Insn *insn_at(const Prog *prog, uint32_t a) { return (Insn *)map_get(prog->insns, a); }

// Recognizes direct calls only; a call through a register or memory is assumed to return.
int is_noreturn_call(const Prog *prog, const Insn *insn) {
    return !strcmp(insn->mnemonic, "call") && insn->op_count && insn->ops[0].kind == OP_IMM &&
           map_has(&prog->noreturn, (uint32_t)insn->ops[0].imm);
}

// Tables are keyed by the displacement of the memory operand, so a jump through [eax*4+0x5000]
// looks up 0x5000. Null means no table is known for the jump.
static AddrTable *jump_table_of(const Prog *prog, const Insn *insn) {
    if (!insn->op_count || insn->ops[0].kind != OP_MEM) return nullptr;
    return (AddrTable *)map_get(prog->jump_tables, (uint32_t)insn->ops[0].disp);
}

// Successor candidates of one instruction, by mnemonic.
static void successors(const Prog *prog, const Insn *insn, U32Vec *out) {
    const char *m = insn->mnemonic;
    // Address of the instruction that follows, used as the fall-through.
    uint32_t next = insn->addr + insn->size;
    static const char *const enders[] = {"ret", "retf", "iretd", "iret", "ljmp", "ud2", nullptr};
    if (!strcmp(m, "jmp")) {
        if (insn->op_count && insn->ops[0].kind == OP_IMM) {
            vec_push(out, (uint32_t)insn->ops[0].imm);
        } else if (AddrTable *t = jump_table_of(prog, insn)) {
            // Many table entries may share one target; each is listed once.
            for (uint64_t i = 0; i < t->count; i++)
                if (!vec_has(out, t->entries[i])) vec_push(out, t->entries[i]);
        }
    } else if (is_jcc(m) || is_loop(m)) {
        vec_push(out, (uint32_t)insn->ops[0].imm);
        vec_push(out, next);
    } else if (!strcmp(m, "call")) {
        // The callee is not a successor: its effect on flags travels through the function-level
        // masks. After a call that does not return, the path ends here.
        if (!is_noreturn_call(prog, insn)) vec_push(out, next);
    } else if (!str_in(m, enders)) {
        // Everything not handled above falls through, while returns and the other enders have no
        // successors.
        vec_push(out, next);
    }
}

// Collects which of ds and ss the body loads, through lds, lss, mov or pop. With prog->rm set the
// answer is F_ALL whatever the body holds. Reads f->insns, so the body must be complete first.
static uint32_t segment_writes(const Prog *prog, const ProgFunc *f) {
    if (prog->rm) return F_ALL;
    uint32_t mask = 0;
    for (size_t j = 0; j < f->count; j++) {
        const Insn *insn = insn_at(prog, f->insns[j]);
        const char *m = insn->mnemonic;
        if (!strcmp(m, "lds")) mask |= seg_bit("ds");
        else if (!strcmp(m, "lss")) mask |= seg_bit("ss");
        else if ((!strcmp(m, "mov") || !strcmp(m, "pop")) && insn->op_count && insn->ops[0].kind == OP_REG &&
                 (!strcmp(insn->ops[0].reg, "ds") || !strcmp(insn->ops[0].reg, "ss")))
            mask |= seg_bit(insn->ops[0].reg);
    }
    return mask;
}

// Walks the code from the entry with a work list, sorting each instruction's targets into local
// successors and jumps into other functions. It then orders the body by address and packs the
// successor lists into flat arrays.
static ProgFunc *build_body(Prog *prog, uint32_t entry) {
    ProgFunc *f = (ProgFunc *)xcalloc(1, sizeof(ProgFunc));
    f->entry = entry;
    U32Map visited = {}, succ_of = {}, xsucc_of = {};
    U32Vec work = {}, body = {};
    vec_push(&work, entry);
    while (work.count) {
        uint32_t a = work.items[--work.count];
        // An address can be queued several times before it is first taken, so the check is
        // repeated here.
        if (map_has(&visited, a)) continue;
        map_put(&visited, a, (void *)1);
        Insn *insn = insn_at(prog, a);
        if (!insn) {
            // Only the entry itself can get here, because targets without an instruction are never
            // queued. The body then stays empty.
            map_put(&f->exits, a, (void *)1);
            continue;
        }
        vec_push(&body, a);
        U32Vec cand = {};
        successors(prog, insn, &cand);
        U32Vec *succ = (U32Vec *)xcalloc(1, sizeof(U32Vec));
        U32Vec *xsucc = (U32Vec *)xcalloc(1, sizeof(U32Vec));
        for (uint64_t i = 0; i < cand.count; i++) {
            uint32_t t = cand.items[i];
            // A target that is not a function start is local, so code shared by several functions
            // appears in the body of each. A target that is one is local only if it is this entry
            // or lies between the entry and the jump: with entry 0x1000, a jump at 0x1100 to
            // 0x1080 stays local, one to 0x1200 leaves.
            bool local;
            if (!insn_at(prog, t)) {
                // Recorded as an exit and kept as a local successor; the solver finds no position
                // for it in the body and ignores it.
                map_put(&f->exits, t, (void *)1);
                local = true;
            } else if (t == entry || !map_has(&prog->functions, t)) {
                local = true;
            } else {
                // A backward jump inside the function's span stays local.
                local = t > entry && t < a;
            }
            vec_push(local ? succ : xsucc, t);
            if (local && insn_at(prog, t) && !map_has(&visited, t)) vec_push(&work, t);
        }
        free(cand.items);
        map_put(&succ_of, a, succ);
        map_put(&xsucc_of, a, xsucc);
    }
    // Address order lets find_u32 turn an address into a body index, and makes the solver's
    // backward sweep run mostly against the control flow.
    if (body.count) qsort(body.items, body.count, sizeof(uint32_t), cmp_u32);
    f->insns = body.items;
    f->count = body.count;
    U32Vec flat = {}, xflat = {};
    // Entry j marks where instruction j's successors start and entry j + 1 where they end, hence
    // the extra slot. Successor counts 1, 2, 0 give 0, 1, 3, 3.
    f->succ_at = (uint32_t *)xcalloc(f->count + 1, sizeof(uint32_t));
    f->xsucc_at = (uint32_t *)xcalloc(f->count + 1, sizeof(uint32_t));
    for (size_t j = 0; j < f->count; j++) {
        U32Vec *s = (U32Vec *)map_get(&succ_of, f->insns[j]);
        U32Vec *x = (U32Vec *)map_get(&xsucc_of, f->insns[j]);
        f->succ_at[j] = (uint32_t)flat.count;
        f->xsucc_at[j] = (uint32_t)xflat.count;
        for (uint64_t k = 0; k < s->count; k++) vec_push(&flat, s->items[k]);
        for (uint64_t k = 0; k < x->count; k++) vec_push(&xflat, x->items[k]);
        // The lists are copied by now and the maps hold only pointers to them, so they are freed
        // here, before the maps go.
        free(s->items);
        free(x->items);
        free(s);
        free(x);
    }
    f->succ_at[f->count] = (uint32_t)flat.count;
    f->xsucc_at[f->count] = (uint32_t)xflat.count;
    f->succ = flat.count ? (uint32_t *)xrealloc(flat.items, flat.count * sizeof(uint32_t)) : flat.items;
    f->xsucc = xflat.count ? (uint32_t *)xrealloc(xflat.items, xflat.count * sizeof(uint32_t)) : xflat.items;
    f->live_out = (uint32_t *)xcalloc(f->count, sizeof(uint32_t));
    f->seg_mask = segment_writes(prog, f);
    map_free(&visited);
    map_free(&succ_of);
    map_free(&xsucc_of);
    free(work.items);
    return f;
}

// ---- liveness ---------------------------------------------------------------

static long func_number(const Prog *prog, uint32_t a) { return find_u32(prog->function_list, prog->function_count, a); }

// Succeeds only for direct calls; otherwise target is left unwritten.
static int call_target(const Insn *insn, uint32_t *target) {
    if (strcmp(insn->mnemonic, "call") || !insn->op_count || insn->ops[0].kind != OP_IMM) return 0;
    *target = (uint32_t)insn->ops[0].imm;
    return 1;
}

// Bits are only ever added to a mask, so the repeated passes of the solver can change it only a
// limited number of times.
static int grow(uint32_t *slot, uint32_t bits) {
    uint32_t old = *slot;
    *slot |= bits;
    return *slot != old;
}

// One pass of the function liveness; returns whether any function-level
// mask grew.
static int solve_function(Prog *prog, ProgFunc *f, long i, uint32_t *indirect) {
    size_t n = f->count;
    uint32_t *use = (uint32_t *)xcalloc(n, sizeof(uint32_t));
    uint32_t *def = (uint32_t *)xcalloc(n, sizeof(uint32_t));
    // The part of an instruction's live-out that comes from outside this body; it stays fixed
    // during the sweeps below.
    uint32_t *base = (uint32_t *)xcalloc(n, sizeof(uint32_t));
    uint32_t *in = (uint32_t *)xcalloc(n, sizeof(uint32_t));
    long **pos = (long **)xcalloc(n, sizeof(long *));
    for (size_t j = 0; j < n; j++) {
        const Insn *insn = insn_at(prog, f->insns[j]);
        flags_ud(insn, &use[j], &def[j]);
        // What callers read after the return is what is live at each return instruction.
        if (!strcmp(insn->mnemonic, "ret") || !strcmp(insn->mnemonic, "retf")) base[j] = retlive_arr[i];
        uint32_t g;
        long gi;
        // A call reads what its callee reads on entry. As the call also defines all flags, nothing
        // else passes upward through it.
        if (call_target(insn, &g) && (gi = func_number(prog, g)) >= 0) use[j] |= livein_arr[gi];
        // A jump into another function needs that function's entry flags, just like a local
        // successor's.
        for (uint32_t k = f->xsucc_at[j]; k < f->xsucc_at[j + 1]; k++)
            if ((gi = func_number(prog, f->xsucc[k])) >= 0) base[j] |= livein_arr[gi];
        f->live_out[j] = 0;
        pos[j] = (long *)xcalloc(f->succ_at[j + 1] - f->succ_at[j] + 1, sizeof(long));
        // Successor positions are looked up once here, so the sweeps need no searching.
        for (uint32_t k = f->succ_at[j]; k < f->succ_at[j + 1]; k++)
            pos[j][k - f->succ_at[j]] = find_u32(f->insns, n, f->succ[k]);
    }
    for (bool changed = true; changed;) {
        changed = false;
        // Going from the last instruction to the first, straight-line code settles in one sweep;
        // backward jumps may need more. One extra sweep confirms that nothing changes.
        for (size_t j = n; j-- > 0;) {
            uint32_t out = base[j];
            for (uint32_t k = 0; k < f->succ_at[j + 1] - f->succ_at[j]; k++)
                if (pos[j][k] >= 0) out |= in[pos[j][k]];
            // For "cmp" followed by "je", the jump uses ZF, so ZF is live after the compare. The
            // compare defines all flags, so that demand ends there and only ZF has to be computed.
            uint32_t inj = use[j] | (out & ~def[j]);
            if (out != f->live_out[j] || inj != in[j]) changed = true;
            f->live_out[j] = out;
            in[j] = inj;
        }
    }
    int grew = 0;
    long e = find_u32(f->insns, n, f->entry);
    // The flags live before the entry instruction become the function's own demand on its callers.
    // An empty body has no entry position and adds nothing.
    if (e >= 0) grew |= grow(&livein_arr[i], in[e]);
    // The function reached by a tail jump returns to this function's caller, so it inherits this
    // return mask.
    uint32_t u = retlive_arr[i];
    for (size_t j = 0; j < n; j++) {
        const Insn *insn = insn_at(prog, f->insns[j]);
        uint32_t g;
        long gi;
        if (call_target(insn, &g)) {
            // What is live after a direct call is what the callee's returns must deliver. For an
            // indirect call the callee is unknown, so the flags go to the shared indirect mask,
            // which prog_solve gives to every function.
            if ((gi = func_number(prog, g)) >= 0) grew |= grow(&retlive_arr[gi], f->live_out[j]);
        } else if (!strcmp(insn->mnemonic, "call")) {
            *indirect |= f->live_out[j];
        }
        for (uint32_t k = f->xsucc_at[j]; k < f->xsucc_at[j + 1]; k++)
            if ((gi = func_number(prog, f->xsucc[k])) >= 0) grew |= grow(&retlive_arr[gi], u);
        // An indirect jump without a known table may enter any function, which would then return
        // to this one's caller.
        if (!strcmp(insn->mnemonic, "jmp") && insn->op_count && insn->ops[0].kind != OP_IMM &&
            !jump_table_of(prog, insn))
            *indirect |= u;
    }
    for (size_t j = 0; j < n; j++) free(pos[j]);
    free(pos);
    free(use);
    free(def);
    free(base);
    free(in);
    return grew;
}

// Once solved, the code generator needs only the jumps into other functions
// of each body: the local successors go, and so do the other functions'
// lists of a function that has none.
static void keep_generation_needs(Prog *prog) {
    for (size_t i = 0; i < prog->function_count; i++) {
        ProgFunc *f = (ProgFunc *)map_get(&prog->func_records, prog->function_list[i]);
        free(f->succ_at);
        free(f->succ);
        f->succ_at = f->succ = nullptr;
        // The last offset is the total number of jumps out, so nonzero keeps the lists. Code
        // reading xsucc_at later must expect null, and these records can no longer be passed to
        // solve_function.
        if (f->xsucc_at[f->count]) continue;
        free(f->xsucc_at);
        free(f->xsucc);
        f->xsucc_at = f->xsucc = nullptr;
    }
}

// Needs a prog set up by prog_init. Builds all bodies, then repeats passes until the masks stop
// growing. If a caller tests ZF after a call, ZF enters the callee's return mask, becomes live at
// its "ret", and the instruction setting it there learns that it is needed.
void prog_solve(Prog *prog, int quiet) {
    for (size_t i = 0; i < prog->function_count; i++) {
        uint32_t entry = prog->function_list[i];
        map_put(&prog->func_records, entry, build_body(prog, entry));
    }
    // Results of an earlier solve are discarded here, so only the latest program's masks are
    // available.
    free(livein_arr);
    free(retlive_arr);
    livein_arr = (uint32_t *)xcalloc(prog->function_count + 1, sizeof(uint32_t));
    retlive_arr = (uint32_t *)xcalloc(prog->function_count + 1, sizeof(uint32_t));

    uint32_t indirect = 0;
    int iteration = 1;
    for (;; iteration++) {
        uint32_t before = indirect;
        int grew = 0;
        // Masks grown by one function are already seen by those after it in the same pass.
        for (size_t i = 0; i < prog->function_count; i++) {
            ProgFunc *f = (ProgFunc *)map_get(&prog->func_records, prog->function_list[i]);
            grew |= solve_function(prog, f, (long)i, &indirect);
        }
        bool more = false;
        if (indirect != before) {
            // An indirect call may land in any function, so every return mask takes these flags,
            // and another pass must carry them into the bodies.
            for (size_t i = 0; i < prog->function_count; i++) retlive_arr[i] |= indirect;
            more = true;
        } else if (grew) {
            more = true;
        }
        // Stopping only after a pass without growth ensures that every live_out was computed from
        // the final masks.
        if (!more) break;
        // Bounds the work: if the fiftieth pass still changes a mask, solving ends with the masks
        // as they stand.
        if (iteration == 50) {
            keep_generation_needs(prog);
            if (!quiet) printf("warning: flag liveness did not converge\n");
            return;
        }
    }
    keep_generation_needs(prog);
    if (quiet) return;
    size_t returning = 0, reading = 0;
    for (size_t i = 0; i < prog->function_count; i++) {
        returning += retlive_arr[i] != 0;
        reading += livein_arr[i] != 0;
    }
    // The count includes the last pass, which only confirmed that nothing grew.
    printf("flag liveness converged after %d iterations (indirect-return flags 0x%x, %zu functions return flags, "
           "%zu read flags on entry)\n",
           iteration, indirect, returning, reading);
}
