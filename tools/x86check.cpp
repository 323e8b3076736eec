// x86check: runs recorded single-instruction results of a real CPU through the
// decoder, the driver-code translators and TinyCC, and compares registers,
// the flags a case does not mask, and memory.
//
//   x86check [--scope FILE] [--show N] FILE.jsonl.gz|DIR ...
//
// Prints "N passed, M failed" per file and its first failures. The scope file
// lists what is out of scope, one entry a line with its reason: an opcode file
// by name without .jsonl.gz, or "name:TEXT" for every case whose disassembly
// contains TEXT. Their failures are reported but do not fail the run. The
// exit status is 1 when any case in scope fails, and 77 (the tests' skip)
// when a named file or folder is not there at all.
#include <dirent.h>
#include <libtcc.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu.h"
#include "recomp/codegen.h"
#include "recomp/json.h"

#ifndef KLB_SOURCE_DIR
// Without a path from the build, the runtime headers and builtin.c are looked for below the
// current directory.
#define KLB_SOURCE_DIR "."
#endif

// This order indexes REG_NAMES, GPR and the register arrays of Case, so a change here has to be
// made in both tables as well.
enum { R_AX, R_BX, R_CX, R_DX, R_CS, R_SS, R_DS, R_ES, R_SP, R_BP, R_SI, R_DI, R_IP, R_FLAGS, R_COUNT };
static const char *const REG_NAMES[R_COUNT] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds",
                                               "es", "sp", "bp", "si", "di", "ip", "flags"};
// cpu.reg index of each general register.
static const int GPR[R_COUNT] = {0, 3, 1, 2, -1, -1, -1, -1, 4, 5, 6, 7, -1, -1};

// One byte of memory at its linear address, not a segment and offset.
struct RamByte {
    uint32_t addr;
    uint8_t value;
};

// parse_case fills the recorded part, translate adds either text or error, and run_case compares.
// A case with an error adds nothing to the compiled source and fails with that error as its
// message.
struct Case {
    std::string name;
    uint16_t init[R_COUNT], final[R_COUNT];
    std::vector<RamByte> ram_init, ram_final;
    uint16_t mask;
    std::string text;  // the generated function, or empty
    std::string error; // why it could not be translated
};

// ---- the guest side ---------------------------------------------------------

static CpuState x_cpu;
static uint32_t x_shadow[RT_SHADOW_SIZE];
static uint32_t x_shadow_top;
static volatile uint32_t x_irq;
static int x_log_level = 0;
// Mapped once in main. compile writes its address into the generated code as a constant, so it
// must not move while compiled code is in use.
static uint8_t *guest;
// Real mode reaches at most 0xFFFF0 + 0xFFFF = 0x10FFEF, so 2 MB holds every segment and offset
// pair.
static const size_t GUEST_SIZE = 0x200000;
static jmp_buf x_stop;
static int x_stopped;
static uint32_t x_stop_ip;
static const char *x_stop_reason;

// Only the first stop counts. A transfer records its target here, and whatever the generated code
// runs into afterwards must not replace that address.
static void stop_at(uint32_t ip) {
    if (!x_stopped) {
        x_stopped = 1;
        x_stop_ip = ip;
    }
}

extern "C" {
// The normal end of a case that runs on to the next instruction: it records the address and jumps
// back to run_case without setting a reason.
static void h_fallthrough(uint32_t a) {
    stop_at(a);
    longjmp(x_stop, 1);
}
// Returns instead of jumping out, because the stubs made in translate still have to load
// cpu.last_ret from the stack after it.
static void h_transfer(uint32_t target) { stop_at(target); }
// Bound to rt_unimpl. Only the pointer to the text is kept; run_case formats it before the
// compiled code that may own it is deleted.
static void h_fatal(uint32_t, const char *why) {
    x_stop_reason = why;
    longjmp(x_stop, 2);
}
// A reason makes run_case report a difference even when registers and memory match, so a case
// ending here always fails.
static void h_div0(uint32_t) {
    x_stop_reason = "divide error";
    longjmp(x_stop, 2);
}
static void h_bad_ret(uint32_t, uint32_t) {
    x_stop_reason = "return check";
    longjmp(x_stop, 2);
}
static void h_bad_jump(uint32_t, uint32_t) {
    x_stop_reason = "bad jump";
    longjmp(x_stop, 2);
}
static int h_ret_mismatch(uint32_t, uint32_t) { return 0; }
static void h_service_irq(void) { x_irq = 0; }
// Serves all three port widths, as no device is modelled: a read gives all ones and a write is
// dropped.
static uint32_t h_in(uint32_t) { return 0xFFFFFFFF; }
static void h_out(uint32_t, uint32_t) {}
static void h_int(uint32_t) {
    x_stop_reason = "software interrupt";
    longjmp(x_stop, 2);
}
static uint32_t h_special(uint32_t, const char *, uint32_t) { return 0; }
static void h_void(void) {}
// The real-mode rule: the base is the selector times 16, so 0x1234 gives 0x12340. Selector and
// base are set together because run_case checks that they agree.
static void h_load_seg(int seg, uint32_t v) {
    x_cpu.sreg[seg] = (uint16_t)v;
    x_cpu.sbase[seg] = (uint32_t)(uint16_t)v << 4;
}
}

static void on_message(void *out, const char *msg) {
    std::string *s = (std::string *)out;
    *s += msg;
    *s += "\n";
}

// Builds one in-memory program from the generated source and the runtime's builtin.c. Returns null
// on failure, with the compiler's messages in *messages and the state already deleted; otherwise
// the caller deletes it, after which its functions are gone.
static TCCState *compile(const std::string &src, std::string *messages) {
    TCCState *s = tcc_new();
    tcc_set_error_func(s, messages, on_message);
    tcc_set_options(s, "-nostdinc -nostdlib");
    tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
    tcc_add_sysinclude_path(s, KLB_TCC_SYS_INCLUDE);
    tcc_add_include_path(s, KLB_SOURCE_DIR "/tcc/runtime");
    // The mapping's address becomes a plain constant in the generated code, which is why guest has
    // to be set before this runs.
    char base[32];
    snprintf(base, sizeof base, "0x%llxULL", (unsigned long long)(uintptr_t)guest);
    tcc_define_symbol(s, "GUEST_BASE", base);
    if (tcc_add_file(s, KLB_SOURCE_DIR "/tcc/lib/builtin.c") < 0 || tcc_compile_string(s, src.c_str()) < 0) {
        tcc_delete(s);
        return nullptr;
    }
    // The program is built without a standard library, so what it takes from the host is bound by
    // name here. A new runtime function used by the generated code needs an entry as well.
    struct Sym {
        const char *name;
        const void *addr;
    } syms[] = {
        {"cpu", &x_cpu},
        {"log_level", &x_log_level},
        {"rt_irq_pending", (const void *)&x_irq},
        {"rt_shadow", x_shadow},
        {"rt_shadow_top", &x_shadow_top},
        {"rt_fallthrough", (const void *)h_fallthrough},
        {"x_transfer", (const void *)h_transfer},
        {"rt_unimpl", (const void *)h_fatal},
        {"rt_div0", (const void *)h_div0},
        {"rt_bad_ret", (const void *)h_bad_ret},
        {"rt_bad_jump", (const void *)h_bad_jump},
        {"rt_ret_mismatch", (const void *)h_ret_mismatch},
        {"rt_service_irq", (const void *)h_service_irq},
        {"rt_in8", (const void *)h_in},
        {"rt_in16", (const void *)h_in},
        {"rt_in32", (const void *)h_in},
        {"rt_out8", (const void *)h_out},
        {"rt_out16", (const void *)h_out},
        {"rt_out32", (const void *)h_out},
        {"rt_int", (const void *)h_int},
        {"rt_int_rm", (const void *)h_int},
        {"rt_special", (const void *)h_special},
        {"rt_cli", (const void *)h_void},
        {"rt_sti", (const void *)h_void},
        {"rt_hlt", (const void *)h_void},
        {"rt_load_seg", (const void *)h_load_seg},
        {"memmove", (const void *)memmove},
        {"memcpy", (const void *)memcpy},
        {"memset", (const void *)memset},
    };
    for (const Sym &y : syms) tcc_add_symbol(s, y.name, y.addr);
    // Relocation resolves the names, so it has to follow the tcc_add_symbol calls.
    if (tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) {
        tcc_delete(s);
        return nullptr;
    }
    return s;
}

// ---- reading the cases ------------------------------------------------------

static std::string read_gz(const char *path) {
    // gzread also passes uncompressed data through. A file that cannot be opened gives an empty
    // string, which check_file reports as unreadable.
    gzFile f = gzopen(path, "rb");
    std::string out;
    if (!f) return out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    gzclose(f);
    return out;
}

// With keep set, a register absent from the object keeps the value already in regs; otherwise it
// becomes 0.
static void read_regs(const JsonValue *obj, uint16_t *regs, int keep) {
    for (int r = 0; r < R_COUNT; r++) {
        const JsonValue *v = obj ? json_get(obj, REG_NAMES[r]) : nullptr;
        if (v) regs[r] = (uint16_t)json_int(v);
        else if (!keep) regs[r] = 0;
    }
}

// Each entry is an [address, value] pair; anything of another shape is passed over.
static void read_ram(const JsonValue *arr, std::vector<RamByte> *out) {
    if (!arr || arr->kind != JSON_ARRAY) return;
    for (uint64_t i = 0; i < arr->count; i++) {
        const JsonValue *pair = arr->items[i];
        if (pair->kind != JSON_ARRAY || pair->count != 2) continue;
        out->push_back(RamByte{(uint32_t)json_int(pair->items[0]), (uint8_t)json_int(pair->items[1])});
    }
}

// Returns 0 when the line is not JSON, and check_file then leaves it out of the counts. The name
// is copied into the case before the parsed tree is freed.
static int parse_case(const char *line, Case *c) {
    char msg[128];
    JsonValue *j = json_parse(line, msg, sizeof msg);
    if (!j) return 0;
    const JsonValue *name = json_get(j, "name"), *init = json_get(j, "init"), *fin = json_get(j, "final");
    c->name = name && name->kind == JSON_STRING ? name->str : "?";
    read_regs(init ? json_get(init, "regs") : nullptr, c->init, 0);
    // The final state lists only registers that changed, so it is laid over a copy of the initial
    // one: with just "ax" listed, the others are expected to be unchanged.
    memcpy(c->final, c->init, sizeof c->final);
    read_regs(fin ? json_get(fin, "regs") : nullptr, c->final, 1);
    read_ram(init ? json_get(init, "ram") : nullptr, &c->ram_init);
    read_ram(fin ? json_get(fin, "ram") : nullptr, &c->ram_final);
    const JsonValue *mask = json_get(j, "flags_mask");
    // Without a mask all flags are compared, as far as run_case models them.
    c->mask = mask ? (uint16_t)json_int(mask) : 0xFFFF;
    json_free(j);
    return 1;
}

// ---- translation ------------------------------------------------------------

// The instruction alone as a driver function: every successor leaves it, and
// every flag is live after it so every flag it writes is computed.
static void translate(Case *c, int index) {
    // Static to keep 64 KB off the stack, and therefore cleared for each case so that no bytes of
    // the previous one are decoded.
    static uint8_t image[0x10000];
    memset(image, 0, sizeof image);
    // Recorded addresses are linear while the decoder works with offsets in CS. With CS 0x1000,
    // the byte at 0x10005 goes to image[5]; bytes outside that 64 KB segment are left out.
    uint32_t cs = (uint32_t)c->init[R_CS] << 4;
    for (const RamByte &b : c->ram_init)
        if (b.addr >= cs && b.addr - cs < 0x10000) image[b.addr - cs] = b.value;
    Analysis an = {};
    an_init_raw(&an, image, sizeof image, 1);
    uint32_t ip = c->init[R_IP];
    Insn *insn = decode(&an, ip);
    if (!insn || insn == &none_insn) {
        c->error = "not decoded";
        return;
    }
    Prog prog = {};
    prog.an = &an;
    prog.rm = 1;
    // All cases of a file go into one source, so the case index keeps their function names apart.
    prog.prefix = af("d_c%d_", index);
    U32Map insns = {}, tables = {};
    map_put(&insns, ip, insn);
    prog.insns = &insns;
    prog.jump_tables = &tables;
    ProgFunc f = {};
    f.entry = ip;
    uint32_t addr = ip, live = F_ALL;
    f.insns = &addr;
    f.count = 1;
    f.seg_mask = F_ALL;
    f.live_out = &live;
    // The offset wraps within the segment: a 2-byte instruction at 0xFFFF is followed by offset 1.
    // The map serves as a set, so the stored 1 only marks presence.
    uint32_t next = (ip + insn->size) & 0xFFFF;
    map_put(&f.exits, next, (void *)1);
    // Immediate operands are marked as exits without looking at the mnemonic, which covers the
    // targets of direct jumps and calls. The instruction's own address is left out, as it is the
    // entry of this function.
    for (uint32_t k = 0; k < insn->op_count; k++)
        if (insn->ops[k].kind == OP_IMM && (uint32_t)insn->ops[k].imm != ip)
            map_put(&f.exits, (uint32_t)insn->ops[k].imm, (void *)1);
    map_put(&prog.func_records, ip, &f);
    uint32_t unsupported = 0;
    std::string text = prog_generate(&prog, ip, &unsupported);
    std::string self = func_name(&prog, ip);
    // Only the first occurrence of the name is replaced. run_case looks the function up as
    // d_cN_run, so both formats have to change together.
    text.replace(text.find(self), self.size(), af("d_c%d_run", index));
    // Callees and the dispatcher stop the case at their target.
    std::string stubs = af("void d_c%d_dispatch(uint32_t t) { x_transfer(t); cpu.last_ret = RW(KLB_SS_ADDR(SP)); }\n",
                           index);
    // A direct call names a function that this source would otherwise not define, so a stub takes
    // its place. It records the target and then loads last_ret from the word at SS:SP, where the
    // call left its return address.
    if (!strcmp(insn->mnemonic, "call") && insn->ops[0].kind == OP_IMM) {
        uint32_t t = (uint32_t)insn->ops[0].imm;
        stubs += af("static void %s(void) { x_transfer(0x%xu); cpu.last_ret = RW(KLB_SS_ADDR(SP)); }\n",
                    func_name(&prog, t), t);
    }
    c->text = stubs + text + "\n";
    map_free(&insns);
    map_free(&tables);
    map_free(&f.exits);
    map_free(&f.labels);
    arena_reset();
}

// ---- running and comparing --------------------------------------------------

static const int WINDOW = 32;

// Collects the addresses to compare: 32 bytes either side of each recorded byte and of the initial
// stack top, so stray writes nearby are noticed too. SS 0x1000 with SP 0xFFFE gives 0x1FFDE to
// 0x2001E. Windows may overlap, so an address can appear more than once.
static void windows(const Case *c, std::vector<uint32_t> *addrs) {
    auto add = [&](uint32_t a) {
        for (int d = -WINDOW; d <= WINDOW; d++) {
            // The sum is signed and 64 bits wide, so address 5 less 32 is dropped as -27 instead
            // of wrapping round to a huge offset.
            int64_t x = (int64_t)a + d;
            if (x >= 0 && (uint64_t)x < GUEST_SIZE) addrs->push_back((uint32_t)x);
        }
    };
    for (const RamByte &b : c->ram_init) add(b.addr);
    for (const RamByte &b : c->ram_final) add(b.addr);
    add(((uint32_t)c->init[R_SS] << 4) + c->init[R_SP]);
}

// The final value wins over the initial one, and a byte in neither list should still be 0. That
// relies on run_case clearing the windows after each case.
static uint8_t expected_byte(const Case *c, uint32_t a) {
    for (const RamByte &b : c->ram_final)
        if (b.addr == a) return b.value;
    for (const RamByte &b : c->ram_init)
        if (b.addr == a) return b.value;
    return 0;
}

// Packs the separate flags into their FLAGS positions, with bit 1 always set: carry and zero alone
// give 0x43.
static uint16_t eflags16(void) {
    const CpuState &s = x_cpu;
    return (uint16_t)(2u | s.cf | s.pf << 2 | s.af << 4 | s.zf << 6 | s.sf << 7 | s.iflag << 9 | s.df << 10 |
                      s.of << 11);
}

// Runs one case; empty when it matches, else what differs.
static std::string run_case(TCCState *s, const Case *c, int index) {
    // Tested first, because a case that was not translated has no function to look up.
    if (!c->error.empty()) return c->error;
    void (*fn)(void) = (void (*)(void))tcc_get_symbol(s, af("d_c%d_run", index));
    if (!fn) return "no function";
    memset(&x_cpu, 0, sizeof x_cpu);
    for (int r = 0; r < R_COUNT; r++)
        if (GPR[r] >= 0) x_cpu.reg[GPR[r]] = c->init[r];
    const int SEG[4][2] = {{R_ES, SEG_ES}, {R_CS, SEG_CS}, {R_SS, SEG_SS}, {R_DS, SEG_DS}};
    for (auto &sg : SEG) {
        x_cpu.sreg[sg[1]] = c->init[sg[0]];
        x_cpu.sbase[sg[1]] = (uint32_t)c->init[sg[0]] << 4;
    }
    uint16_t fl = c->init[R_FLAGS];
    x_cpu.cf = fl & 1, x_cpu.pf = (fl >> 2) & 1, x_cpu.af = (fl >> 4) & 1, x_cpu.zf = (fl >> 6) & 1;
    x_cpu.sf = (fl >> 7) & 1, x_cpu.iflag = (fl >> 9) & 1, x_cpu.df = (fl >> 10) & 1, x_cpu.of = (fl >> 11) & 1;
    // A marker for a case that neither stops nor sets a return address: its IP then compares as
    // (0xFFFFFFFF + 1) & 0xFFFF = 0.
    x_cpu.last_ret = 0xFFFFFFFF;
    x_shadow_top = 0;
    for (const RamByte &b : c->ram_init) guest[b.addr] = b.value;
    x_stopped = 0;
    x_stop_reason = nullptr;
    // A helper's longjmp lands here with a nonzero value, which skips the call and goes on to the
    // comparison. Whether the stop was normal is told by x_stop_reason, not by that value.
    if (setjmp(x_stop) == 0) fn();
    std::string diff;
    if (x_stop_reason) diff = af("stopped: %s; ", x_stop_reason);
    // A recorded stop gives the IP; without one the function returned, and the address it left in
    // last_ret is used.
    uint32_t ip = x_stopped ? x_stop_ip : x_cpu.last_ret;
    for (int r = 0; r < R_COUNT; r++) {
        uint32_t got, want = c->final[r];
        if (GPR[r] >= 0) got = x_cpu.reg[GPR[r]];
        else if (r == R_IP) got = (ip + 1) & 0xFFFF;  // the recorded IP is past the closing HLT
        else if (r == R_FLAGS) {
            // Bits 12-15 do not exist in real mode and TF is not modelled.
            uint16_t m = c->mask & 0x0EFF;
            // Both sides are masked alike, so a recorded 0xF246 is compared as 0x0246 when the
            // case masks nothing.
            got = eflags16() & m;
            want &= m;
        } else {
            int seg = r == R_ES ? SEG_ES : r == R_CS ? SEG_CS : r == R_SS ? SEG_SS : SEG_DS;
            got = x_cpu.sreg[seg];
            // A base out of step with its selector is a difference even when the selector itself
            // is right.
            if (x_cpu.sbase[seg] != (uint32_t)x_cpu.sreg[seg] << 4) diff += af("%s base %x; ", REG_NAMES[r], x_cpu.sbase[seg]);
        }
        if (got != want) diff += af("%s %x want %x; ", REG_NAMES[r], got, want);
    }
    std::vector<uint32_t> addrs;
    windows(c, &addrs);
    for (uint32_t a : addrs) {
        uint8_t want = expected_byte(c, a);
        // The size limit keeps a badly wrong case from filling the report; by then it has already
        // failed.
        if (guest[a] != want && diff.size() < 400) diff += af("[%x] %02x want %02x; ", a, guest[a], want);
    }
    // Puts the compared bytes back to zero, since the next case uses the same memory and expects
    // unlisted bytes to be 0.
    for (uint32_t a : addrs) guest[a] = 0;
    return diff;
}

// ---- files ------------------------------------------------------------------

struct Scope {
    // Parallel lists: reasons[i] belongs to names[i], so both grow together.
    std::vector<std::string> names, reasons;
};

static void read_scope(const char *path, Scope *scope) {
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "x86check: cannot read %s\n", path);
        exit(2);
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == '\n') continue;
        line[strcspn(line, "\n")] = 0;
        // The entry ends at the first double space, or at a tab if there is none. Single spaces
        // stay in the entry, so "name:rep movsb  reason" works as a line.
        char *sp = strstr(line, "  ");
        if (!sp) sp = strchr(line, '\t');
        scope->names.push_back(sp ? std::string(line, (size_t)(sp - line)) : std::string(line));
        const char *why = sp ? sp + strspn(sp, " \t") : "";
        scope->reasons.push_back(why);
    }
    fclose(f);
}

// Null means in scope. A listed file without a reason gives an empty string, so callers test the
// pointer, not the text. The string belongs to scope.
static const char *out_of_scope(const Scope *scope, const std::string &op) {
    for (size_t i = 0; i < scope->names.size(); i++)
        if (scope->names[i] == op) return scope->reasons[i].c_str();
    return nullptr;
}

// Matches TEXT anywhere in the case name. A bare "name:" has empty text and so matches every case.
static int case_out_of_scope(const Scope *scope, const std::string &name) {
    for (const std::string &n : scope->names)
        if (!n.compare(0, 5, "name:") && name.find(n.substr(5)) != std::string::npos) return 1;
    return 0;
}

// Returns the number of failures.
static int check_file(const char *path, int show, const Scope *scope, int *in_scope_failures) {
    std::string data = read_gz(path);
    if (data.empty()) {
        fprintf(stderr, "x86check: cannot read %s\n", path);
        return 1;
    }
    std::vector<Case> cases;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        // The last line counts even without a closing newline.
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        Case c;
        if (parse_case(line.c_str(), &c)) cases.push_back(c);
    }
    // The file's cases are compiled as one source, which needs a single compiler run but means
    // that one case that does not compile fails them all.
    std::string src = "#include \"rm.h\"\nvoid x_transfer(uint32_t target);\n";
    for (size_t i = 0; i < cases.size(); i++) {
        // The index becomes part of the function name, and run_case is given the same one, so
        // cases must keep their order between the two loops.
        translate(&cases[i], (int)i);
        src += cases[i].text;
    }
    std::string messages;
    TCCState *s = compile(src, &messages);
    const char *base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    const char *ext = strstr(base, ".jsonl");
    // The name used in reports and in the scope file: "dir/00.jsonl.gz" becomes "00".
    std::string op(base, ext ? (size_t)(ext - base) : strlen(base));
    if (!s) {
        printf("%s: does not compile: %.400s\n", op.c_str(), messages.c_str());
        (*in_scope_failures) += out_of_scope(scope, op) ? 0 : 1;
        return (int)cases.size();
    }
    int passed = 0, failed = 0, skipped = 0;
    std::vector<std::string> firsts;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string d = run_case(s, &cases[i], (int)i);
        if (d.empty()) {
            passed++;
            continue;
        }
        // Asked only after a case has failed, so an excluded case that matches still counts as
        // passed.
        if (case_out_of_scope(scope, cases[i].name)) {
            skipped++;
            continue;
        }
        failed++;
        if ((int)firsts.size() < show) firsts.push_back(cases[i].name + ": " + d);
    }
    tcc_delete(s);
    const char *why = out_of_scope(scope, op);
    printf("%s: %d passed, %d failed%s%s%s\n", op.c_str(), passed, failed,
           skipped ? af(", %d out of scope", skipped) : "", why && failed ? " (out of scope: " : "",
           why && failed ? af("%s)", why) : "");
    for (const std::string &f : firsts) printf("  %s\n", f.c_str());
    // Counts files, not cases; main takes its exit status from this number.
    if (failed && !why) (*in_scope_failures)++;
    return failed;
}

int main(int argc, char **argv) {
    int show = 3;
    Scope scope;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (!strcmp(argv[i], "--scope") && i + 1 < argc) read_scope(argv[++i], &scope);
        else if (!strcmp(argv[i], "--show") && i + 1 < argc) show = atoi(argv[++i]);
        else if (stat(argv[i], &st) != 0) {
            // One missing path ends the whole run as skipped, before any file is checked.
            printf("x86check: skipped: no recorded results at %s\n", argv[i]);
            return 77;
        } else if (DIR *d = opendir(argv[i])) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (strstr(e->d_name, ".jsonl.gz")) names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
            // readdir gives no fixed order, so the names are sorted to keep reports comparable
            // between runs. Folders themselves stay in argument order.
            std::sort(names.begin(), names.end());
            files.insert(files.end(), names.begin(), names.end());
        } else files.push_back(argv[i]);
    }
    if (files.empty()) {
        fprintf(stderr, "usage: x86check [--scope FILE] [--show N] FILE.jsonl.gz|DIR ...\n");
        return 2;
    }
    // An anonymous mapping starts zeroed, as expected_byte assumes, and has to exist before
    // check_file compiles its address into the code.
    void *p = mmap(nullptr, GUEST_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 2;
    guest = (uint8_t *)p;
    int bad_files = 0, total_failed = 0;
    for (const std::string &f : files) total_failed += check_file(f.c_str(), show, &scope, &bad_files);
    printf("%zu files, %d failed cases, %d files with failures in scope\n", files.size(), total_failed, bad_files);
    fflush(stdout);
    // Failures out of scope appear in the total but not in bad_files, so they leave the exit
    // status at 0.
    return bad_files ? 1 : 0;
}
