// The instruction translators: the statements they write for the cases that
// matter, and that whole translated functions build under TinyCC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recomp/codegen.h"
#include "recomp/stmt.h"
#include "recomp/xlat.h"
#include "tests/cpu_harness.h"
#include "tests/oracle.h"
#include "tests/testutil.h"

// Writes the source under a "bits" line, runs nasm for a flat binary and returns the raw bytes as
// a string, so an instruction's offset is also its address. The check on nasm does not stop the
// caller: on failure it reports nasm's messages, and the file that was never written reads back as
// "".
static std::string assemble(const std::string &source, int bits) {
    std::string dir = test_tmpdir("xlat");
    write_text(dir + "/p.asm", "bits " + std::to_string(bits) + "\n" + source);
    std::string out;
    EXPECT_EQ(run_command("nasm -f bin -o '" + dir + "/p.bin' '" + dir + "/p.asm'", &out), 0) << out;
    return read_text(dir + "/p.bin");
}

// The C text of the function at 0 of a flat program (all flags live at its returns).
static std::string translate(const std::string &source, int bits, std::vector<uint32_t> entries = {0},
                             uint32_t *unsupported = nullptr, uint32_t table_at = 0,
                             std::vector<uint32_t> table = {}) {
    // The objects here are static and passed on by pointer: an gets the address of the bytes, prog
    // that of an, and jt that of the slots. Each call overwrites them, so nothing but the returned
    // string may be kept from one call to the next.
    static std::string bytes;
    bytes = assemble(source, bits);
    static Analysis an;
    // Starts from an empty analysis, otherwise functions and jump tables of the previous call
    // would still be in the maps.
    an = Analysis{};
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), bits == 16);
    an_explore_merge(&an, entries.data(), entries.size());
    // The value 1 is just a non-null marker for the map, not an address to follow.
    for (uint32_t e : entries) map_put(&an.funcs, e, (void *)1);
    static std::vector<uint32_t> slots;
    static AddrTable jt;
    if (!table.empty()) {
        slots = table;
        jt = AddrTable{slots.data(), slots.size()};
        // The table is entered after the exploration has run, so it cannot lead the exploration to
        // its targets. Code that is reached through the table alone would not be found; the source
        // has to reach it by other jumps too.
        map_put(&an.jump_tables, table_at, &jt);
    }
    static Prog prog;
    prog_init(&prog, &an, nullptr, 0, bits == 16, bits == 16 ? "d_t_" : "f_");
    prog_solve(&prog, 1);
    uint32_t n = 0;
    std::string text;
    // The std::string copies each function's text before arena_reset below; a pointer kept from
    // prog_generate must not be used past that reset.
    for (uint32_t e : entries) text += std::string(prog_generate(&prog, e, &n)) + "\n";
    arena_reset();
    if (unsupported) *unsupported = n;
    return text;
}

// Each case is translated alone and searched for one piece of text, spacing included. The numbers
// follow from instruction lengths: a 32-bit near call at 0 takes five bytes, hence the return
// address 0x5u, and a 16-bit one takes three, hence 0x3u. "retf 4" in 32-bit code adds 12 to ESP:
// four for the offset, four for the selector and four for the operand.
TEST(Translators, StatementsOfEachFamily) {
    struct Case {
        int bits;
        // A wanted text with two address comments in a row shows that the first instruction
        // produced no statement: "shl eax, 32" has a count of 32 & 31 = 0, so nothing may stand
        // between its comment and the next one.
        const char *source, *want;
    } cases[] = {
        {32, "mov eax, ebx\nret\n", "EAX = EBX;"},
        {32, "mov ds, ax\nret\n", "rt_load_seg(SEG_DS, (uint16_t)(EAX));"},
        {16, "mov ds, ax\nret\n", "rm_load_seg(SEG_DS, (uint16_t)(AX));"},
        {32, "mov eax, cr0\nret\n", "EAX = rt_special(0x0u, \"mov eax, cr0\", 0);"},
        {32, "push esp\nret\n", "{ uint32_t _v = ESP; PUSH32(_v); }"},
        {32, "push word 5\nret\n", "PUSH16(0x5u);"},
        {32, "pop dword [esp+4]\nret\n", "{ uint32_t _v = POP32(); WD((uint32_t)(ESP + 0x4), _v); }"},
        {16, "enter 8, 0\nret\n", "RPUSH16(BP); BP = SP; SP -= 0x8;"},
        {16, "enter 8, 1\nret\n", "(16-bit enter with nesting)"},
        {32, "enter 0x10, 3\nret\n", "  PUSH32(RD(EBP - 8));"},
        {32, "wait\nnop\nret\n", "/* 00000000: wait */\n    /* 00000001: nop */"},
        // The stack pointer width follows the code kind, the pop the operand size.
        {32, "o16 leave\nret\n", "ESP = EBP; BP = POP16();"},
        {16, "o32 leave\nret\n", "SP = BP; EBP = RPOP32();"},
        {32, "popaw\nret\n", "BP = POP16(); ESP += 2; BX = POP16();"},
        {16, "popad\nret\n", "EBP = RPOP32(); SP += 4; EBX = RPOP32();"},
        {16, "iretd\n", "cpu.last_ret = RPOP32(); (void)RPOP32(); uint32_t _f = RPOP32();"},
        // Flag economy.
        {32, "cmp eax, ebx\nmov eax, 1\nret\n", "/* 00000000: cmp eax, ebx */\n    /* 00000002"},
        {32, "cmp eax, ebx\njz x\nx: ret\n", "{ uint32_t _a = EAX, _b = EBX; uint32_t _r = (uint32_t)(_a - _b); "
                                            "cpu.zf = _r == 0; }"},
        {32, "add ecx, 4\nadd ecx, 1\nret\n", "ECX = (uint32_t)(ECX + 0x4u);"},
        {32, "xor eax, eax\npushfd\nret\n", "EAX = 0; cpu.cf = 0; cpu.of = 0; cpu.af = 0; cpu.zf = 1; cpu.sf = 0; cpu.pf = 1;"},
        {32, "shl eax, 32\nret\n", "/* 00000000: shl eax, 0x20 */\n    /* 00000003"},
        {32, "shl eax, cl\nret\n", "{ uint32_t _c = CL & 31; if (_c) {"},
        {32, "inc byte [ebx]\npushfd\nret\n", "cpu.of = _r == 0x80u;"},
        {32, "bt [ebx], eax\nret\n", "int32_t _o = (int32_t)EAX; uint32_t _p = (uint32_t)(EBX) + (uint32_t)((_o >> 5) * 4);"},
        {32, "xadd eax, ebx\nret\n", "EBX = _a; EAX = _r; }"},
        {32, "aam 0\nret\n", "rt_div0(0x0u);"},
        {32, "mul ecx\njz x\nx: ret\n", "cpu.zf = EAX == 0;"},
        // Calls, jumps and returns.
        {16, "call 0x10\nret\ntimes 0x10-($-$$) nop\nret\n", "RCALL(d_t_0010, 0x3u, 0x0u);"},
        {16, "call ax\nret\n", "RCALLI(d_t_dispatch, AX, 0x2u, 0x0u);"},
        {32, "call 0x100\nret\n", "CALLI(0x100u, 0x5u, 0x0u);"},
        {32, "call 0x10\nret\ntimes 0x10-($-$$) nop\nret\n", "CALL(f_00000010, 0x5u, 0x0u);"},
        {32, "mov ds, ax\ncall 0x100\nret\n", "if (cpu.sbase[SEG_DS]) rt_ds_warning(0x2u);\n    CALLI(0x100u"},
        {32, "jmp eax\n", "rt_jump(EAX); return;"},
        {32, "retf 4\n", "ESP += 12; return;"},
        {16, "retf 4\n", "cpu.last_ret = RPOP16(); (void)RPOP16(); SP += 4; return;"},
        {16, "int 0x21\nret\n", "rt_int_rm(0x21);"},
        {16, "int3\nret\n", "rt_int(3);"},
        {16, "loop $\nret\n", "if (--CX != 0) { IRQ_CHECK(); goto L_00000000; }"},
        // System, port and segment instructions.
        {32, "lds esi, [ebx]\nret\n", "uint32_t _o = RD(_p); "
                                      "rt_load_seg(SEG_DS, RW(_p + 4)); ESI = _o; }"},
        {16, "les di, [bp+4]\nret\n", "uint16_t _o = RW(_p); rm_load_seg(SEG_ES, RW(_p + 2)); DI = _o; }"},
        {32, "lsl eax, bx\nret\n", "EAX = (uint32_t)rt_special(0x0u, \"lsl\", EBX);\n    cpu.zf = 1;"},
        {32, "smsw ax\nret\n", "AX = (uint16_t)rt_special(0x0u, \"smsw\", 0);"},
        {32, "in al, 0x60\nret\n", "AL = rt_in8(0x60u);"},
        {32, "out dx, eax\nret\n", "rt_out32(DX, EAX);"},
        {32, "rep outsb\nret\n", "while (ECX) { rt_out8(DX, RB(ESI + 0)); ESI += STR_STEP(1); ECX--; }"},
        {16, "rep insb\nret\n", "while (CX) { WB(DI + cpu.sbase[SEG_ES], rt_in8(DX)); DI += STR_STEP(1); CX--; }"},
        {16, "outsb\nret\n", "rt_out8(DX, RB(SI + cpu.sbase[SEG_DS])); SI += STR_STEP(1);"},
        {32, "arpl ax, bx\nret\n", "(arpl)"},
    };
    // A case that fails does not end the loop; it prints its source and the whole translation,
    // which is usually enough to see what changed in the wording.
    for (auto &c : cases) {
        std::string t = translate(c.source, c.bits);
        EXPECT_NE(t.find(c.want), std::string::npos) << c.source << "\n" << t;
    }
    // What must not appear: work for dead flags, a DS warning where DS is not loaded.
    const Case absent[] = {
        {32, "cmp eax, ebx\nret\n", "_r"},
        {32, "call 0x100\nret\n", "rt_ds_warning"},
        {32, "shl eax, 32\nret\n", "EAX"},
        {32, "bt eax, ebx\nret\n", "EAX ="},
        {16, "rep outsb\nret\n", "ESI"},
    };
    // Here want is the forbidden text. Register names in the address comments are lower case, so
    // for "shl eax, 32" an upper-case EAX could only come from a statement. "bt" may read EAX but
    // not assign it, and 16-bit "rep outsb" has to index with SI, not ESI.
    for (auto &c : absent) {
        std::string t = translate(c.source, c.bits);
        EXPECT_EQ(t.find(c.want), std::string::npos) << c.source << "\n" << t;
    }
}

// The addresses come from the encoding: cmp takes 0 to 2, the three short jumps 3 to 8, the
// indirect jmp 9 to 0xF, and a, b and out are at 0x10, 0x11 and 0x12. The code ends before 0x20,
// so the four slots come from the map entry alone. The slots 0x10, 0x11, 0x10, 0x12 name 0x10
// twice, which must still give one case.
TEST(Translators, JumpTableGetsOneCasePerTarget) {
    // The conditional jumps make the table's targets part of the function.
    std::string t = translate("cmp eax, 3\nja out\njz a\njs b\njmp [0x20 + eax*4]\n"
                              "a: inc ebx\nb: inc ecx\nout: ret\n",
                              32, {0}, nullptr, 0x20, {0x10, 0x11, 0x10, 0x12});
    EXPECT_NE(t.find("switch (RD((uint32_t)(EAX * 4 + 0x20))) {"), std::string::npos) << t;
    size_t n = 0;
    // Counts the case labels, stepping one character past each match; a repeated label for 0x10
    // would make four, and the C compiler would refuse it.
    for (size_t p = t.find("case 0x"); p != std::string::npos; p = t.find("case 0x", p + 1)) n++;
    EXPECT_EQ(n, 3u) << t;
    EXPECT_NE(t.find("case 0x10u: goto L_00000010;"), std::string::npos) << t;
    // The first argument is the address of the jmp, 9. The second reads the slot again, so the
    // report carries the target that matched no case.
    EXPECT_NE(t.find("default: rt_bad_jump(0x9u, RD((uint32_t)(EAX * 4 + 0x20))); return;"), std::string::npos) << t;
    EXPECT_EQ(cpu_compile_only(("#include \"cpu.h\"\n" + t).c_str()), "") << t;
}

// Every translator's text builds: one program per code kind with each form.
TEST(Translators, GeneratedFunctionsBuildUnderTinyCC) {
    // The same text is assembled for both code kinds, and nasm adds the size prefixes each one
    // needs. "jmp eax" ends the straight run, so "other" is reached by its call; "align 16" puts
    // it on a boundary, and its address is taken from the output instead of being written down
    // here.
    const char *common =
        "start: mov eax, [ebx+4]\nmovzx ecx, byte [esi]\nmovsx edx, word [edi]\nlea eax, [ebx+ecx*2+8]\n"
        "xchg eax, [ebx]\nbswap ecx\ncbw\ncwde\ncwd\ncdq\nxlatb\npush dword [ebx]\npush es\npop es\npop dword [ebx]\n"
        "pushad\npopad\npushfd\npopfd\npushf\npopf\nadd eax, 1\nadc [ebx], al\nsbb ax, 3\nand al, 1\nor ax, bx\n"
        "xor eax, [ebx]\ntest eax, eax\ncmp byte [ebx], 1\ninc ax\ndec byte [ebx]\nneg ecx\nnot word [ebx]\n"
        "shl eax, 3\nsar byte [ebx], cl\nshr ax, 1\nrol eax, cl\nror bl, 3\nrcl eax, 1\nrcr word [ebx], cl\n"
        "shld eax, ebx, 3\nshrd ax, bx, cl\nmul byte [ebx]\nmul cx\nmul ecx\nimul bl\nimul cx\nimul ecx\n"
        "imul eax, ebx\nimul ax, [ebx], 7\ndiv bl\ndiv cx\ndiv ecx\nidiv bl\nidiv cx\nidiv dword [ebx]\n"
        "bt eax, 3\nbts [ebx], ecx\nbtr ax, bx\nbtc dword [ebx], 5\nbsf eax, ebx\nbsr ax, [ebx]\nxadd [ebx], ecx\n"
        "cmpxchg [ebx], dl\nclc\nstc\ncmc\ncld\nstd\ncli\nsti\nlahf\nsahf\naam\naad 7\nles eax, [ebx]\n"
        "lfs ax, [ebx]\nlgs eax, [ebx]\nlss esp, [ebx]\nsmsw ax\nsldt ax\nstr ax\nlar eax, bx\nverr ax\nverw ax\n"
        "sidt [ebx]\nsgdt [ebx]\ncpuid\nrdtsc\nin al, 0x60\nin ax, dx\nout dx, al\nout 0x43, eax\ninsb\nrep insd\n"
        "outsb\nrep outsd\njecxz x1\nx1: loop x1\nloope x1\nloopne x1\ncall other\ncall eax\ncall [ebx]\n"
        "int 0x21\nint3\ninto\nhlt\nenter 8, 0\nleave\nsetz al\njz x1\njmp eax\n"
        "align 16\nother: ret 4\n";
    struct Kind {
        int bits;
        // The last line of a prelude is a pattern that is never formatted: the loop cuts it off
        // and puts the declaration of the real callee in its place. The lines before it are used
        // as they are.
        const char *prelude;
    } kinds[] = {
        {32, "#include \"cpu.h\"\nvoid rt_ds_warning(uint32_t);\nvoid f_00000000_orig(void);\n"
             "void f_%08x(void);\n"},
        {16, "#include \"rm.h\"\nvoid d_t_dispatch(uint32_t);\nvoid d_t_%04x(void);\n"},
    };
    for (const Kind &k : kinds) {
        std::string src = common;
        if (k.bits == 32) src += "enter 16, 3\nlds eax, [ebx]\nmov ds, ax\ncall other\nretf\niretd\n";
        uint32_t unsupported = 0;
        std::string t = translate(src, k.bits, {0}, &unsupported);
        // The callee "other" is declared by the name the call gives it.
        size_t p = t.find(k.bits == 32 ? "CALL(f_" : "RCALL(d_t_");
        // This has to end the test: npos + 5 wraps round to 4, so the name would otherwise be cut
        // from the start of the text and the compiler would complain about something unrelated.
        ASSERT_NE(p, std::string::npos) << t;
        // Skips "CALL(" (5 characters) or "RCALL(" (6) and takes a name of fixed length: f_ with
        // eight hex digits is 10 characters, d_t_ with four is 8.
        std::string name = t.substr(p + (k.bits == 32 ? 5 : 6), k.bits == 32 ? 10 : 8);
        std::string pre = k.prelude;
        // Finding "void " with its space from the end gives the start of the last declaration,
        // because the "void" in "(void)" is followed by a bracket.
        pre = pre.substr(0, pre.rfind("void ")) + "void " + name + "(void);\n";
        std::string messages = cpu_compile_only((pre + t).c_str());
        EXPECT_EQ(messages, "") << t;
        EXPECT_EQ(unsupported, 0u) << t;
    }
}

// A broken statement or an impossible size stops the translation by name.
TEST(Translators, StatementLimitsAreFatal) {
    EXPECT_EQ(catch_rc_fatal(
                  [](void *) {
                      StmtParts p = {};
                      // The loop runs to STMT_MAX_PARTS inclusive, one part more than the limit,
                      // so the last call is the one that has to fail.
                      for (int i = 0; i <= STMT_MAX_PARTS; i++) parts_add(&p, "x;");
                  },
                  nullptr),
              "too many parts in one generated statement");
    // catch_rc_fatal takes a plain function pointer, so the lambdas cannot capture. Static objects
    // are visible to them without it. They are filled by hand and given straight to the
    // translators, since the assembler would not produce these operand sizes.
    static Prog prog;
    static ProgFunc func;
    static GenCtx ctx;
    prog = Prog{};
    func = ProgFunc{};
    ctx = GenCtx{};
    ctx.prog = &prog;
    ctx.func = &func;
    static Insn insn;
    insn = Insn{};
    strcpy(insn.mnemonic, "mul");
    insn.op_count = 1;
    insn.ops[0].kind = OP_MEM;
    insn.ops[0].base = "ebx";
    insn.ops[0].size = 8;
    EXPECT_EQ(catch_rc_fatal([](void *) { i_mul(&ctx, &insn, F_ZF, F_ZF); }, nullptr), "mul of size 8");
    strcpy(insn.mnemonic, "cmpxchg");
    insn.op_count = 2;
    // Both operands get size 8, so the message cannot come from two sizes that differ.
    insn.ops[1] = insn.ops[0];
    EXPECT_EQ(catch_rc_fatal([](void *) { i_cmpxchg(&ctx, &insn, 0, 0); }, nullptr), "cmpxchg of size 8");
    // With 10 the failure comes from choosing a C type for the operand, so the message names the
    // size and not the instruction.
    insn.ops[0].size = 10;
    strcpy(insn.mnemonic, "neg");
    EXPECT_EQ(catch_rc_fatal([](void *) { i_neg(&ctx, &insn, 0, 0); }, nullptr), "operand size 10 has no C type");
    arena_reset();
}

// ---- ports and system instructions, against recorders ---------------------

struct PortCall {
    int out, bits;
    uint32_t port, value;
};
static std::vector<PortCall> port_log;
// Each entry is the name, a space and the operand in decimal, such as "lsl 27".
static std::vector<std::string> special_log;
// A runaway repeat count ends the run instead of the test.
static void rec_port(PortCall c) {
    // The longest run here makes three accesses, so 64 is reached only when a count does not end.
    // The jump needs oracle_stop to be set by the run in progress.
    if (port_log.size() >= 64) siglongjmp(oracle_stop, 1);
    port_log.push_back(c);
}
extern "C" {
static uint32_t rec_in8(uint32_t port) {
    // The value is worked out before the push, so reads after a cleared log return 0xA0, 0xA1,
    // 0xA2. Different values let the test see the order in which bytes were stored.
    rec_port({0, 8, port, 0xA0u + (uint32_t)port_log.size()});
    return port_log.back().value;
}
static uint32_t rec_in16(uint32_t port) {
    rec_port({0, 16, port, 0xBEEF});
    return 0xBEEF;
}
static void rec_out8(uint32_t port, uint32_t v) { rec_port({1, 8, port, v}); }
static void rec_out32(uint32_t port, uint32_t v) { rec_port({1, 32, port, v}); }
static uint32_t rec_special(uint32_t, const char *name, uint32_t v) {
    special_log.push_back(std::string(name) + " " + std::to_string(v));
    // The all-ones answer to lsl must arrive in EAX unshortened, 17 is 0x11 in AX for smsw, and
    // the other names get 0. The first argument, the instruction's address, is ignored.
    return !strcmp(name, "lsl") ? 0xFFFFFFFF : !strcmp(name, "smsw") ? 17 : 0;
}
}

// Driver code: port strings step SI and DI and count CX, all wrapping in 16
// bits; the upper halves stay.
TEST(Translators, PortsAndSpecialsReachTheRuntime) {
    uint8_t *mem = harness_guest();  // all 4 GiB, so a stray 32-bit index reads zeros
    OracleForms o;
    // o.fn follows the order of this list, and run(k) below picks a form by its position. No form
    // does a 32-bit read or a 16-bit write, so those two names borrow a recorder of another width;
    // a new form that uses them needs its own.
    oracle_build(&o, {"in al, 0x60", "in ax, dx", "out 0x43, eax", "rep outsb", "rep insb", "lsl eax, bx", "smsw ax",
                      "verr cx", "cpuid"},
                 16, (uintptr_t)mem,
                 {{"rt_in8", (const void *)rec_in8}, {"rt_in16", (const void *)rec_in16},
                  {"rt_out8", (const void *)rec_out8}, {"rt_out32", (const void *)rec_out32},
                  {"rt_special", (const void *)rec_special}, {"rt_in32", (const void *)rec_in16},
                  {"rt_out16", (const void *)rec_out8}});
    ASSERT_EQ(o.fn.size(), 9u);
    // Clears both logs and the registers before each form, so an expectation depends on that form
    // alone. The upper register halves hold distinct values, which makes a 32-bit write where 16
    // bits are due show up. The cleared state also makes strings step upwards.
    auto run = [&](int k) {
        port_log.clear();
        special_log.clear();
        memset(&oracle_cpu, 0, sizeof oracle_cpu);
        oracle_cpu.reg[0] = 0x11223344;      // EAX
        oracle_cpu.reg[1] = 0xABCD0003;      // ECX: CX = 3
        oracle_cpu.reg[2] = 0x5555022F;      // EDX: DX = 0x22F
        oracle_cpu.reg[3] = 0x0000001B;      // EBX
        oracle_cpu.reg[4] = 0x77770100;      // ESP
        oracle_cpu.reg[6] = 0x1234FFFE;      // ESI: SI wraps after two steps
        oracle_cpu.reg[7] = 0x9876FFFF;      // EDI: DI wraps after one
        oracle_cpu.sreg[SEG_DS] = 0x1000, oracle_cpu.sbase[SEG_DS] = 0x10000;
        oracle_cpu.sreg[SEG_ES] = 0x2000, oracle_cpu.sbase[SEG_ES] = 0x20000;
        oracle_cpu.sreg[SEG_SS] = 0x3000, oracle_cpu.sbase[SEG_SS] = 0x30000;
        // DS:FFFE is 0x10000 + 0xFFFE = 0x1FFFE, and the third byte must come from DS:0000 at
        // 0x10000, which holds 3. An index that carried past 16 bits would read 0x20000 instead
        // and find 0.
        mem[0x1FFFE] = 1, mem[0x1FFFF] = 2, mem[0x10000] = 3, mem[0x20000] = 0;
        EXPECT_TRUE(oracle_run(o.fn[k]));
    };
    run(0);
    ASSERT_EQ(port_log.size(), 1u);
    EXPECT_EQ(port_log[0].port, 0x60u);
    // Only AL changes, to the first value of the recorder.
    EXPECT_EQ(oracle_cpu.reg[0], 0x112233A0u);
    run(1);
    EXPECT_EQ(port_log[0].port, 0x22Fu);
    EXPECT_EQ(oracle_cpu.reg[0], 0x1122BEEFu);
    run(2);
    ASSERT_EQ(port_log.size(), 1u);
    // Packs two checks into one number: 1 * 100 + 32 means a write of 32 bits.
    EXPECT_EQ(port_log[0].out * 100 + port_log[0].bits, 132);
    EXPECT_EQ(port_log[0].value, 0x11223344u);
    EXPECT_EQ(port_log[0].port, 0x43u);
    run(3);  // rep outsb: DS:FFFE, DS:FFFF, DS:0000
    ASSERT_EQ(port_log.size(), 3u);
    EXPECT_EQ(port_log[0].value, 1u);
    EXPECT_EQ(port_log[1].value, 2u);
    EXPECT_EQ(port_log[2].value, 3u);
    // SI goes from 0xFFFE by three steps to 0x10001, kept as 0x0001 under the old upper half
    // 0x1234.
    EXPECT_EQ(oracle_cpu.reg[6], 0x12340001u);
    EXPECT_EQ(oracle_cpu.reg[1], 0xABCD0000u);
    run(4);  // rep insb: ES:FFFF, then ES:0000 and ES:0001
    ASSERT_EQ(port_log.size(), 3u);
    EXPECT_EQ(mem[0x2FFFF], 0xA0);
    EXPECT_EQ(mem[0x20000], 0xA1);
    EXPECT_EQ(mem[0x20001], 0xA2);
    EXPECT_EQ(oracle_cpu.reg[7], 0x98760002u);
    run(5);  // lsl: the runtime's limit, and ZF set for the valid selector
    EXPECT_EQ(oracle_cpu.reg[0], 0xFFFFFFFFu);
    EXPECT_EQ(oracle_cpu.zf, 1u);
    EXPECT_EQ(special_log, std::vector<std::string>{"lsl 27"});
    run(6);
    EXPECT_EQ(oracle_cpu.reg[0], 0x11220011u);
    run(7);
    // ECX is 0xABCD0003, so "verr 3" shows that the runtime is given CX without the upper half.
    EXPECT_EQ(special_log, std::vector<std::string>{"verr 3"});
    run(8);  // cpuid changes no register
    EXPECT_EQ(special_log, std::vector<std::string>{"cpuid 0"});
    EXPECT_EQ(oracle_cpu.reg[0], 0x11223344u);
    EXPECT_EQ(oracle_cpu.reg[3], 0x1Bu);
    // The compiled functions live in the TinyCC state, so it may go only after the last run.
    tcc_delete(o.tcc);
}
