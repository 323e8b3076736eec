// The code generator: function bodies and flag liveness over an analysis,
// then C text per function through the instruction translators.
#ifndef KLB_CODEGEN_H
#define KLB_CODEGEN_H

#include <stddef.h>
#include <stdint.h>

#include "recomp/an.h"
#include "recomp/util.h"

// Status flags, one bit each; DF and IF are never tracked.
enum { F_CF = 1, F_PF = 2, F_AF = 4, F_ZF = 8, F_SF = 16, F_OF = 32, F_ALL = 0x3f };

struct ProgFunc {
    uint32_t entry;
    uint32_t *insns;  // ascending
    size_t count;
    // Per instruction j, laid out flat: its successors inside the function
    // are succ[succ_at[j]] up to succ[succ_at[j + 1]], the entries of other
    // functions it goes on to likewise in xsucc. The local ones are freed
    // once the liveness is solved, the others when there are none.
    uint32_t *succ_at, *succ;
    uint32_t *xsucc_at, *xsucc;
    U32Map exits;     // successors that are not decoded instructions
    U32Map labels;    // filled while generating
    uint32_t seg_mask;
    uint32_t *live_out;
};

struct Prog {
    Analysis *an;
    uint8_t rm;
    const char *prefix;
    U32Map runtime_imm;  // instruction address -> variable name
    U32Map *insns;
    U32Map functions;
    uint32_t *function_list;
    size_t function_count;
    U32Map noreturn;
    U32Map *jump_tables;
    U32Map func_records;
    uint32_t setjmp;
};

struct Cond {
    const char *suffix;
    uint32_t mask;
    const char *expr;
};
extern const Cond CONDS[16];

// Per-function results of the latest prog_solve, by function number.
extern uint32_t *livein_arr;
extern uint32_t *retlive_arr;

void prog_init(Prog *prog, Analysis *an, const uint32_t *noreturn, size_t n, int rm, const char *prefix);
void prog_solve(Prog *prog, int quiet);
void flags_ud(const Insn *insn, uint32_t *use, uint32_t *def);
int cond_of(const char *mnemonic);
int cond_index(const char *suffix);
uint32_t seg_bit(const char *name);

// ---- emission -------------------------------------------------------------

struct GenCtx {
    Prog *prog;
    ProgFunc *func;
    const char *load_seg;
    const char *push_stem;
    const char *pop_stem;
    uint32_t entry;
    char **lines;
    size_t count;
    size_t cap;
    const char *reason;
    const char *resume;
};

typedef void (*Translator)(GenCtx *ctx, const Insn *insn, uint32_t needed, uint32_t live);

struct Handler {
    const char *mnemonic;
    Translator fn;
};
extern const Handler HANDLERS[];
extern const size_t HANDLER_COUNT;

// The x87 translation: op is the D8..DF byte, modrm the byte after it.
void fpu(GenCtx *ctx, const Insn *insn, uint8_t op, uint8_t modrm);

const char *prog_generate(Prog *prog, uint32_t entry, uint32_t *unsupported);
// Stops through rc_fatal when the translator table has an empty or repeated row.
void handlers_check(void);
void emit(GenCtx *ctx, const char *text);
const char *go(GenCtx *ctx, const Insn *insn, uint32_t target);
// The public name of a function: prefix plus eight (game) or four (driver) digits.
const char *func_name(const Prog *prog, uint32_t entry);
int is_noreturn_call(const Prog *prog, const Insn *insn);

// ---- operands -------------------------------------------------------------

const char *reg(const char *name);
const char *SREG(const char *name);
const char *ea(GenCtx *ctx, const InsnOperand *op, const Insn *insn, int flat);
const char *rd(GenCtx *ctx, const InsnOperand *op, const Insn *insn, int size);
const char *wr(GenCtx *ctx, const InsnOperand *op, const Insn *insn, const char *value, int size);
const char *src_base(GenCtx *ctx, const Insn *insn);
const char *ctype(int size, int is_signed);
const char *read_macro(int size);
const char *write_macro(int size);

#endif
