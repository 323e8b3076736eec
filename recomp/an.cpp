// Code discovery. Decoding goes through Capstone's public interface; every
// decoded address is cached, hits and misses alike. Walks are iterative over
// an explicit worklist so deep call chains need no recursion.
#include "recomp/an.h"

#include <capstone/capstone.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/le.h"

// Only its address matters. decode() stores it for addresses that gave no instruction, so a null
// from the cache means not tried yet and this pointer means tried and failed. It is not heap
// memory, so loops that free cached instructions must skip it.
Insn none_insn;

// Value for maps used as sets, where only the key matters.
static void *const PRESENT = (void *)1;

static const char *const JCC[] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                                  "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg", nullptr};
static const char *const LOOPS[] = {"loop", "loope", "loopne", "jecxz", "jcxz", nullptr};
// Instructions that fail a strict walk when its junk test is on. They still decode normally, and
// the non-strict walk from the program's entry passes through them.
static const char *const JUNK[] = {
    "arpl", "bound", "into", "insb", "insw", "insd", "outsb", "outsw", "outsd", "clts", "salc",
    "int1", "icebp", "ud2", "fisttp", "femms", "por", "sldt", "sidt", "aaa", "aas", "daa",
    "das", "xlatb", "hlt", "cmc", "lds", "verr", "lar", "lsl", "enter_bad", nullptr};
// Interrupt numbers that is_junk lets through; an int with another number counts as junk.
static const uint8_t STRICT_INTS[] = {0x03, 0x10, 0x15, 0x16, 0x1A, 0x21, 0x2F, 0x31, 0x33};
// Instructions after which a path has no next address. The near jmp is missing because explore()
// handles it apart, having targets to follow.
static const char *const PATH_ENDS[] = {"ret", "retf", "iretd", "iret", "ud2", "int3", "ljmp",
                                        nullptr};

int is_jcc(const char *mnemonic) { return str_in(mnemonic, JCC); }
int is_loop(const char *mnemonic) { return str_in(mnemonic, LOOPS); }

// Lines beyond 1023 characters are cut. The log owns a copy of each line, and its array grows from
// 64 slots by doubling.
void an_log(Analysis *an, const char *format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    AnLog *log = &an->warnings;
    if (log->count == log->cap) {
        log->cap = log->cap ? log->cap * 2 : 64;
        log->items = (char **)xrealloc(log->items, log->cap * sizeof(char *));
    }
    log->items[log->count++] = xstrdup(line);
}

static void open_decoder(Analysis *an) {
    csh handle;
    if (cs_open(CS_ARCH_X86, an->mode16 ? CS_MODE_16 : CS_MODE_32, &handle) != CS_ERR_OK)
        rc_fatal("cannot start capstone");
    // decode_uncached reads operands through the detail record, which Capstone fills in only with
    // this option on.
    if (cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) {
        cs_close(&handle);
        rc_fatal("cannot start capstone");
    }
    an->cs = handle;
}

// Keeps the caller's pointer, so the bytes must outlive the analysis. The fixup map stays empty
// here, which means find_table finds no tables in a raw image.
void an_init_raw(Analysis *an, const uint8_t *bytes, uint64_t size, int mode16) {
    *an = Analysis{};
    an->raw = 1;
    an->raw_data = bytes;
    an->raw_size = size;
    an->mode16 = mode16 ? 1 : 0;
    open_decoder(an);
}

// Number of bytes a fixup of each type patches. The widest is 6, and straddled_by_fixup relies on
// that when it looks 5 bytes back.
static int fixup_width(uint32_t type) {
    switch (type) {
    case 0: return 1;
    case 2: case 5: return 2;
    case 6: return 6;
    default: return 4;
    }
}

// Sets up an analysis of an image whose objects and fixups are referenced, not copied, so the
// image must outlive it. The sorted object list has to be complete before the table scan, because
// img_is_code searches it.
void an_init_le(Analysis *an, LeImage *image) {
    *an = Analysis{};
    an->le = image;
    an->object_count = image->object_count;
    // An image without objects still gets one slot, so the allocation is never of zero bytes.
    an->objects = (LeObject **)xmalloc((image->object_count ? image->object_count : 1) *
                                       sizeof(LeObject *));
    // Insertion sort keeps objects of equal base in table order.
    for (int32_t i = 0; i < image->object_count; i++) {
        LeObject *o = &image->objects[i];
        int32_t j = i;
        while (j > 0 && an->objects[j - 1]->base > o->base) {
            an->objects[j] = an->objects[j - 1];
            j--;
        }
        an->objects[j] = o;
    }
    for (uint64_t i = 0; i < image->fixup_count; i++)
        map_put(&an->fixups, image->fixups[i].site, &image->fixups[i]);

    // Three or more 32-bit code pointers back to back in code are a table,
    // not instructions.
    U32Vec sites = {};
    for (uint64_t i = 0; i < image->fixup_count; i++) {
        const LeFixup *f = &image->fixups[i];
        if (f->type == 7 && img_is_code(an, f->site) && img_is_code(an, f->target))
            vec_push(&sites, f->site);
    }
    if (sites.count) qsort(sites.items, sites.count, sizeof(uint32_t), cmp_u32);
    // Each pass takes one run of sites exactly 4 bytes apart. Sites 0x100, 0x104 and 0x108 give a
    // run of three, and the twelve bytes 0x100 to 0x10B become data; with 0x10C in place of 0x108
    // the run is two long and nothing is marked.
    for (uint64_t start = 0; start < sites.count;) {
        uint64_t end = start + 1;
        while (end < sites.count && sites.items[end] == sites.items[end - 1] + 4) end++;
        if (end - start >= 3)
            for (uint32_t a = sites.items[start]; a != sites.items[end - 1] + 4; a++)
                map_put(&an->data_bytes, a, PRESENT);
        start = end;
    }
    free(sites.items);

    an->mode16 = 0;
    open_decoder(an);
}

// First object in sorted order that holds the address.
static const LeObject *object_holding(const Analysis *an, uint32_t address) {
    for (int32_t i = 0; i < an->object_count; i++) {
        const LeObject *o = an->objects[i];
        // An object of size 0 counts as one byte long, so its base address is still found.
        // Comparing the offset with the size, after the test against the base, avoids the overflow
        // that base plus size could have.
        uint32_t size = o->size ? o->size : 1;
        if (address >= o->base && address - o->base < size) return o;
    }
    return nullptr;
}

int img_is_code(const Analysis *an, uint32_t address) {
    if (an->raw) return address < an->raw_size;
    // Looks at each object rather than stopping at the first holder, so where objects overlap one
    // with the flag is enough.
    for (int32_t i = 0; i < an->object_count; i++) {
        const LeObject *o = an->objects[i];
        uint32_t size = o->size ? o->size : 1;
        if ((o->flags & 0x0004) && address >= o->base && address - o->base < size) return 1;
    }
    return 0;
}

// Copies up to n image bytes at the address; returns how many there are.
static uint32_t image_bytes(const Analysis *an, uint32_t address, uint8_t *out, uint32_t n) {
    const uint8_t *src;
    uint64_t avail;
    if (an->raw) {
        if (address >= an->raw_size) return 0;
        src = an->raw_data + address;
        avail = an->raw_size - address;
    } else {
        const LeObject *o = object_holding(an, address);
        // object_holding accepts the base of an empty object, which has no bytes to give, so the
        // true size is tested again here.
        if (!o || address - o->base >= o->size) return 0;
        src = o->data + (address - o->base);
        avail = o->size - (address - o->base);
    }
    // Near the end of an object the copy is short: asked for 16 bytes with 3 left, it returns 3.
    // Callers that need a full count must compare the result.
    if (avail < n) n = (uint32_t)avail;
    memcpy(out, src, n);
    return n;
}

// Scans the whole map, taking four bytes per entry: a table of 3 entries at 0x1000 covers 0x1000
// to 0x100B.
static int table_covers(const U32Map *tables, uint32_t address) {
    for (uint64_t i = 0; i < tables->cap; i++) {
        if (tables->states[i] != MAP_USED) continue;
        const AddrTable *t = (const AddrTable *)tables->values[i];
        uint32_t start = tables->keys[i];
        if (address >= start && (uint64_t)(address - start) < 4 * t->count) return 1;
    }
    return 0;
}

// The extra map is for tables not yet counted in table_bytes and may be null. It costs a scan of
// its tables, where the other two checks are hash lookups.
int in_data(const Analysis *an, uint32_t address, const U32Map *extra) {
    if (map_has(&an->data_bytes, address) || map_has(&an->table_bytes, address)) return 1;
    return extra && table_covers(extra, address);
}

// Byte coverage of tables, kept beside the table maps so that a walk asks
// one hash lookup per instruction.
static void cover(U32Map *bytes, uint32_t at, const AddrTable *t, intptr_t delta) {
    for (uint64_t i = 0; i < 4 * t->count; i++) {
        uint32_t a = at + (uint32_t)i;
        // The map value is a count of the tables over this byte, stored as a pointer. With two
        // overlapping tables it is 2, and removing one leaves 1, so the byte stays covered. At 0
        // the key is deleted, which lets map_has alone answer the question.
        intptr_t n = (intptr_t)map_get(bytes, a) + delta;
        if (n) map_put(bytes, a, (void *)n);
        else map_del(bytes, a);
    }
}

// Takes ownership of the new table and frees the one it replaces at that address, so the caller
// must not pass a table that is already stored there. The old coverage is withdrawn first, while
// the old count can still be read.
static void put_table(U32Map *tables, U32Map *coverage, uint32_t address, AddrTable *t) {
    AddrTable *old = (AddrTable *)map_get(tables, address);
    if (old) {
        cover(coverage, address, old, -1);
        free(old->entries);
        free(old);
    }
    map_put(tables, address, t);
    cover(coverage, address, t, 1);
}

// String instructions whose element size follows the operand-size
// attribute; the decoder misreads it when 0x66 comes before a repeat prefix.
static int sized_string_opcode(uint8_t op) {
    // These are the word or dword forms. Their even neighbours, such as 0xA4 for movsb, work on
    // bytes and have no size to correct.
    return op == 0xA5 || op == 0xA7 || op == 0xAB || op == 0xAD || op == 0xAF || op == 0x6D ||
           op == 0x6F;
}
static int string_opcode(uint8_t op) {
    // 0xA8 and 0xA9 fall between the ranges because they are test instructions, not string ones.
    return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || (op >= 0x6C && op <= 0x6F);
}

static int is_prefix(uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        return 1;
    default:
        return 0;
    }
}

static void trim_copy(char *dst, size_t cap, const char *src) {
    while (*src == ' ' || *src == '\t' || *src == '\n') src++;
    size_t n = strlen(src);
    while (n && (src[n - 1] == ' ' || src[n - 1] == '\t' || src[n - 1] == '\n')) n--;
    // Leaves room for the terminator, so cap must be at least 1.
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The instruction text at most 255 characters long, in a block of its size.
static char *trimmed_text(const char *src) {
    char text[256];
    trim_copy(text, sizeof text, src);
    return xstrdup(text);
}

// Swaps one operand's text between the word and dword forms.
static void resize_operand_text(StrBuf *out, const char *op, size_t n, int word) {
    // The operand is given by length because it may be followed by a comma and more text. For the
    // word form, "dword ptr es:[edi]" becomes "word ptr es:[edi]" and "eax" becomes "ax"; text
    // such as "dx" is copied as it stands.
    static const char DW[] = "dword ptr ", W[] = "word ptr ";
    if (n >= sizeof DW - 1 && !strncmp(op, DW, sizeof DW - 1)) {
        buf_add(out, word ? W : DW);
        buf_addn(out, op + sizeof DW - 1, n - (sizeof DW - 1));
    } else if (n >= sizeof W - 1 && !strncmp(op, W, sizeof W - 1)) {
        buf_add(out, word ? W : DW);
        buf_addn(out, op + sizeof W - 1, n - (sizeof W - 1));
    } else if ((n == 3 && !strncmp(op, "eax", 3)) || (n == 2 && !strncmp(op, "ax", 2))) {
        buf_add(out, word ? "ax" : "eax");
    } else {
        buf_addn(out, op, n);
    }
}

// Mends string instructions from their bytes: the element size comes from
// the operand-size attribute, and a repeat prefix the decoder dropped
// (F2 before movsw/movsd) is put back, since the processor repeats there.
static void mend_string(Analysis *an, Insn *in, uint8_t opcode, int last_rep_byte,
                        const char *op_str, const char *prefix_words) {
    // cmps and scas repeat on a condition, so a restored F3 is spelled "repe" for them and "rep"
    // for the others.
    int compare = opcode == 0xA6 || opcode == 0xA7 || opcode == 0xAE || opcode == 0xAF;
    size_t len = strlen(in->mnemonic);
    int resize = 0, word = in->opsize16;
    // The element size is the last letter of the mnemonic. With 16-bit operands "movsd" differs
    // from the wanted 'w' and is changed to "movsw".
    if (sized_string_opcode(opcode) && len >= 2) {
        char want = word ? 'w' : 'd';
        if (in->mnemonic[len - 1] != want) resize = 1;
    }
    // A repeat byte with no repeat word from the decoder means the prefix was dropped.
    int add_rep = last_rep_byte && !in->rep;
    if (!resize && !add_rep) return;

    if (resize) {
        in->mnemonic[len - 1] = word ? 'w' : 'd';
        for (uint32_t i = 0; i < in->op_count; i++) {
            InsnOperand *o = &in->ops[i];
            if (o->kind == OP_MEM) o->size = word ? 2 : 4;
            // Only the accumulator follows the element size. The port register of ins and outs is
            // dx at either size and is left alone.
            if (o->kind == OP_REG && (!strcmp(o->reg, "eax") || !strcmp(o->reg, "ax"))) {
                o->reg = cs_reg_name(an->cs, word ? X86_REG_AX : X86_REG_EAX);
                o->size = word ? 2 : 4;
            }
        }
    }
    const char *rep_word = prefix_words;
    if (add_rep) {
        // Spelled as the decoder spells the prefixes it keeps.
        in->rep = last_rep_byte == 0xF2 ? 2 : 1;
        rep_word = in->rep == 2 ? "repne" : compare ? "repe" : "rep";
    }
    StrBuf text = {};
    if (rep_word && *rep_word) {
        buf_add(&text, rep_word);
        buf_add(&text, " ");
    }
    buf_add(&text, in->mnemonic);
    buf_add(&text, " ");
    // Rebuilds the operand list one operand at a time, splitting at the decoder's ", " separator
    // and keeping it between the parts.
    for (const char *p = op_str; *p;) {
        const char *comma = strstr(p, ", ");
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        resize_operand_text(&text, p, n, word);
        if (!comma) break;
        buf_add(&text, ", ");
        p = comma + 2;
    }
    free(in->text);
    in->text = trimmed_text(text.data);
    buf_free(&text);
}

// An absent register becomes null, which is how later checks such as find_table tell that an
// operand has no base or no index.
static const char *reg_name(const Analysis *an, unsigned reg) {
    return reg == X86_REG_INVALID ? nullptr : cs_reg_name(an->cs, reg);
}

// Returns a new instruction, or null where the address is not code, has no bytes or does not
// decode. decode() is the caller that caches the result and so gives it an owner.
static Insn *decode_uncached(Analysis *an, uint32_t address) {
    uint8_t bytes[16];
    if (!img_is_code(an, address)) return nullptr;
    uint32_t n = image_bytes(an, address, bytes, 16);
    if (!n) return nullptr;
    cs_insn *ci = nullptr;
    if (cs_disasm(an->cs, bytes, n, address, 1, &ci) != 1) {
        if (ci) cs_free(ci, 1);
        return nullptr;
    }
    const cs_x86 *x = &ci->detail->x86;
    uint32_t op_count = x->op_count < 8 ? x->op_count : 8;
    // The operand array is the tail of the block, sized to the instruction but never below
    // INSN_MIN_OPS. Since the block is zeroed, reading an unused slot under that minimum stays
    // inside it and gives zeros.
    size_t ops = op_count > (uint32_t)INSN_MIN_OPS ? op_count : (uint32_t)INSN_MIN_OPS;
    Insn *in = (Insn *)xcalloc(1, offsetof(Insn, ops) + ops * sizeof(InsnOperand));
    in->addr = address;
    in->size = ci->size;
    memcpy(in->bytes, ci->bytes, ci->size < 16 ? ci->size : 16);

    // Words of the mnemonic text: prefixes first, the instruction word last.
    char words[8][32];
    int nwords = 0;
    for (const char *p = ci->mnemonic; *p && nwords < 8;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        size_t k = 0;
        while (p[k] && p[k] != ' ' && p[k] != '\t') k++;
        // A word longer than 31 characters is cut to fit, while p still moves past the whole of
        // it.
        size_t c = k < 31 ? k : 31;
        memcpy(words[nwords], p, c);
        words[nwords++][c] = 0;
        p += k;
    }
    char prefix_words[256] = "";
    if (nwords) {
        // The last word is the instruction itself: "rep movsb" gives the mnemonic "movsb" with rep
        // set to 1. Comparisons elsewhere can then use the bare name, while text keeps the
        // prefixes.
        snprintf(in->mnemonic, sizeof in->mnemonic, "%s", words[nwords - 1]);
        for (int i = 0; i < nwords - 1; i++) {
            const char *w = words[i];
            if (!strcmp(w, "rep") || !strcmp(w, "repe") || !strcmp(w, "repz")) in->rep = 1;
            else if (!strcmp(w, "repne") || !strcmp(w, "repnz")) in->rep = 2;
            if (!strcmp(w, "rep") || !strcmp(w, "repe") || !strcmp(w, "repz") ||
                !strcmp(w, "repne") || !strcmp(w, "repnz"))
                snprintf(prefix_words, sizeof prefix_words, "%s", w);
        }
    }
    char joined[600];
    snprintf(joined, sizeof joined, "%s %s", ci->mnemonic, ci->op_str);
    in->text = trimmed_text(joined);

    // Prefix attributes straight from the bytes.
    uint8_t opsize = 0, addrsize = 0;
    int last_rep_byte = 0;
    uint32_t k = 0;
    // When several prefixes of one group occur, the last one wins. The loop leaves k at the first
    // byte after the prefixes, which the string check below takes as the opcode.
    for (; k < in->size && is_prefix(in->bytes[k]); k++) {
        switch (in->bytes[k]) {
        case 0x66: opsize = 1; break;
        case 0x67: addrsize = 1; break;
        case 0xF2: case 0xF3: last_rep_byte = in->bytes[k]; break;
        case 0x26: in->seg = "es"; break;
        case 0x2E: in->seg = "cs"; break;
        case 0x36: in->seg = "ss"; break;
        case 0x3E: in->seg = "ds"; break;
        case 0x64: in->seg = "fs"; break;
        case 0x65: in->seg = "gs"; break;
        }
    }
    // The prefix selects the size that is not the mode's default. In 32-bit code 0x66 gives 0 ^ 1
    // = 1, a 16-bit operand; in 16-bit code it gives 1 ^ 1 = 0. A repeated prefix counts once, as
    // the flag is set and not toggled.
    in->opsize16 = an->mode16 ^ opsize;
    in->addrsize16 = an->mode16 ^ addrsize;

    in->op_count = op_count;
    for (uint32_t i = 0; i < in->op_count; i++) {
        const cs_x86_op *s = &x->operands[i];
        InsnOperand *o = &in->ops[i];
        o->size = s->size;
        if (s->type == X86_OP_REG) {
            o->kind = OP_REG;
            o->reg = reg_name(an, s->reg);
        } else if (s->type == X86_OP_IMM) {
            o->kind = OP_IMM;
            // Keeps the low 32 bits as a signed value, so 0xFFFFFFFF becomes -1. For direct
            // branches Capstone gives the absolute target here, and first_imm turns it back into
            // an unsigned address.
            o->imm = (int32_t)(uint32_t)(uint64_t)s->imm;
        } else if (s->type == X86_OP_MEM) {
            o->kind = OP_MEM;
            o->seg = reg_name(an, s->mem.segment);
            o->base = reg_name(an, s->mem.base);
            o->index = reg_name(an, s->mem.index);
            o->scale = s->mem.scale;
            o->disp = (int32_t)(uint32_t)(uint64_t)s->mem.disp;
        } else {
            o->kind = OP_OTHER;
        }
    }
    // This must come before cs_free, because the mending still reads the operand text held by
    // Capstone.
    if (k < in->size && string_opcode(in->bytes[k]))
        mend_string(an, in, in->bytes[k], last_rep_byte, ci->op_str, prefix_words);
    cs_free(ci, 1);
    return in;
}

// The cache owns the result, and repeated calls return the same pointer. The clean-up in an_run
// depends on that, telling kept instructions from discarded ones by comparing pointers.
Insn *decode(Analysis *an, uint32_t address) {
    Insn *cached = (Insn *)map_get(&an->decode_cache, address);
    if (cached) return cached == &none_insn ? nullptr : cached;
    Insn *in = decode_uncached(an, address);
    map_put(&an->decode_cache, address, in ? in : &none_insn);
    return in;
}

// ---------------------------------------------------------------------------
// Exploration

static Insn *either(const Analysis *an, const ExploreResult *r, uint32_t address) {
    // A walk's own finds are not in the certain map until merge(), so they are looked up first.
    // With a null result only certain instructions are seen.
    Insn *in = r ? (Insn *)map_get(&r->insns, address) : nullptr;
    return in ? in : (Insn *)map_get(&an->insns, address);
}

Insn *known(const Analysis *an, const ExploreResult *result, uint32_t address) {
    return either(an, result, address);
}

// True if a fixup lies partly inside and partly outside the instruction, a sign that decoding
// began at the wrong byte. For a 2-byte instruction at 0x100, a 4-byte fixup at 0x101 runs to
// 0x105 and straddles, while one at 0xFC ends at 0x100 and does not touch it.
static int straddled_by_fixup(const Analysis *an, const Insn *in) {
    uint32_t a = in->addr;
    uint64_t end = (uint64_t)a + in->size;
    // A 6-byte fixup that starts 5 bytes earlier still reaches the first byte. Near address 0 the
    // search starts at 0 so that the subtraction cannot wrap.
    for (uint64_t s = a < 5 ? 0 : a - 5; s < end; s++) {
        const LeFixup *f = (const LeFixup *)map_get(&an->fixups, (uint32_t)s);
        if (!f) continue;
        uint64_t fend = s + fixup_width(f->type);
        if (fend > a && (s < a || fend > end)) return 1;
    }
    return 0;
}

// True for a memory operand with no registers, at 0x110000 or above, when none of the
// instruction's bytes carries a fixup. Lower addresses pass. A raw image has no fixups, so there
// each such operand is reported.
static int absolute_without_fixup(const Analysis *an, const Insn *in) {
    int absolute = 0;
    for (uint32_t i = 0; i < in->op_count; i++) {
        const InsnOperand *o = &in->ops[i];
        if (o->kind == OP_MEM && !o->base && !o->index && (uint32_t)o->disp >= 0x110000)
            absolute = 1;
    }
    if (!absolute) return 0;
    for (uint32_t i = 0; i < in->size; i++)
        if (map_has(&an->fixups, in->addr + i)) return 0;
    return 1;
}

// Looks both ways: for an earlier instruction that reaches into this one, and for one that starts
// inside it. An x86 instruction is at most 15 bytes long, which bounds the look back. With 5 bytes
// at 0x100, an instruction at 0x103 is caught at d = 3, since 0x105 lies past 0x103.
static int overlaps(const Analysis *an, const ExploreResult *r, const Insn *in) {
    uint32_t a = in->addr;
    for (uint32_t d = 1; d <= 15 && d <= a; d++) {
        const Insn *p = either(an, r, a - d);
        if (p && (uint64_t)p->addr + p->size > a) return 1;
    }
    for (uint32_t d = 1; d < in->size; d++)
        if (map_has(&r->insns, a + d) || map_has(&an->insns, a + d)) return 1;
    return 0;
}

static int is_junk(const Insn *in) {
    if (str_in(in->mnemonic, JUNK) || in->mnemonic[0] == '.' || !strcmp(in->mnemonic, "(bad)") ||
        in->addrsize16)
        return 1;
    if (!strcmp(in->mnemonic, "int") && in->op_count) {
        if (in->ops[0].kind != OP_IMM) return 1;
        for (uint8_t n : STRICT_INTS)
            if ((uint32_t)in->ops[0].imm == n) return 0;
        return 1;
    }
    return 0;
}

// Zero bytes decode as "add [eax], al" two at a time, so a walk into zero
// fill (an object's tail, a cleared table) would take every pair as an
// instruction, once for each candidate that reaches it. No code holds
// AN_ZERO_RUN of them in a row: a walk that meets them stops, and its cost
// stays linear.
static int zero_fill(const Analysis *an, const Insn *in) {
    // A cheap test of the decoded bytes comes first, so the longer read happens only at a zero
    // pair.
    if (in->size != 2 || in->bytes[0] || in->bytes[1]) return 0;
    uint8_t run[AN_ZERO_RUN];
    // Fewer than AN_ZERO_RUN bytes before the end of the object are not called zero fill, even if
    // they are all zero.
    if (image_bytes(an, in->addr, run, AN_ZERO_RUN) < AN_ZERO_RUN) return 0;
    for (uint8_t b : run)
        if (b) return 0;
    return 1;
}

static void fail(ExploreResult *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void fail(ExploreResult *r, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->reason, sizeof r->reason, fmt, ap);
    va_end(ap);
    // Clearing ok stops the worklist in explore(). The reason is cut to its buffer, and an_run
    // copies it before the result is freed.
    r->ok = 0;
}

// On a 0 return the value is left unset, so callers may use it only after success.
static int first_imm(const Insn *in, uint32_t *value) {
    if (!in->op_count || in->ops[0].kind != OP_IMM) return 0;
    *value = (uint32_t)in->ops[0].imm;
    return 1;
}

// Walks the code reachable from the entries and collects it in r. In the analysis itself it
// changes only the decode cache and the log, so a failed guess can be dropped without undoing
// anything. Strict walks give up at the first doubt; others log it, end that path and go on with
// the remaining work. The caller must free r either way.
void explore(Analysis *an, const uint32_t *entries, size_t count, int strict, int junk_check,
             ExploreResult *r) {
    *r = ExploreResult{};
    r->ok = 1;
    U32Vec work = {};
    U32Map visited = {};
    U32Map call_bytes = {};  // a walk's call tables do not stop it
    for (size_t i = 0; i < count; i++) {
        vec_push(&work, entries[i]);
        map_put(&r->funcs, entries[i], PRESENT);
    }
    while (work.count && r->ok) {
        uint32_t a = work.items[--work.count];
        if (map_has(&visited, a)) continue;
        for (;;) {
            // Certain code was walked when it was found, so a path that joins it has nothing left
            // to discover.
            if (map_has(&an->insns, a)) break;
            // in_data with the walk's own jump tables as the extra map.
            if (map_has(&an->data_bytes, a) || map_has(&an->table_bytes, a) ||
                map_has(&r->jump_table_bytes, a)) {
                if (strict) fail(r, "runs into data at 0x%x", a);
                else an_log(an, "warning: control flow into data at 0x%x", a);
                break;
            }
            Insn *in = decode(an, a);
            if (!in) {
                if (strict) fail(r, "undecodable at 0x%x", a);
                else an_log(an, "warning: undecodable instruction at 0x%x", a);
                break;
            }
            if (zero_fill(an, in)) {
                if (strict) fail(r, "runs into zero fill at 0x%x", a);
                else an_log(an, "warning: zero fill at 0x%x; path stopped", a);
                break;
            }
            if ((!an->raw && straddled_by_fixup(an, in)) || absolute_without_fixup(an, in)) {
                if (strict) fail(r, "misdecode %08x: %s", a, in->text);
                else an_log(an, "warning: misdecoded instruction at 0x%x (%s); path stopped", a,
                            in->text);
                break;
            }
            if (overlaps(an, r, in)) {
                if (strict) {
                    fail(r, "overlap at 0x%x", a);
                    break;
                }
                // Without strict the instruction is kept in spite of the overlap, and the path
                // continues through it.
                an_log(an, "warning: overlapping instruction at 0x%x", a);
            }
            if (strict && junk_check && is_junk(in)) {
                fail(r, "junk %08x: %s", a, in->text);
                break;
            }
            // Only accepted addresses are marked. One refused above can be tried again, and logged
            // again, when another path leads to it.
            map_put(&visited, a, PRESENT);
            map_put(&r->insns, a, in);

            const char *m = in->mnemonic;
            uint32_t target;
            int ends = 0;
            if (!strcmp(m, "jmp")) {
                ends = 1;
                if (first_imm(in, &target)) {
                    if (img_is_code(an, target)) vec_push(&work, target);
                    else if (strict) fail(r, "jmp outside code %08x: %s", a, in->text);
                } else {
                    uint32_t at;
                    // An indirect jump whose table cannot be found just ends the path; it does not
                    // fail even a strict walk.
                    AddrTable *t = find_table(an, r, in, &at);
                    if (t) {
                        put_table(&r->jump_tables, &r->jump_table_bytes, at, t);
                        // These targets are only more code to walk. Those of a call table further
                        // down are also recorded as functions.
                        for (uint64_t i = 0; i < t->count; i++) vec_push(&work, t->entries[i]);
                    }
                }
            } else if (is_jcc(m) || is_loop(m)) {
                if (first_imm(in, &target) && img_is_code(an, target)) vec_push(&work, target);
                else if (strict) fail(r, "bad branch %08x: %s", a, in->text);
            } else if (!strcmp(m, "call")) {
                if (first_imm(in, &target)) {
                    if (img_is_code(an, target)) {
                        map_put(&r->funcs, target, PRESENT);
                        vec_push(&work, target);
                    } else if (strict) {
                        fail(r, "call outside code %08x: %s", a, in->text);
                    }
                    // A call continues at the next instruction unless its target is known not to
                    // return. What follows such a call need not be code, so the path stops there.
                    ends = map_has(&an->noreturn, target);
                } else {
                    uint32_t at;
                    AddrTable *t = find_table(an, r, in, &at);
                    if (t) {
                        put_table(&r->call_tables, &call_bytes, at, t);
                        for (uint64_t i = 0; i < t->count; i++) {
                            map_put(&r->funcs, t->entries[i], PRESENT);
                            vec_push(&work, t->entries[i]);
                        }
                        // find_table never returns an empty table, so a last entry exists. That
                        // entry alone decides whether the path goes on.
                        ends = map_has(&an->noreturn, t->entries[t->count - 1]);
                    }
                }
            } else if (str_in(m, PATH_ENDS)) {
                // hlt is left out on purpose: execution resumes after it at the
                // next interrupt, so an idle loop follows it.
                ends = 1;
            }
            if (!r->ok || ends) break;
            uint32_t next = a + in->size;
            // The next address may have been reached by a branch already. If it is certain code
            // instead, the check at the top of the loop stops the path.
            if (map_has(&visited, next)) break;
            a = next;
        }
    }
    free(work.items);
    map_free(&visited);
    map_free(&call_bytes);
}

// Copies a walk's finds into the certain maps. The analysis takes over the tables, so the result
// must afterwards be freed with keep_tables set, or the analysis would be left with freed
// pointers.
void merge(Analysis *an, const ExploreResult *r) {
    const U32Map *from[] = {&r->insns, &r->funcs, &r->jump_tables, &r->call_tables};
    U32Map *to[] = {&an->insns, &an->funcs, &an->jump_tables, &an->call_tables};
    for (int k = 0; k < 4; k++)
        for (uint64_t i = 0; i < from[k]->cap; i++)
            if (from[k]->states[i] == MAP_USED) {
                if (k >= 2)
                    put_table(to[k], &an->table_bytes, from[k]->keys[i],
                              (AddrTable *)from[k]->values[i]);
                else map_put(to[k], from[k]->keys[i], from[k]->values[i]);
            }
}

// Frees the tables but not the map that held them, which the caller still has to free.
static void free_tables(U32Map *tables) {
    for (uint64_t i = 0; i < tables->cap; i++)
        if (tables->states[i] == MAP_USED) {
            AddrTable *t = (AddrTable *)tables->values[i];
            free(t->entries);
            free(t);
        }
}

// Instructions are never freed here, whatever the flag, because they belong to the decode cache.
void explore_result_free(ExploreResult *r, int keep_tables) {
    if (!keep_tables) {
        free_tables(&r->jump_tables);
        free_tables(&r->call_tables);
    }
    map_free(&r->insns);
    map_free(&r->funcs);
    map_free(&r->jump_tables);
    map_free(&r->call_tables);
    map_free(&r->jump_table_bytes);
}

void an_explore_merge(Analysis *an, const uint32_t *entries, size_t count) {
    ExploreResult r;
    // With strict off the walk cannot fail, so its result is merged without looking at ok.
    explore(an, entries, count, 0, 0, &r);
    merge(an, &r);
    explore_result_free(&r, 1);
}

// ---------------------------------------------------------------------------
// Tables, candidates and rounds

const char *reg32(const char *name) {
    static const char *const MAP[][2] = {
        {"al", "eax"}, {"ah", "eax"}, {"ax", "eax"}, {"bl", "ebx"}, {"bh", "ebx"},
        {"bx", "ebx"}, {"cl", "ecx"}, {"ch", "ecx"}, {"cx", "ecx"}, {"dl", "edx"},
        {"dh", "edx"}, {"dx", "edx"}, {"si", "esi"}, {"di", "edi"}, {"bp", "ebp"},
        {"sp", "esp"}};
    for (const auto &p : MAP)
        if (!strcmp(name, p[0])) return p[1];
    return name;
}

// Fills out, which needs room for six, with the nearest instruction first. Each step wants one
// that ends exactly where the last began: from 0x105, a 2-byte one at 0x103 and then a 3-byte one
// at 0x100. These are neighbours in memory, not necessarily the order of execution.
int prev_insns(const Analysis *an, const ExploreResult *result, uint32_t address, Insn **out) {
    int n = 0;
    uint32_t x = address;
    while (n < 6) {
        Insn *found = nullptr;
        for (uint32_t d = 1; d <= 15 && d <= x && !found; d++) {
            Insn *p = either(an, result, x - d);
            if (p && p->addr + p->size == x) found = p;
        }
        if (!found) break;
        out[n++] = found;
        x = found->addr;
    }
    return n;
}

static int image_holds(const Analysis *an, uint32_t address) {
    if (an->raw) return address < an->raw_size;
    return object_holding(an, address) != nullptr;
}

static const LeFixup *code_pointer_fixup(const Analysis *an, uint32_t site) {
    const LeFixup *f = (const LeFixup *)map_get(&an->fixups, site);
    return f && f->type == 7 && img_is_code(an, f->target) ? f : nullptr;
}

// Reads the table behind an indirect jump or call. Its first slot must carry a fixup to code, and
// later slots are taken while they still look like part of it. The caller owns the returned table,
// and the address is written only when one is found.
AddrTable *find_table(Analysis *an, const ExploreResult *result, const Insn *insn,
                      uint32_t *address) {
    if (!insn->op_count || insn->ops[0].kind != OP_MEM) return nullptr;
    const InsnOperand *op = &insn->ops[0];
    // Exactly one register must be present. A plain [0x5000] has none and is not indexed; an
    // operand with both base and index is not handled.
    if ((op->base != nullptr) == (op->index != nullptr)) return nullptr;
    uint32_t t = (uint32_t)op->disp;
    if (!image_holds(an, t) || !code_pointer_fixup(an, t)) return nullptr;

    int bounded = 0;
    uint32_t bound = 0;
    // Only an index scaled by 4 counts slots directly and can be matched with a compare. Otherwise
    // the table has no bound and ends by its contents.
    if (op->index && op->scale == 4) {
        Insn *prev[6];
        int n = prev_insns(an, result, insn->addr, prev);
        for (int i = 0; i < n; i++) {
            const Insn *c = prev[i];
            if (strcmp(c->mnemonic, "cmp") || c->op_count < 2 || c->ops[0].kind != OP_REG ||
                c->ops[1].kind != OP_IMM || strcmp(reg32(c->ops[0].reg), reg32(op->index)))
                continue;
            bounded = 1;
            bound = (uint32_t)c->ops[1].imm;
            uint32_t after = c->addr + c->size;
            // The branch after the compare may not have been walked yet, so it is decoded if no
            // map has it.
            const Insn *j = known(an, result, after);
            if (!j) j = decode(an, after);
            if (j && !strcmp(j->mnemonic, "jae")) {
                // Below 0 is never true: the indirect jump is unreachable.
                if (bound == 0) return nullptr;
                // The bound is the last valid index. "cmp eax, 5" with ja leaves 5, giving slots 0
                // to 5; with jae the index 5 is excluded too, so the bound is 4 and there are five
                // slots.
                bound--;
            }
            // The nearest matching compare decides; earlier ones are not looked at.
            break;
        }
    }

    int is_call = !strcmp(insn->mnemonic, "call");
    U32Vec slots = {};   // targets, 0 for an accepted zero slot
    uint64_t valid = 0;  // number of slots up to the last valid index
    for (uint64_t i = 0; i < 4096 && (!bounded || i <= bound); i++) {
        uint32_t e = t + (uint32_t)(4 * i);
        // A slot where certain code or another known table begins ends this one. Slot 0 is exempt,
        // since this same table may already be recorded from an earlier use.
        if (i && (map_has(&an->insns, e) || map_has(&an->jump_tables, e) ||
                  map_has(&an->call_tables, e)))
            break;
        const LeFixup *f = (const LeFixup *)map_get(&an->fixups, e);
        if (f) {
            if (f->type != 7 || !img_is_code(an, f->target)) break;
            vec_push(&slots, f->target);
            valid = slots.count;
            continue;
        }
        uint8_t word[4];
        if (image_bytes(an, e, word, 4) < 4) break;
        // A zero slot is tolerated only in a call table without a bound. Other words without a
        // fixup end the table.
        if (word[0] | word[1] | word[2] | word[3] || bounded || !is_call) break;
        vec_push(&slots, 0);
    }
    AddrTable *table = nullptr;
    uint64_t kept = 0;
    // Zeros after the last pointer are outside valid, and those between pointers are dropped.
    // Slots A, 0, B, 0, 0 give valid 3 and kept 2, so the entries are A and B.
    for (uint64_t i = 0; i < valid; i++) kept += slots.items[i] != 0;
    if (kept) {
        table = (AddrTable *)xcalloc(1, sizeof(AddrTable));
        table->entries = (uint32_t *)xmalloc(kept * sizeof(uint32_t));
        for (uint64_t i = 0; i < valid; i++)
            if (slots.items[i]) table->entries[table->count++] = slots.items[i];
        *address = t;
    }
    free(slots.items);
    return table;
}

// Candidate marks: from code (1) or from data (2, checked without the junk test).
static void mark(U32Map *marks, uint32_t target, uintptr_t m) {
    // The higher mark wins whatever the order of the fixups, so a target seen from both code and
    // data is treated as coming from data.
    uintptr_t old = (uintptr_t)map_get(marks, target);
    if (old < m) map_put(marks, target, (void *)m);
}

// Finds the certain instruction whose bytes include the site. The search starts at distance 0,
// because the site may be the instruction's first byte.
static const Insn *covering_certain(const Analysis *an, uint32_t site) {
    for (uint32_t d = 0; d <= 15 && d <= site; d++) {
        const Insn *in = (const Insn *)map_get(&an->insns, site - d);
        if (in && (uint64_t)in->addr + in->size > site) return in;
    }
    return nullptr;
}

// Rejection reason for a candidate that lies in data. The map holds copies of reasons, so it has
// to be recognised by its text, not its pointer.
static const char FINAL[] = "final";

// The new copy is stored before the old text is freed, so the map never holds a freed pointer.
static void set_reason(Analysis *an, uint32_t k, const char *reason) {
    char *old = (char *)map_get(&an->rejected, k);
    map_put(&an->rejected, k, xstrdup(reason));
    free(old);
}

static void drop_reason(Analysis *an, uint32_t k) {
    char *old = (char *)map_get(&an->rejected, k);
    if (!old) return;
    map_del(&an->rejected, k);
    free(old);
}

// Needs an analysis set up by an_init_le. It first walks the certain code from the entries, then
// gathers candidates from the fixups, and tries these strictly until nothing more is accepted.
void an_run(Analysis *an, const uint32_t *extra_entries, size_t count, const uint32_t *noreturn,
            size_t noreturn_count) {
    // Must come before the first walk, which asks this set at each direct call whether to go on.
    for (size_t i = 0; i < noreturn_count; i++) map_put(&an->noreturn, noreturn[i], PRESENT);

    // Asked first: an entry outside the image stops here, before anything is held.
    uint32_t entry = le_entry(an->le);
    uint32_t *entries = (uint32_t *)xmalloc((count + 1) * sizeof(uint32_t));
    entries[0] = entry;
    for (size_t i = 0; i < count; i++) entries[i + 1] = extra_entries[i];
    an_explore_merge(an, entries, count + 1);
    free(entries);
    an_log(an, "certain: %zu insns, %zu funcs", (size_t)an->insns.live, (size_t)an->funcs.live);

    U32Map marks = {};
    for (uint64_t i = 0; i < an->le->fixup_count; i++) {
        const LeFixup *f = &an->le->fixups[i];
        if ((f->type != 6 && f->type != 7) || !img_is_code(an, f->target)) continue;
        if (!img_is_code(an, f->site)) {
            // A pointer stored outside code gets the stronger mark, and its walk is spared the
            // junk test.
            mark(&marks, f->target, 2);
            continue;
        }
        const Insn *in = covering_certain(an, f->site);
        if (in) {
            int has_imm = 0;
            for (uint32_t k = 0; k < in->op_count; k++) has_imm |= in->ops[k].kind == OP_IMM;
            // Only an instruction's trailing 32-bit immediate is a code address.
            if (has_imm && (uint64_t)in->addr + in->size == (uint64_t)f->site + 4)
                mark(&marks, f->target, 1);
        } else if (!in_data(an, f->site, nullptr)) {
            // The site lies in a code object but in no certain instruction or known table, so its
            // target is only a guess and gets the junk test.
            mark(&marks, f->target, 1);
        }
    }
    size_t ncand;
    // Sorted keys make the order of trials, and so the result, independent of the hash layout.
    uint32_t *cands = map_sorted_keys(&marks, &ncand);
    an_log(an, "candidates: %zu", ncand);

    int rounds = 0, progress;
    // A candidate refused in one round can pass in a later one, because its walk now stops at code
    // accepted since. Progress always adds the candidate to funcs, where later rounds skip it, so
    // the loop must end.
    do {
        rounds++;
        progress = 0;
        for (size_t i = 0; i < ncand; i++) {
            uint32_t k = cands[i];
            const char *why = (const char *)map_get(&an->rejected, k);
            if (map_has(&an->funcs, k) || (why && !strcmp(why, FINAL))) continue;
            // The address is already certain code, so it needs no walk, only to be recorded as a
            // function.
            if (map_has(&an->insns, k)) {
                map_put(&an->funcs, k, PRESENT);
                // Became certain code through another candidate: no longer rejected.
                drop_reason(an, k);
                progress = 1;
                continue;
            }
            if (in_data(an, k, nullptr)) {
                // Data found here is not tried again in later rounds; other refusals are.
                set_reason(an, k, FINAL);
                continue;
            }
            ExploreResult r;
            explore(an, &k, 1, 1, (uintptr_t)map_get(&marks, k) != 2, &r);
            if (r.ok) {
                merge(an, &r);
                drop_reason(an, k);
                progress = 1;
            } else {
                set_reason(an, k, r.reason);
            }
            // After a merge the analysis owns the tables, so they are freed only when the walk
            // failed.
            explore_result_free(&r, r.ok);
        }
    } while (progress);
    free(cands);
    map_free(&marks);

    an_log(an, "after candidates (%d rounds): %zu insns, %zu funcs, %zu jump tables, %zu call tables, %zu rejected",
           rounds, (size_t)an->insns.live, (size_t)an->funcs.live, (size_t)an->jump_tables.live,
           (size_t)an->call_tables.live, (size_t)an->rejected.live);
    // Discovery is over and the code generator reads insns; the cache of
    // every address tried, and the instructions no walk kept, would only hold
    // memory through the generation.
    const U32Map &cache = an->decode_cache;
    for (uint64_t i = 0; i < cache.cap; i++) {
        Insn *in = (Insn *)cache.values[i];
        // The slot state is tested before the instruction is used. Comparing pointers keeps
        // exactly the instructions that insns still refers to.
        if (cache.states[i] != MAP_USED || in == &none_insn || map_get(&an->insns, cache.keys[i]) == in) continue;
        free(in->text);
        free(in);
    }
    map_free(&an->decode_cache);
}
