// C emission of one function: a comment per guest instruction, the
// translator's statements, labels where jumps arrive, and explicit transfers
// wherever control does not fall through to the next emitted instruction.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/codegen.h"

// Consulted only when the handler table has no row for the mnemonic; the null marks the end for
// str_in.
static const char *const STRING_OPS[] = {"movsb", "movsw", "movsd", "stosb", "stosw", "stosd", "lodsb", "lodsw",
                                         "lodsd", "scasb", "scasw", "scasd", "cmpsb", "cmpsw", "cmpsd", nullptr};

// 0x9B is the wait opcode rather than a true prefix; skipping it lets an x87 instruction decoded
// together with its wait still reach the D8..DF test in translate.
static int is_prefix(uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0x9B: case 0xF0: case 0xF2: case 0xF3: return 1;
    default: return 0;
    }
}

void emit(GenCtx *ctx, const char *text) {
    if (ctx->count == ctx->cap) {
        ctx->cap = ctx->cap ? ctx->cap * 2 : 16;
        ctx->lines = (char **)xrealloc(ctx->lines, ctx->cap * sizeof(char *));
    }
    ctx->lines[ctx->count++] = af("    %s", text);
}

const char *func_name(const Prog *prog, uint32_t entry) {
    return prog->rm ? af("%s%04x", prog->prefix, entry) : af("%s%08x", prog->prefix, entry);
}

static long index_of(const ProgFunc *f, uint32_t a) { return find_u32(f->insns, f->count, a); }

// Whether instruction j of f goes on to the entry of another function at target.
static bool goes_to_function(const ProgFunc *f, long j, uint32_t target) {
    // index_of gives a negative number for an address outside the function. The offsets bracket a
    // slice: xsucc_at[j] = 2 and xsucc_at[j + 1] = 4 select xsucc[2] and xsucc[3].
    if (j < 0 || !f->xsucc_at) return false;
    for (uint32_t k = f->xsucc_at[j]; k < f->xsucc_at[j + 1]; k++)
        if (f->xsucc[k] == target) return true;
    return false;
}

// Returns exactly one C statement, a goto or a braced block, so callers can put it straight after
// an if. Another function's entry is tested first, because that transfer becomes a call followed
// by a return, not a goto.
const char *go(GenCtx *ctx, const Insn *insn, uint32_t target) {
    if (goes_to_function(ctx->func, index_of(ctx->func, insn->addr), target))
        return af("{ %s(); return; }", func_name(ctx->prog, target));
    if (map_has(&ctx->func->exits, target)) return af("{ rt_fallthrough(0x%xu); return; }", target);
    // Recording the target is what makes prog_generate place the label; without it the goto would
    // not compile.
    map_put(&ctx->func->labels, target, (void *)1);
    // A jump to its own address counts as backward, so even a one-instruction loop passes
    // IRQ_CHECK on each turn.
    if (target > insn->addr) return af("goto L_%08x;", target);
    return af("{ IRQ_CHECK(); goto L_%08x; }", target);
}

// One test per setjmp call: a longjmp back into this function resumes right
// after the call that saved the context.
static const char *resume_block(GenCtx *ctx) {
    const Prog *prog = ctx->prog;
    if (!prog->setjmp) return "";
    StrBuf tests = {};
    for (size_t j = 0; j < ctx->func->count; j++) {
        const Insn *insn = (const Insn *)map_get(prog->insns, ctx->func->insns[j]);
        // Only direct calls can be matched, since an indirect one has no immediate target to
        // compare.
        if (strcmp(insn->mnemonic, "call") || !insn->op_count || insn->ops[0].kind != OP_IMM ||
            (uint32_t)insn->ops[0].imm != prog->setjmp)
            continue;
        uint32_t ret = insn->addr + insn->size;
        if (index_of(ctx->func, ret) < 0) {
            // The label could never be placed and the module would not build.
            fprintf(stderr, "warning: setjmp call at 0x%x returns outside its function, no resume point\n",
                    insn->addr);
            continue;
        }
        // A 5-byte call at 0x1000 gives a test for 0x1005 and a goto L_00001005.
        buf_addf(&tests, "if (cpu.last_ret == 0x%xu) goto L_%08x; ", ret, ret);
        map_put(&ctx->func->labels, ret, (void *)1);
    }
    const char *block = tests.len ? af("{ %s}", tests.data) : "";
    buf_free(&tests);
    return block;
}

static void string_fallback(GenCtx *ctx, const Insn *insn) {
    const char *m = insn->mnemonic;
    size_t n = strlen(m);
    char op[8];
    // The last letter is the operand size: "movsb" splits into "movs" and 'b'.
    snprintf(op, sizeof op, "%.*s", (int)(n - 1), m);
    char size = m[n - 1];
    if (!ctx->prog->rm && insn->addrsize16) {
        ctx->reason = "16-bit address string op";
        return;
    }
    int compares = !strcmp(op, "scas") || !strcmp(op, "cmps");
    // stos and scas touch only the destination side, so they take no source base; the others need
    // one.
    const char *arg = !strcmp(op, "stos") || !strcmp(op, "scas") ? "" : src_base(ctx, insn);
    // The repeat kind matters only to the comparing operations: rep 2 with scasb gives
    // repne_scasb, while movs, stos and lods use rep_ for either value.
    const char *repeat = !insn->rep ? "" : !compares ? "rep_" : insn->rep == 1 ? "repe_" : "repne_";
    const char *mode = ctx->prog->rm ? "rm_" : "";
    emit(ctx, af("%s%s%s%c(%s);", mode, repeat, op, size, arg));
}

// Catches the condition-code families and plain string operations that have no handler row.
// Setting reason here makes prog_generate emit a reported stop instead of code.
static void untranslated(GenCtx *ctx, const Insn *insn) {
    int c = cond_of(insn->mnemonic);
    if (is_jcc(insn->mnemonic) && c >= 0) {
        emit(ctx, af("if (%s) %s", CONDS[c].expr, go(ctx, insn, (uint32_t)insn->ops[0].imm)));
    } else if (!strncmp(insn->mnemonic, "set", 3) && c >= 0) {
        emit(ctx, wr(ctx, &insn->ops[0], insn, af("(uint8_t)(%s ? 1 : 0)", CONDS[c].expr), 0));
    } else if (str_in(insn->mnemonic, STRING_OPS)) {
        string_fallback(ctx, insn);
    } else {
        ctx->reason = "unsupported";
    }
}

static const Handler *find_handler(const char *mnemonic) {
    for (size_t i = 0; i < HANDLER_COUNT; i++)
        if (!strcmp(HANDLERS[i].mnemonic, mnemonic)) return &HANDLERS[i];
    return nullptr;
}

static void translate(GenCtx *ctx, const Insn *insn, uint32_t live) {
    // x87 instructions are chosen by opcode byte, before any mnemonic lookup, so prefixes must be
    // stepped over first: 2E D9 06 reaches fpu with D9 and 06.
    size_t k = 0;
    while (k < insn->size && k < sizeof insn->bytes && is_prefix(insn->bytes[k])) k++;
    if (k < insn->size && insn->bytes[k] >= 0xD8 && insn->bytes[k] <= 0xDF) {
        fpu(ctx, insn, insn->bytes[k], k + 1 < insn->size ? insn->bytes[k + 1] : 0);
        return;
    }
    uint32_t use, def;
    flags_ud(insn, &use, &def);
    // The handler is told which flags it must really compute: those it defines that are read
    // later. If it defines all six (0x3f) and only ZF is live (8), needed is 8.
    if (const Handler *h = find_handler(insn->mnemonic)) h->fn(ctx, insn, def & live, live);
    else untranslated(ctx, insn);
}

static int falls_through(const Prog *prog, const Insn *insn) {
    static const char *const enders[] = {"jmp", "ret", "retf", "iretd", "iret", "ljmp", "ud2", nullptr};
    return !str_in(insn->mnemonic, enders) && !is_noreturn_call(prog, insn);
}

// Counts in the finished text, so stops written by a translator itself are included along with
// those from a set reason.
static size_t count_unimpl(const char *text) {
    size_t n = 0;
    for (const char *p = strstr(text, "rt_unimpl("); p; p = strstr(p + 1, "rt_unimpl(")) n++;
    return n;
}

const char *prog_generate(Prog *prog, uint32_t entry, uint32_t *unsupported) {
    static bool checked;
    if (!checked) {
        handlers_check();
        checked = true;
    }
    ProgFunc *f = (ProgFunc *)map_get(&prog->func_records, entry);
    if (!f) rc_fatal("no function at 0x%x", entry);
    GenCtx ctx = {};
    ctx.prog = prog;
    ctx.func = f;
    ctx.load_seg = prog->rm ? "rm_load_seg" : "rt_load_seg";
    ctx.push_stem = prog->rm ? "RPUSH" : "PUSH";
    ctx.pop_stem = prog->rm ? "RPOP" : "POP";
    ctx.entry = entry;
    // Must come before resume_block, which already adds labels; clearing later would lose them,
    // and not clearing would keep those of an earlier generation.
    map_clear(&f->labels);
    ctx.resume = resume_block(&ctx);

    // Each instruction's lines, kept until assembly so labels placed by
    // later instructions are honoured.
    char ***lines = (char ***)xcalloc(f->count ? f->count : 1, sizeof(char **));
    size_t *counts = (size_t *)xcalloc(f->count ? f->count : 1, sizeof(size_t));
    for (size_t j = 0; j < f->count; j++) {
        const Insn *insn = (const Insn *)map_get(prog->insns, f->insns[j]);
        // The previous array now belongs to lines[j], so each instruction starts with a new one.
        ctx.lines = nullptr;
        ctx.count = ctx.cap = 0;
        ctx.reason = nullptr;
        translate(&ctx, insn, f->live_out[j]);
        if (ctx.reason) {
            // Drops lines emitted before the translator gave up, so no half-translated instruction
            // runs ahead of the stop.
            ctx.count = 0;
            emit(&ctx, af("rt_unimpl(0x%xu, \"%s (%s)\"); return;", insn->addr, insn->text, ctx.reason));
        }
        uint32_t next = insn->addr + insn->size;
        // C order follows ascending addresses, so a gap needs an explicit transfer: a 2-byte
        // instruction at 0x1000 followed by one at 0x1005 gets a go to 0x1002.
        if (falls_through(prog, insn) && (j + 1 == f->count || f->insns[j + 1] != next))
            emit(&ctx, go(&ctx, insn, next));
        lines[j] = ctx.lines;
        counts[j] = ctx.count;
    }

    map_put(&f->labels, entry, (void *)1);
    StrBuf out = {};
    const char *name = func_name(prog, entry);
    buf_addf(&out, prog->rm ? "void %s(void)\n{" : "void %s_orig(void)\n{", name);
    // Code below the entry address can belong to the function and is printed first, so the body
    // then starts by jumping to the entry label.
    if (f->count && f->insns[0] != entry) buf_addf(&out, "\n    goto L_%08x;", entry);
    // An entry that does not decode (a call into data) has no body: reaching
    // it is reported, not returned from in silence.
    if (!f->count) buf_addf(&out, "\n    rt_fallthrough(0x%xu);", entry);
    for (size_t j = 0; j < f->count; j++) {
        const Insn *insn = (const Insn *)map_get(prog->insns, f->insns[j]);
        // The semicolon after the label gives it a statement to attach to, even when the
        // instruction emits no lines.
        if (map_has(&f->labels, insn->addr)) buf_addf(&out, "\nL_%08x:;", insn->addr);
        buf_addf(&out, "\n    /* %08x: %s */", insn->addr, insn->text);
        for (size_t k = 0; k < counts[j]; k++) {
            buf_add(&out, "\n");
            buf_add(&out, lines[j][k]);
        }
        free(lines[j]);
    }
    buf_add(&out, "\n}");
    free(lines);
    free(counts);
    const char *text = astrdup(out.data);
    buf_free(&out);
    *unsupported += (uint32_t)count_unimpl(text);
    return text;
}

// A duplicate or empty row is a broken table, not a quiet fall-through.
void handlers_check(void) {
    for (size_t i = 0; i < HANDLER_COUNT; i++) {
        if (!HANDLERS[i].fn) rc_fatal("translator table: no translator for %s", HANDLERS[i].mnemonic);
        // Comparing with earlier rows only is enough to meet each pair once.
        for (size_t k = 0; k < i; k++)
            if (!strcmp(HANDLERS[i].mnemonic, HANDLERS[k].mnemonic))
                rc_fatal("translator table: %s appears twice", HANDLERS[i].mnemonic);
    }
}
