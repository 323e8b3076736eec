// Certain and strict walks over small flat programs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "recomp/an.h"
#include "tests/testutil.h"

// Runs small programs, nasm-assembled or hand-coded, through the code walker and compares the
// instructions, functions, log lines and failure reasons with fixed expectations. Code is loaded
// at address 0, so an offset in the source is also the address in the expected lists. explore
// fills a separate result and leaves the Analysis as it was; merge or an_explore_merge then makes
// the findings certain. Order matters, because later walks stop at code that is already certain.
static std::string assemble(const std::string &source) {
    std::string dir = test_tmpdir("anwalk");
    // A flat nasm binary defaults to 16-bit code, so without this line the operand sizes and
    // instruction lengths would not match the expected addresses.
    write_text(dir + "/p.asm", "bits 32\n" + source);
    std::string out;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(run_command("nasm -f bin -o '" + dir + "/p.bin' '" + dir + "/p.asm'", &out), 0) << out;
    return read_text(dir + "/p.bin");
}

static std::string log_text(const Analysis &an) {
    std::string s;
    for (uint64_t i = 0; i < an.warnings.count; i++) s += std::string(an.warnings.items[i]) + "\n";
    return s;
}

// Joins the keys in ascending order as hex without 0x, so the result does not depend on the map's
// internal layout. An empty map gives "".
static std::string sorted_keys(const U32Map &m) {
    size_t n;
    uint32_t *k = map_sorted_keys(&m, &n);
    std::string s;
    char b[16];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%s%x", i ? " " : "", k[i]);
        s += b;
    }
    free(k);
    return s;
}

// One source with its expectations for both kinds of walk. Since 0 stands for no noreturn entry,
// address 0 itself can't be given as one.
struct WalkCase {
    const char *name;
    const char *source;
    uint32_t noreturn;    // 0: none
    const char *insns;    // certain walk: instruction addresses (hex)
    const char *log;      // certain walk: log lines
    const char *reason;   // strict walk with the junk check, "" when it passes
};

// Addresses follow from instruction lengths. In the noreturn case the call takes bytes 0-4 and the
// two data bytes 5-6, so stop is 7. In the overlap case the mov covers 0-4 and the jump at 5 lands
// on a 0xc3 inside it: the certain walk keeps 2 and warns, the strict walk fails. In the padding
// case 14 zero bytes decode as seven two-byte instructions at 1 to d, with ret at f.
static const WalkCase CASES[] = {
    {"execution resumes after hlt, so the idle loop is code",
     "cli\nidle: hlt\njmp idle\n", 0, "0 1 2", "", "junk 00000001: hlt"},
    {"a call that never returns ends the path",
     "call stop\ndb 0x63, 0xc0\nstop: ret\n", 7, "0 7", "", ""},
    {"without the noreturn entry the bytes after the call are walked",
     "call stop\ndb 0x63, 0xc0\nstop: ret\n", 0, "0 5 7", "", "junk 00000005: arpl ax, ax"},
    {"a branch out of the code is ignored, the fall-through is followed",
     "jz 0x1000\nret\n", 0, "0 6", "", "bad branch 00000000: je 0x1000"},
    {"a jump into the middle of an instruction overlaps",
     "mov eax, 0x90c3c3c3\njmp 2\n", 0, "0 2 5",
     "warning: overlapping instruction at 0x2\n", "overlap at 0x2"},
    {"undecodable bytes end the path",
     "jmp bad\nbad: db 0xff, 0xff\n", 0, "0", "warning: undecodable instruction at 0x2\n",
     "undecodable at 0x2"},
    {"an absolute address far above the image is a misdecode",
     "mov eax, [0x200000]\nret\n", 0, "",
     "warning: misdecoded instruction at 0x0 (mov eax, dword ptr [0x200000]); path stopped\n",
     "misdecode 00000000: mov eax, dword ptr [0x200000]"},
    {"a low absolute address is fine",
     "mov eax, [0x1000]\nret\n", 0, "0 5", "", ""},
    {"int 21h passes the junk check",
     "int 0x21\nret\n", 0, "0 2", "", ""},
    {"int 80h does not",
     "int 0x80\nret\n", 0, "0 2", "", "junk 00000000: int 0x80"},
    {"16-bit addressing is junk in protected-mode code",
     "a16 mov al, [bx+si]\nret\n", 0, "0 3", "", "junk 00000000: mov al, byte ptr [bx + si]"},
    {"a jump outside the code fails a strict walk",
     "jmp 0x5000\n", 0, "0", "", "jmp outside code 00000000: jmp 0x5000"},
    {"a call outside the code fails a strict walk",
     "call 0x5000\nret\n", 0, "0 5", "", "call outside code 00000000: call 0x5000"},
    {"an indirect jump without a table ends the path and passes",
     "jmp eax\nnop\n", 0, "0", "", ""},
    {"an indirect call without a table continues",
     "call [ebx]\nret\n", 0, "0 2", "", ""},
    {"zero fill ends the path at its first pair",
     "nop\ntimes 64 db 0\nret\n", 0, "0", "warning: zero fill at 0x1; path stopped\n",
     "runs into zero fill at 0x1"},
    {"a few zero bytes of padding are walked",
     "nop\ntimes 14 db 0\nret\ntimes 64 nop\n", 0, "0 1 3 5 7 9 b d f", "", ""},
};

TEST(Explore, CertainAndStrictWalksOfSmallPrograms) {
    for (const WalkCase &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string bytes = assemble(c.source);
        Analysis an;
        an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 0);
        if (c.noreturn) map_put(&an.noreturn, c.noreturn, (void *)1);
        uint32_t entry = 0;

        ExploreResult strict;
        // The strict walk has to come first: after the certain walk the entry would already be
        // known code, and there would be nothing left to judge.
        explore(&an, &entry, 1, 1, 1, &strict);
        EXPECT_EQ(strict.ok, c.reason[0] == 0);
        EXPECT_STREQ(strict.reason, c.reason);
        explore_result_free(&strict, 0);
        EXPECT_EQ(an.warnings.count, 0u) << "a strict walk logs nothing";

        an_explore_merge(&an, &entry, 1);
        EXPECT_EQ(sorted_keys(an.insns), c.insns);
        EXPECT_EQ(log_text(an), c.log);
    }
}

// Both walks can share one Analysis because neither result is merged, so the second starts from
// the same empty state.
TEST(Explore, JunkListAppliesOnlyWithTheJunkCheck) {
    std::string bytes = assemble("aaa\ncmc\nret\n");
    Analysis an;
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 0);
    uint32_t entry = 0;
    ExploreResult r;
    explore(&an, &entry, 1, 1, 0, &r);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(sorted_keys(r.insns), "0 1 2");
    explore_result_free(&r, 0);
    explore(&an, &entry, 1, 1, 1, &r);
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(r.reason, "junk 00000000: aaa");
    explore_result_free(&r, 0);
}

TEST(Explore, WalksEndWhereCertainCodeBegins) {
    // f: call g / ret; g: ret. Once g is certain, a walk from f stops there.
    std::string bytes = assemble("call g\nret\ng: ret\n");
    Analysis an;
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 0);
    uint32_t g = 6, f = 0;
    an_explore_merge(&an, &g, 1);
    ExploreResult r;
    explore(&an, &f, 1, 1, 1, &r);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(sorted_keys(r.insns), "0 5");
    // g is listed as a function although its instruction is not in this result: the call target is
    // recorded even where the walk stops.
    EXPECT_EQ(sorted_keys(r.funcs), "0 6");
    merge(&an, &r);
    // The flag is 1 here because the result has been merged; results that are simply dropped pass
    // 0.
    explore_result_free(&r, 1);
    EXPECT_EQ(sorted_keys(an.insns), "0 5 6");
    EXPECT_EQ(sorted_keys(an.funcs), "0 6");
}

TEST(Explore, DeepCallChainsNeedNoRecursion) {
    // 30000 functions, each calling the next: the worklist carries the depth.
    std::string bytes;
    // Each block is a call with displacement 1, which skips its own ret and lands on the next
    // block, 6 bytes on. The explicit length 6 keeps the zero bytes in the string. Two
    // instructions per block plus the last ret give 60001.
    for (int i = 0; i < 30000; i++) bytes += std::string("\xe8\x01\x00\x00\x00\xc3", 6);
    bytes += "\xc3";
    Analysis an;
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 0);
    uint32_t entry = 0;
    an_explore_merge(&an, &entry, 1);
    EXPECT_EQ(an.insns.live, 60001u);
    EXPECT_EQ(an.funcs.live, 30001u);
}

TEST(Explore, SixteenBitDriverCode) {
    // The same 0x66 prefix means 32-bit operands in driver code.
    std::string dir = test_tmpdir("anwalk16");
    // The lengths are 3, 3, 1, 1 and 1, which puts f at 7. The first instruction carries the 0x66
    // prefix, so opsize16 must be 0 for it.
    write_text(dir + "/d.asm", "bits 16\nmov eax, ecx\ncall f\nretf\nf: in al, dx\nret\n");
    ASSERT_EQ(run_command("nasm -f bin -o '" + dir + "/d.bin' '" + dir + "/d.asm'"), 0);
    std::string bytes = read_text(dir + "/d.bin");
    Analysis an;
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), 1);
    uint32_t entry = 0;
    an_explore_merge(&an, &entry, 1);
    EXPECT_EQ(sorted_keys(an.insns), "0 3 6 7 8");
    EXPECT_EQ(sorted_keys(an.funcs), "0 7");
    EXPECT_EQ(((Insn *)map_get(&an.insns, 0))->opsize16, 0);
}

TEST(Explore, LogLinesAreCutAt1023Characters) {
    Analysis an;
    an_init_raw(&an, (const uint8_t *)"\xc3", 1, 0);
    std::string longer(3000, 'x');
    for (int i = 0; i < 200; i++) an_log(&an, "%d %s", i, longer.c_str());
    ASSERT_EQ(an.warnings.count, 200u);
    // The last line is checked for both length and start, which shows that the cut drops the tail
    // and that 200 oversized lines stay in order.
    EXPECT_EQ(strlen(an.warnings.items[199]), 1023u);
    EXPECT_EQ(strncmp(an.warnings.items[199], "199 xxx", 7), 0);
}
