// Function bodies, flag liveness and C emission over small flat programs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "recomp/codegen.h"
#include "tests/testutil.h"

// The text goes through nasm's flat binary format with no origin given, so the first byte is
// address 0 and the offsets written in the tests are the program's addresses. A source that nasm
// rejects fails the test here with nasm's messages, rather than later as a puzzling analysis
// result.
static std::string assemble(const std::string &source, int bits = 32) {
    std::string dir = test_tmpdir("codegen");
    write_text(dir + "/p.asm", "bits " + std::to_string(bits) + "\n" + source);
    std::string out;
    EXPECT_EQ(run_command("nasm -f bin -o '" + dir + "/p.bin' '" + dir + "/p.asm'", &out), 0) << out;
    return read_text(dir + "/p.bin");
}

// A flat program translated from the given function entries.
struct Fixture {
    // an_init_raw is handed a pointer into this buffer, so it is a member that lives as long as
    // the analysis and must not be changed once the constructor has run.
    std::string bytes;
    Analysis an = {};
    Prog prog = {};
    std::string quiet_out;

    // Runs the steps in the order they depend on one another: assemble, explore the code from the
    // entries, name the functions, set up the program, solve. With bits at 16 the same steps build
    // driver code, whose functions are named with d_t_ instead of f_. A setjmp of 0 means that the
    // program has no such routine.
    Fixture(const std::string &source, std::vector<uint32_t> entries, std::vector<uint32_t> noreturn = {},
            int bits = 32, uint32_t setjmp = 0) {
        bytes = assemble(source, bits);
        an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), bits == 16);
        an_explore_merge(&an, entries.data(), entries.size());
        // Only the entries given become functions. A call target that a test leaves out of the
        // list gets no record here, which is why the tests list callees such as f0 and g
        // themselves. The stored 1 is just a non-null mark, not a pointer to follow.
        for (uint32_t e : entries) map_put(&an.funcs, e, (void *)1);
        prog_init(&prog, &an, noreturn.data(), noreturn.size(), bits == 16, bits == 16 ? "d_t_" : "f_");
        // prog_init is not given this address, so it is stored afterwards, but still before
        // solving and before any text is generated.
        prog.setjmp = setjmp;
        prog_solve(&prog, 1);
    }
    ProgFunc *func(uint32_t entry) { return (ProgFunc *)map_get(&prog.func_records, entry); }
    // The live masks stand in an array parallel to the instruction addresses, so the index found
    // for addr selects its mask. An address that was not decoded fails the expectation and returns
    // all ones, which keeps -1 from being used as an index.
    uint32_t live_after(uint32_t entry, uint32_t addr) {
        ProgFunc *f = func(entry);
        long j = find_u32(f->insns, f->count, addr);
        EXPECT_GE(j, 0) << std::hex << addr;
        return j < 0 ? 0xFFFFFFFF : f->live_out[j];
    }
    // The text is held by a std::string of its own before arena_reset runs, so what is returned
    // does not depend on arena memory. The unsupported count is passed on only when the caller
    // asks for it.
    std::string text(uint32_t entry, uint32_t *unsupported = nullptr) {
        uint32_t n = 0;
        std::string s = prog_generate(&prog, entry, &n);
        arena_reset();
        if (unsupported) *unsupported = n;
        return s;
    }
};

// A flag is live after an instruction when some path reads it before it is written again. In the
// loop case, dec writes ZF but not CF: jnz reads ZF, and CF passes through each round until adc
// reads it, so the mask is F_ZF | F_CF. A shift by 32 has its count masked to 0 and writes no
// flags, and rep cmpsb may run zero times, so in both cases the earlier compare must keep its
// flags. The masks are compared for equality, so a flag kept without need fails as well.
TEST(Liveness, FlagsLiveAfterEachInstruction) {
    struct Case {
        const char *what, *source;
        uint32_t addr, want;
    } cases[] = {
        {"a compare read by jb keeps CF live", "cmp eax, ebx\njb x\nx: ret\n", 0, F_CF},
        {"straight line: the first add's flags die", "add eax, 1\nadd eax, 2\nret\n", 0, 0},
        {"a shift by CL defines nothing, so CF survives it", "cmp eax, ebx\nshl eax, cl\njb x\nx: ret\n", 0,
         F_CF},
        {"a shift by 32 defines nothing either", "cmp eax, ebx\nshl eax, 32\njb x\nx: ret\n", 0, F_CF},
        {"a shift by 1 defines all", "cmp eax, ebx\nshl eax, 1\njb x\nx: ret\n", 0, 0},
        {"rotate by 1 defines only CF and OF", "cmp eax, ebx\nrol eax, 1\njz x\nx: ret\n", 0, F_ZF},
        {"rep cmpsb leaves the flags of the compare before", "cmp eax, ebx\nrep cmpsb\njz x\nx: ret\n", 0,
         F_ZF},
        {"cmpsb without rep defines all", "cmp eax, ebx\ncmpsb\njz x\nx: ret\n", 0, 0},
        {"around a loop, the carry read after it stays live", "top: dec ecx\njnz top\nadc eax, 0\nret\n", 0,
         F_ZF | F_CF},
        {"adc reads the carry of the compare before it", "cmp eax, 1\nadc ebx, 0\nret\n", 0, F_CF},
    };
    for (auto &c : cases) {
        Fixture fx(c.source, {0});
        EXPECT_EQ(fx.live_after(0, c.addr), c.want) << c.what;
    }
}

TEST(Liveness, CalleeEntryFlagsAndReturnFlags) {
    // f0 reads CF on entry (adc); its caller's compare must keep CF. g returns
    // into a caller that tests ZF, so g's last flag writer keeps ZF live.
    Fixture fx("caller: cmp eax, ebx\ncall f0\ncall g\njz done\ndone: ret\n"
               "times 0x10-($-$$) nop\nf0: adc eax, 0\nret\n"
               "times 0x14-($-$$) nop\ng: test eax, eax\nret\n",
               {0, 0x10, 0x14});
    // The mask is CF alone: f0's adc writes all the arithmetic flags, so the ZF that the caller
    // tests later cannot reach back past it to this compare.
    EXPECT_EQ(fx.live_after(0, 0), F_CF);
    EXPECT_TRUE(fx.live_after(0x14, 0x14) & F_ZF);
    // retlive_arr is indexed by the function's position, not its address: caller is 0, f0 is 1 and
    // g is 2.
    EXPECT_TRUE(retlive_arr[2] & F_ZF);
}

// The target of call eax is unknown, so any function may be the one that returns in front of jb.
// CF therefore has to be live at the return of both functions, a itself included, and b's add must
// still compute it. The call and the jb take two bytes each and ret one, which puts b at 5.
TEST(Liveness, IndirectCallSpreadsIntoEveryReturn) {
    Fixture fx("a: call eax\njb x\nx: ret\nb: add eax, 1\nret\n", {0, 5});
    EXPECT_TRUE(retlive_arr[0] & F_CF);
    EXPECT_TRUE(retlive_arr[1] & F_CF);
    EXPECT_TRUE(fx.live_after(5, 5) & F_CF);
}

// No entry is explored or registered, so there is nothing to propagate and one pass settles it.
// The whole line is compared, so a change in its wording has to be made here too.
TEST(Liveness, ConvergenceLine) {
    std::string bytes = assemble("ret\n");
    Analysis an = {};
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 0);
    Prog prog;
    prog_init(&prog, &an, nullptr, 0, 0, "f_");
    testing::internal::CaptureStdout();
    prog_solve(&prog, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "flag liveness converged after 1 iterations (indirect-return flags 0x0, 0 functions return flags, 0 "
              "read flags on entry)\n");
}

// The first jz takes two bytes and the ret after it one, so g is at 3. The code at over starts at
// 5 and its jnz at 6 goes back to 3, while h is padded out to 0x10, beyond f's last instruction.
TEST(Bodies, JumpsIntoOtherFunctions) {
    // 0: f, jumps back to g's entry at 4 which lies inside f's span: local.
    // A forward jump to h (0x10) is a cross-function edge.
    // f jumps back to g's entry, which lies inside f's span: a local jump, and
    // g's code is walked as part of f. The forward jump to h is a
    // cross-function edge, and so is g falling into nothing but its ret.
    Fixture fx("f: jz short over\nret\ng: dec ecx\nret\nover: dec ecx\njnz g\njz h\nret\n"
               "times 0x10-($-$$) nop\nh: ret\n",
               {0, 3, 0x10});
    ProgFunc *f = fx.func(0);
    EXPECT_GE(find_u32(f->insns, f->count, 3), 0);
    std::string t = fx.text(0);
    // The jump from 6 to 3 goes backwards, and the goto comes with an IRQ_CHECK, so that a loop
    // built from such jumps serves pending interrupts on each round.
    EXPECT_NE(t.find("if (!cpu.zf) { IRQ_CHECK(); goto L_00000003; }"), std::string::npos) << t;
    // A jump into another function becomes a call followed by a return. The target's own ret then
    // takes the guest return address that was meant for f.
    EXPECT_NE(t.find("if (cpu.zf) { f_00000010(); return; }"), std::string::npos) << t;
    EXPECT_NE(t.find("L_00000003:;"), std::string::npos) << t;
    // Falling into another function's entry calls it.
    Fixture fall("a: nop\nb: ret\n", {0, 1});
    EXPECT_NE(fall.text(0).find("{ f_00000001(); return; }"), std::string::npos);
}

// inc and ret take a byte each, so the entry is at 2 and low at 0. The text follows the addresses,
// which is why it needs the goto at its top to begin at the entry. The target 0x1000 lies outside
// these few bytes and has no label or function to name, so that jump is handed to rt_fallthrough.
TEST(Emission, FrameLabelsAndTransfers) {
    // Code below the entry belongs to the function: the text starts with a goto.
    Fixture fx("low: inc eax\nret\nentry: test eax, eax\njz low\njnz 0x1000\nret\n", {2});
    std::string t = fx.text(2);
    // rfind with position 0 can match only at the start, so this tests how the text begins.
    EXPECT_EQ(t.rfind("void f_00000002_orig(void)\n{\n    goto L_00000002;", 0), 0u) << t;
    EXPECT_NE(t.find("L_00000000:;\n    /* 00000000: inc eax */"), std::string::npos) << t;
    EXPECT_NE(t.find("if (cpu.zf) { IRQ_CHECK(); goto L_00000000; }"), std::string::npos) << t;
    EXPECT_NE(t.find("if (!cpu.zf) { rt_fallthrough(0x1000u); return; }"), std::string::npos) << t;
}

TEST(Emission, UnsupportedInstructionsAreReportedOnce) {
    Fixture fx("daa\nmovsd\na16 rep movsb\nrep stosb\nsetz al\nret\n", {0});
    uint32_t n = 0;
    std::string t = fx.text(0, &n);
    EXPECT_NE(t.find("rt_unimpl(0x0u, \"daa (unsupported)\"); return;"), std::string::npos) << t;
    EXPECT_NE(t.find("movsd(0);"), std::string::npos) << t;
    EXPECT_NE(t.find("(16-bit address string op)"), std::string::npos) << t;
    EXPECT_NE(t.find("rep_stosb();"), std::string::npos) << t;
    EXPECT_NE(t.find("AL = (uint8_t)(cpu.zf ? 1 : 0);"), std::string::npos) << t;
    size_t count = 0;
    for (size_t p = t.find("rt_unimpl("); p != std::string::npos; p = t.find("rt_unimpl(", p + 1)) count++;
    // The count is compared with the number of rt_unimpl calls in the text and not with a fixed
    // number, so an instruction that is counted twice, or written out without being counted,
    // fails.
    EXPECT_EQ(n, count);
}

// In 16-bit code the source segment is passed to the string helpers as a base, DS unless a prefix
// such as es replaces it. scasb takes no argument, since its operand is at ES:DI and cannot be
// overridden. The function name has four address digits and no _orig suffix.
TEST(Emission, DriverStringsUseRealModeHelpers) {
    Fixture fx("rep movsb\nrepne scasb\nes rep movsw\nret\n", {0}, {}, 16);
    std::string t = fx.text(0);
    EXPECT_EQ(t.rfind("void d_t_0000(void)\n{", 0), 0u) << t;
    EXPECT_NE(t.find("rm_rep_movsb(cpu.sbase[SEG_DS]);"), std::string::npos) << t;
    EXPECT_NE(t.find("rm_repne_scasb();"), std::string::npos) << t;
    EXPECT_NE(t.find("rm_rep_movsw(cpu.sbase[SEG_ES]);"), std::string::npos) << t;
}

TEST(Emission, ResumeBlockAfterSetjmpCalls) {
    Fixture fx("main: call sj\ntest eax, eax\nret\nsj: xor eax, eax\nret\n", {0, 8}, {}, 32, 8);
    std::string t = fx.text(0);
    // The call takes five bytes, so its return address is 5. No jump in the program goes there;
    // the label exists only because the callee at 8 is the setjmp routine.
    EXPECT_TRUE(map_has(&fx.func(0)->labels, 5));
    EXPECT_NE(t.find("L_00000005:;"), std::string::npos) << t;
}

// ---- operand access ---------------------------------------------------------

static InsnOperand mem(const char *base, const char *index, int scale, int32_t disp, const char *seg = nullptr) {
    InsnOperand op = {};
    op.kind = OP_MEM;
    // Four bytes is only the default. ReadsAndWrites changes the size afterwards to reach the
    // other widths.
    op.size = 4;
    op.base = base;
    op.index = index;
    op.scale = scale;
    op.disp = disp;
    op.seg = seg;
    return op;
}

// A segment base is added only where it can matter. In the flat function an ebp operand gets none,
// the same operand gets SS once the function's mask has the ss bit, and fs is added even in flat
// code. In 16-bit addressing the sum is cut to 16 bits before the base is added: BX 0xFFFF, SI 1
// and displacement 2 give 0x10002, so offset 2. The displacement -0x20000 is printed as
// 0xfffe0000, the same value modulo 2^32.
TEST(Operands, AddressesAndSegmentBases) {
    Prog prog = {};
    ProgFunc flat = {}, loads_ss = {}, driver = {};
    loads_ss.seg_mask = seg_bit("ss");
    driver.seg_mask = F_ALL;
    Insn insn = {};
    Insn insn16 = {};
    insn16.addrsize16 = 1;
    GenCtx ctx = {};
    ctx.prog = &prog;
    struct Case {
        ProgFunc *f;
        Insn *insn;
        InsnOperand op;
        const char *want;
    } cases[] = {
        {&flat, &insn, mem("ebp", nullptr, 1, -8), "(uint32_t)(EBP - 0x8)"},
        {&loads_ss, &insn, mem("ebp", nullptr, 1, -8), "(uint32_t)(EBP - 0x8 + cpu.sbase[SEG_SS])"},
        {&flat, &insn, mem("esi", "eax", 4, 0x10), "(uint32_t)(ESI + EAX * 4 + 0x10)"},
        {&flat, &insn, mem(nullptr, "eax", 1, 0), "(uint32_t)(EAX)"},
        {&flat, &insn, mem(nullptr, nullptr, 1, 0x1234), "(uint32_t)(0x1234)"},
        {&flat, &insn, mem(nullptr, nullptr, 1, 0), "(uint32_t)(0x0)"},
        {&flat, &insn, mem("ebx", nullptr, 1, -0x20000), "(uint32_t)(EBX + 0xfffe0000)"},
        {&flat, &insn, mem("eax", nullptr, 1, 4, "fs"), "(uint32_t)(EAX + 0x4 + cpu.sbase[SEG_FS])"},
        {&driver, &insn16, mem("bx", "si", 1, 2), "(uint32_t)((uint16_t)(BX + SI + 0x2) + cpu.sbase[SEG_DS])"},
    };
    for (auto &c : cases) {
        ctx.func = c.f;
        EXPECT_STREQ(ea(&ctx, &c.op, c.insn, 0), c.want);
    }
    // With 1 as the last argument the address comes out as the bare offset, and the es override
    // leaves no trace in it.
    InsnOperand m = mem("eax", nullptr, 1, 4, "es");
    ctx.func = &flat;
    EXPECT_STREQ(ea(&ctx, &m, &insn, 1), "(uint32_t)(EAX + 0x4)");
    arena_reset();
}

TEST(Operands, ReadsAndWrites) {
    Prog prog = {};
    ProgFunc f = {};
    GenCtx ctx = {};
    ctx.prog = &prog;
    ctx.func = &f;
    ctx.load_seg = "rt_load_seg";
    Insn insn = {};
    insn.addr = 0x40;
    InsnOperand imm = {};
    imm.kind = OP_IMM;
    imm.imm = -1;
    // The immediate is stored as -1 and cut to the width asked for, so one operand reads as 0xff,
    // 0xffff or 0xffffffff.
    EXPECT_STREQ(rd(&ctx, &imm, &insn, 1), "0xffu");
    EXPECT_STREQ(rd(&ctx, &imm, &insn, 2), "0xffffu");
    EXPECT_STREQ(rd(&ctx, &imm, &insn, 4), "0xffffffffu");
    // The key is the instruction's address, 0x40 here. From now on the same operand reads as the
    // runtime name, so the plain literals have to be tested before this line.
    map_put(&prog.runtime_imm, 0x40, (void *)"video_lfb");
    EXPECT_STREQ(rd(&ctx, &imm, &insn, 4), "(uint32_t)video_lfb");
    InsnOperand ds = {};
    ds.kind = OP_REG;
    ds.reg = "ds";
    EXPECT_STREQ(wr(&ctx, &ds, &insn, "AX", 2), "rt_load_seg(SEG_DS, (uint16_t)(AX));");
    InsnOperand al = {};
    al.kind = OP_REG;
    al.reg = "ah";
    EXPECT_STREQ(wr(&ctx, &al, &insn, "1", 1), "AH = 1;");
    // A width of 0 means the operand's own size, so the 2 set below selects WW, and the later 10
    // finds no matching read.
    InsnOperand m = mem("edi", nullptr, 1, 0);
    m.size = 2;
    EXPECT_STREQ(wr(&ctx, &m, &insn, "v", 0), "WW((uint32_t)(EDI), v);");
    m.size = 10;
    // catch_rc_fatal passes one pointer to a function without captures, so the three arguments
    // travel in an array.
    void *args[] = {&ctx, &m, &insn};
    EXPECT_EQ(catch_rc_fatal([](void *p) { rd((GenCtx *)((void **)p)[0], (InsnOperand *)((void **)p)[1],
                                              (Insn *)((void **)p)[2], 0); },
                             args),
              "operand size 10 has no memory read");
    EXPECT_EQ(catch_rc_fatal([](void *p) { reg((const char *)p); }, (void *)"cr0"), "unknown register cr0");
    arena_reset();
}

TEST(Handlers, TableIsWhole) {
    // The number is written out on purpose: adding or removing a handler has to be matched here,
    // while handlers_check must finish without a fatal error.
    EXPECT_EQ(HANDLER_COUNT, 117u);
    EXPECT_EQ(catch_rc_fatal([](void *) { handlers_check(); }, nullptr), "");
}

// The call occupies bytes 0 to 4 and sj starts at 5, so the return address is already the entry of
// another function.
TEST(Emission, SetjmpCallReturningOutsideItsFunctionGetsNoResumePoint) {
    // The call is the function's last instruction and the routine never
    // returns there: no label could be placed, so no resume test is written.
    Fixture fx("main: call sj\nsj: xor eax, eax\nret\n", {0, 5}, {}, 32, 5);
    // The capture has to start before the text is generated, since that is when the warning is
    // written.
    testing::internal::CaptureStderr();
    std::string t = fx.text(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: setjmp call at 0x0 returns outside its function, no resume point\n");
    EXPECT_EQ(t.find("goto L_00000005"), std::string::npos) << t;
}
