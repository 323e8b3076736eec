// Operand access in generated code. The game is flat: CS, SS and DS bases are
// added only in functions that may load those registers; ES, FS and GS bases
// always are, and driver code adds every base.
#include <string.h>

#include "recomp/codegen.h"

// Turns decoded instruction operands into fragments of C text: register names, effective
// addresses, and memory reads and writes. rd and wr branch on the operand kind, take the memory
// macro that fits the size, and get the address from ea, which settles the segment and whether its
// base is added. Sizes, register names and operand kinds with no C form end the process through
// rc_fatal, so translation stops instead of emitting wrong text.
const char *ctype(int size, int is_signed) {
    switch (size) {
    case 1: return is_signed ? "int8_t" : "uint8_t";
    case 2: return is_signed ? "int16_t" : "uint16_t";
    case 4: return is_signed ? "int32_t" : "uint32_t";
    case 8: return is_signed ? "int64_t" : "uint64_t";
    default: rc_fatal("operand size %d has no C type", size);
    }
}

const char *read_macro(int size) {
    switch (size) {
    case 1: return "RB";
    case 2: return "RW";
    case 4: return "RD";
    case 8: return "RQ";
    default: rc_fatal("operand size %d has no memory read", size);
    }
}

const char *write_macro(int size) {
    switch (size) {
    case 1: return "WB";
    case 2: return "WW";
    case 4: return "WD";
    case 8: return "WQ";
    default: rc_fatal("operand size %d has no memory write", size);
    }
}

// SEG_NAMES and SEG_INDEX run in parallel: the same position must mean the same segment in both.
static const char *const SEG_NAMES[] = {"es", "cs", "ss", "ds", "fs", "gs"};
static const char *const SEG_INDEX[] = {"SEG_ES", "SEG_CS", "SEG_SS", "SEG_DS", "SEG_FS", "SEG_GS"};

// Doubles as a test for segment registers: a null name or any other register gives nullptr.
const char *SREG(const char *name) {
    for (int i = 0; i < 6; i++)
        if (name && !strcmp(name, SEG_NAMES[i])) return SEG_INDEX[i];
    return nullptr;
}

// One index walks all three widths, so each R table must keep the order of its U table: "ah" is
// R8[4] and yields "AH". Segment registers become a slot such as cpu.sreg[SEG_ES].
const char *reg(const char *name) {
    static const char *const R32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const char *const R16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static const char *const R8[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
    static const char *const U32[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    static const char *const U16[] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"};
    static const char *const U8[] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"};
    for (int i = 0; i < 8; i++) {
        if (!strcmp(name, R32[i])) return U32[i];
        if (!strcmp(name, R16[i])) return U16[i];
        if (!strcmp(name, R8[i])) return U8[i];
    }
    if (const char *s = SREG(name)) return af("cpu.sreg[%s]", s);
    rc_fatal("unknown register %s", name);
}

// Whether an address through this segment adds its base in this function.
static int adds_base(const GenCtx *ctx, const char *seg) {
    if (!strcmp(seg, "es") || !strcmp(seg, "fs") || !strcmp(seg, "gs")) return 1;
    return (ctx->func->seg_mask & seg_bit(seg)) != 0;
}

const char *ea(GenCtx *ctx, const InsnOperand *op, const Insn *insn, int flat) {
    const char *parts[3];
    size_t n = 0;
    if (op->base) parts[n++] = reg(op->base);
    if (op->index) parts[n++] = op->scale != 1 ? af("%s * %d", reg(op->index), op->scale) : reg(op->index);
    // A zero displacement is dropped unless it is the whole address, which would otherwise be
    // empty text.
    if (op->disp != 0 || (!op->base && !op->index)) {
        if ((op->base || op->index) && op->disp >= -65536 && op->disp <= -1)
            parts[n++] = af("- 0x%x", (uint32_t)-op->disp);
        else
            parts[n++] = af("0x%x", (uint32_t)op->disp);
    }
    // EBX, ESI * 4 and -8 join as "EBX + ESI * 4 + - 0x8"; the replacement makes that "EBX + ESI *
    // 4 - 0x8".
    const char *sum = astr_replace(ajoin(parts, n, " + "), "+ -", "-");
    // The cut to 16 bits comes before the segment base is added, so only the offset wraps.
    if (insn->addrsize16) sum = af("(uint16_t)(%s)", sum);
    if (flat) return af("(uint32_t)(%s)", sum);
    const char *seg = op->seg;
    if (!seg) {
        const char *b = op->base;
        // Without an explicit segment, a stack or frame pointer as base selects SS; as an index it
        // does not.
        int stack = b && (!strcmp(b, "esp") || !strcmp(b, "ebp") || !strcmp(b, "sp") || !strcmp(b, "bp"));
        seg = stack ? "ss" : "ds";
    }
    if (SREG(seg) && adds_base(ctx, seg)) return af("(uint32_t)(%s + cpu.sbase[%s])", sum, SREG(seg));
    return af("(uint32_t)(%s)", sum);
}

// Size 0 means the operand's own size. A register ignores the size, which only matters for memory
// and immediates.
const char *rd(GenCtx *ctx, const InsnOperand *op, const Insn *insn, int size) {
    if (!size) size = (int)op->size;
    switch (op->kind) {
    case OP_REG: return reg(op->reg);
    case OP_MEM: return af("%s(%s)", read_macro(size), ea(ctx, op, insn, 0));
    case OP_IMM: {
        // The lookup is by instruction address, so a bound variable replaces whichever immediate
        // of that instruction is read here.
        if (const char *var = (const char *)map_get(&ctx->prog->runtime_imm, insn->addr))
            return af("(%s)%s", ctype(size, 0), var);
        uint32_t v = (uint32_t)op->imm;
        // A sign-extended immediate is cut to the operand: -1 becomes 0xffu for a byte and 0xffffu
        // for a word.
        if (size == 1) v &= 0xFF;
        else if (size == 2) v &= 0xFFFF;
        return af("0x%xu", v);
    }
    default: rc_fatal("bad operand at 0x%x", insn->addr);
    }
}

// The returned text is a complete statement with its semicolon, so callers can append more text
// directly after it.
const char *wr(GenCtx *ctx, const InsnOperand *op, const Insn *insn, const char *value, int size) {
    if (!size) size = (int)op->size;
    if (op->kind == OP_MEM) return af("%s(%s, %s);", write_macro(size), ea(ctx, op, insn, 0), value);
    if (op->kind == OP_REG) {
        // A segment register is not assigned like the others but goes through the loader named in
        // ctx, with the selector cut to 16 bits.
        if (const char *s = SREG(op->reg)) return af("%s(%s, (uint16_t)(%s));", ctx->load_seg, s, value);
        return af("%s = %s;", reg(op->reg), value);
    }
    rc_fatal("bad destination operand at 0x%x", insn->addr);
}

// Returns "0" when no base applies, so the caller can put it after a plus sign in either case.
const char *src_base(GenCtx *ctx, const Insn *insn) {
    const char *seg = insn->seg ? insn->seg : "ds";
    if (adds_base(ctx, seg)) return af("cpu.sbase[%s]", SREG(seg));
    return "0";
}
