// Code discovery: which bytes of an image are instructions and where
// functions begin, found by walking control flow from known entries and
// checking guessed ones. The decoded instructions (Insn) are what the whole
// code generator reads.
#ifndef KLB_AN_H
#define KLB_AN_H

#include <stddef.h>
#include <stdint.h>

#include "recomp/util.h"

struct LeImage;
struct LeObject;
struct LeFixup;

enum { OP_REG = 0, OP_IMM = 1, OP_MEM = 2, OP_OTHER = 3 };

struct InsnOperand {
    uint32_t kind;
    uint32_t size;       // bytes, as the decoder reports it
    const char *reg;     // OP_REG: lower-case name ("eax", "cl", "es")
    int32_t imm;         // OP_IMM: low 32 bits
    const char *seg;     // OP_MEM: segment register, null when none
    const char *base;    // OP_MEM: null when absent
    const char *index;   // OP_MEM: null when absent
    int32_t scale;
    int32_t disp;        // low 32 bits
};

struct Insn {
    uint32_t addr;
    uint32_t size;
    char mnemonic[32];   // without prefixes: "movsd" for rep movsd
    uint32_t rep;        // 0 none, 1 rep/repe/repz, 2 repne/repnz
    uint32_t op_count;   // at most 8
    uint8_t bytes[16];
    char *text;          // whole instruction as printed, prefixes included
    uint8_t opsize16;    // 16-bit mode XOR an 0x66 prefix
    uint8_t addrsize16;  // 16-bit mode XOR an 0x67 prefix
    const char *seg;     // segment-override prefix ("es" ...), null without
    // Last: a decoded instruction holds only INSN_MIN_OPS or op_count
    // operands, whichever is more (the translators name ops[0] to ops[2]
    // and walk the rest up to op_count); discovery keeps every instruction
    // it decodes, and most have two.
    InsnOperand ops[8];
};
enum { INSN_MIN_OPS = 3 };

// One jump or call table; zero slots are left out of entries.
struct AddrTable {
    uint32_t *entries;
    uint64_t count;
};

struct AnLog {
    char **items;
    uint64_t count;
    uint64_t cap;
};

struct Analysis {
    uint8_t raw;                 // 1: flat image (a real-mode driver file)
    const uint8_t *raw_data;     // borrowed
    uint64_t raw_size;
    LeObject **objects;          // sorted by base, stable
    int32_t object_count;
    U32Map fixups;               // site -> LeFixup*, the later one wins
    U32Map data_bytes;           // set: byte addresses known to be data
    LeImage *le;                 // null for a flat image
    uint8_t mode16;
    size_t cs;                   // decoder handle
    U32Map insns;                // address -> Insn*: certain instructions
    U32Map funcs;                // set: function entries
    U32Map jump_tables;          // table address -> AddrTable*
    U32Map call_tables;
    U32Map decode_cache;         // address -> Insn* or none_insn
    U32Map rejected;             // candidate -> reason text (owned)
    U32Map noreturn;             // set: functions whose direct calls never return
    AnLog warnings;              // every log line, summaries included
    U32Map table_bytes;          // byte -> number of tables above covering it
};

struct ExploreResult {
    uint8_t ok;
    char reason[320];
    U32Map insns;
    U32Map funcs;
    U32Map jump_tables;
    U32Map call_tables;
    U32Map jump_table_bytes;     // byte -> number of jump tables above covering it
};

// Stands for "no instruction at this address" in decode_cache.
extern Insn none_insn;

void an_init_le(Analysis *an, LeImage *image);
void an_init_raw(Analysis *an, const uint8_t *bytes, uint64_t size, int mode16);
Insn *decode(Analysis *an, uint32_t address);
int img_is_code(const Analysis *an, uint32_t address);
int in_data(const Analysis *an, uint32_t address, const U32Map *extra);
int is_jcc(const char *mnemonic);
int is_loop(const char *mnemonic);
// A walk stops where this many zero bytes begin (zero fill, not code).
enum { AN_ZERO_RUN = 64 };
void explore(Analysis *an, const uint32_t *entries, size_t count, int strict, int junk_check,
             ExploreResult *result);
void merge(Analysis *an, const ExploreResult *result);
void an_explore_merge(Analysis *an, const uint32_t *entries, size_t count);
void an_log(Analysis *an, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Frees a result's four maps; tables it found stay valid only if merged.
void explore_result_free(ExploreResult *result, int keep_tables);

AddrTable *find_table(Analysis *an, const ExploreResult *result, const Insn *insn,
                      uint32_t *address);
Insn *known(const Analysis *an, const ExploreResult *result, uint32_t address);
int prev_insns(const Analysis *an, const ExploreResult *result, uint32_t address, Insn **out);
const char *reg32(const char *name);
void an_run(Analysis *an, const uint32_t *extra_entries, size_t count, const uint32_t *noreturn,
            size_t noreturn_count);

#endif
