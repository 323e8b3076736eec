// Decoder: golden byte strings, and every instruction of two mixed programs
// checked against GNU objdump on the same bytes.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "recomp/an.h"
#include "tests/testutil.h"

// Reads pairs of hex digits; spaces may stand between pairs but not inside one. "66 f3 a5" gives
// three bytes, and a single digit left at the end is dropped.
static std::vector<uint8_t> hex_bytes(const char *hex) {
    std::vector<uint8_t> out;
    for (const char *p = hex; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16));
        p += 2;
    }
    return out;
}

// One expected decoding. The same bytes can appear twice with another mode16, since 66h switches
// to the size that is not the default: 66 89 c8 is mov ax, cx in 32-bit code and mov eax, ecx in
// 16-bit code.
struct Golden {
    int mode16;
    const char *bytes;
    const char *mnemonic;
    // 0 for no repeat, 1 for F3, 2 for F2. It stays 0 where the prefix byte belongs to an SSE
    // opcode or stands before ret.
    uint32_t rep;
    const char *text;
    uint32_t op0_size;  // 0: no operands
    uint8_t opsize16;
};

// A decoder upgrade that changes any of these shows up here first.
static const Golden GOLDEN[] = {
    // 0x66 before the repeat prefix, as GNU as orders it: still 16-bit elements.
    {0, "66 f3 a5", "movsw", 1, "rep movsw word ptr es:[edi], word ptr [esi]", 2, 1},
    {0, "f3 66 a5", "movsw", 1, "rep movsw word ptr es:[edi], word ptr [esi]", 2, 1},
    {0, "66 f3 ab", "stosw", 1, "rep stosw word ptr es:[edi], ax", 2, 1},
    {0, "66 f3 ad", "lodsw", 1, "rep lodsw ax, word ptr [esi]", 2, 1},
    {0, "66 f2 af", "scasw", 2, "repne scasw ax, word ptr es:[edi]", 2, 1},
    {0, "66 f3 a7", "cmpsw", 1, "repe cmpsw word ptr [esi], word ptr es:[edi]", 2, 1},
    {0, "66 f3 6d", "insw", 1, "rep insw word ptr es:[edi], dx", 2, 1},
    {0, "66 f3 6f", "outsw", 1, "rep outsw dx, word ptr [esi]", 2, 1},
    {0, "66 2e f3 a5", "movsw", 1, "rep movsw word ptr es:[edi], word ptr cs:[esi]", 2, 1},
    {0, "66 f3 a4", "movsb", 1, "rep movsb byte ptr es:[edi], byte ptr [esi]", 1, 1},
    {0, "f3 a5", "movsd", 1, "rep movsd dword ptr es:[edi], dword ptr [esi]", 4, 0},
    {0, "a5", "movsd", 0, "movsd dword ptr es:[edi], dword ptr [esi]", 4, 0},
    {0, "66 a5", "movsw", 0, "movsw word ptr es:[edi], word ptr [esi]", 2, 1},
    // The decoder drops F2 before movsd, but the processor repeats there.
    {0, "f2 a5", "movsd", 2, "repne movsd dword ptr es:[edi], dword ptr [esi]", 4, 0},
    {0, "66 f2 a5", "movsw", 2, "repne movsw word ptr es:[edi], word ptr [esi]", 2, 1},
    {0, "f2 a4", "movsb", 2, "repne movsb byte ptr es:[edi], byte ptr [esi]", 1, 0},
    {0, "f3 a4", "movsb", 1, "rep movsb byte ptr es:[edi], byte ptr [esi]", 1, 0},
    {0, "f2 ae", "scasb", 2, "repne scasb al, byte ptr es:[edi]", 1, 0},
    {0, "f3 a6", "cmpsb", 1, "repe cmpsb byte ptr [esi], byte ptr es:[edi]", 1, 0},
    // SSE scalar moves share the name but are no string instructions.
    {0, "f2 0f 10 00", "movsd", 0, "movsd xmm0, qword ptr [eax]", 16, 0},
    {0, "f2 0f 10 c1", "movsd", 0, "movsd xmm0, xmm1", 16, 0},
    {0, "f2 0f 11 08", "movsd", 0, "movsd qword ptr [eax], xmm1", 8, 0},
    {0, "f0 01 00", "add", 0, "lock add dword ptr [eax], eax", 4, 0},
    {0, "f3 c3", "ret", 0, "ret", 0, 0},
    {0, "66 89 c8", "mov", 0, "mov ax, cx", 2, 1},
    {0, "c3", "ret", 0, "ret", 0, 0},
    {0, "cd 21", "int", 0, "int 0x21", 4, 0},
    // 16-bit code: the same bytes, the other size.
    {1, "66 f3 a5", "movsd", 1, "rep movsd dword ptr es:[di], dword ptr [si]", 4, 0},
    {1, "f3 66 a5", "movsd", 1, "rep movsd dword ptr es:[di], dword ptr [si]", 4, 0},
    {1, "f3 a5", "movsw", 1, "rep movsw word ptr es:[di], word ptr [si]", 2, 1},
    {1, "a5", "movsw", 0, "movsw word ptr es:[di], word ptr [si]", 2, 1},
    {1, "66 89 c8", "mov", 0, "mov eax, ecx", 4, 0},
    {1, "89 c8", "mov", 0, "mov ax, cx", 2, 1},
};

TEST(Decode, GoldenByteStrings) {
    for (const Golden &g : GOLDEN) {
        SCOPED_TRACE(std::string(g.bytes) + (g.mode16 ? " (16-bit)" : ""));
        std::vector<uint8_t> b = hex_bytes(g.bytes);
        // A new analysis for each row, because decode caches by address and every row starts at 0.
        Analysis an;
        an_init_raw(&an, b.data(), b.size(), g.mode16);
        Insn *in = decode(&an, 0);
        ASSERT_NE(in, nullptr);
        // The instruction must use up the whole string, prefixes included.
        EXPECT_EQ(in->size, b.size());
        EXPECT_STREQ(in->mnemonic, g.mnemonic);
        EXPECT_EQ(in->rep, g.rep);
        EXPECT_STREQ(in->text, g.text);
        EXPECT_EQ(in->opsize16, g.opsize16);
        if (g.op0_size) {
            ASSERT_GE(in->op_count, 1u);
            EXPECT_EQ(in->ops[0].size, g.op0_size);
            // In a string instruction the accumulator has to be as wide as the element: in rep
            // stosw the ax operand is 2 bytes, like the memory operand before it. Other registers,
            // such as the port number in dx, are passed over.
            for (uint32_t i = 0; i < in->op_count; i++) {
                const InsnOperand &o = in->ops[i];
                bool acc = o.kind == OP_REG && (!strcmp(o.reg, "ax") || !strcmp(o.reg, "eax"));
                if (acc && strcmp(g.mnemonic, "mov")) {
                    EXPECT_EQ(o.size, g.op0_size);
                }
            }
        } else {
            EXPECT_EQ(in->op_count, 0u);
        }
        EXPECT_EQ(0, memcmp(in->bytes, b.data(), b.size()));
    }
}

// The instructions start at offsets 0, 5 and 8, and the lone byte is at 13, the last of 14.
TEST(Decode, OperandsPrefixesAndCache) {
    // mov eax, fs:[ebx+ecx*4+0x10]; a16 mov al, [bx+si]; mov al, [0x200000]
    std::vector<uint8_t> b = hex_bytes("64 8b 44 8b 10  67 8a 00  a0 00 00 20 00  ff");
    Analysis an;
    an_init_raw(&an, b.data(), b.size(), 0);
    Insn *in = decode(&an, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->seg, "fs");
    ASSERT_EQ(in->op_count, 2u);
    EXPECT_EQ(in->ops[0].kind, (uint32_t)OP_REG);
    EXPECT_STREQ(in->ops[0].reg, "eax");
    const InsnOperand &m = in->ops[1];
    EXPECT_EQ(m.kind, (uint32_t)OP_MEM);
    EXPECT_STREQ(m.seg, "fs");
    EXPECT_STREQ(m.base, "ebx");
    EXPECT_STREQ(m.index, "ecx");
    EXPECT_EQ(m.scale, 4);
    EXPECT_EQ(m.disp, 0x10);
    EXPECT_EQ(in->addrsize16, 0);

    // Prefix 67h turns this one instruction to 16-bit addressing. It has no segment override, so
    // seg is null rather than a default segment.
    Insn *a16 = decode(&an, 5);
    ASSERT_NE(a16, nullptr);
    EXPECT_EQ(a16->addrsize16, 1);
    EXPECT_EQ(a16->seg, nullptr);

    Insn *abs = decode(&an, 8);
    ASSERT_NE(abs, nullptr);
    EXPECT_EQ(abs->ops[1].base, nullptr);
    EXPECT_EQ(abs->ops[1].index, nullptr);
    // A plain address has neither base nor index and sits wholly in the displacement; the cast
    // compares it as unsigned.
    EXPECT_EQ((uint32_t)abs->ops[1].disp, 0x200000u);

    // A lone 0xff byte, and an address past the end: no instruction, cached too.
    EXPECT_EQ(decode(&an, 13), nullptr);
    EXPECT_EQ(decode(&an, 14), nullptr);
    // The cache keeps a failure as the address of none_insn, while decode hands out null for it.
    // Code that reads the map directly has to tell the two apart.
    EXPECT_EQ(map_get(&an.decode_cache, 13), &none_insn);
    // The same pointer comes back, so the first decoding is still in the cache after the later
    // ones.
    EXPECT_EQ(decode(&an, 0), in);
}

// ---------------------------------------------------------------------------
// Cross-check against objdump

struct ObjLine {
    uint32_t addr;
    uint32_t size;
    std::string mnemonic;  // in the decoder's spelling
    int rep;               // 0, 1 repeat, 2 repeat while not equal
};

// Words that objdump may print ahead of the mnemonic. Segment names belong here because it shows
// an override that no operand uses as a word of its own.
static bool is_prefix_word(const std::string &w) {
    static const char *const P[] = {"rep", "repz", "repe", "repnz", "repne", "lock", "cs", "ds",
                                    "es", "fs", "gs", "ss", "data16", "data32", "addr16",
                                    "addr32", nullptr};
    return str_in(w.c_str(), P);
}

// objdump and the decoder name a few instructions differently.
static std::string normalize(const std::string &m, const std::string &operands, bool mode16) {
    static const char *const STRINGS[] = {"movs", "cmps", "stos", "lods", "scas", "ins", "outs",
                                          nullptr};
    if (str_in(m.c_str(), STRINGS)) {
        // DWORD PTR has to be tried first, because it contains WORD PTR; in the other order movs
        // with a dword operand would become movsw.
        if (operands.find("DWORD PTR") != std::string::npos) return m + "d";
        if (operands.find("WORD PTR") != std::string::npos) return m + "w";
        return m + "b";
    }
    static const char *const ALIAS[][3] = {
        // objdump, decoder in 32-bit code, decoder in 16-bit code
        {"pusha", "pushal", "pushaw"}, {"popa", "popal", "popaw"},
        {"pushf", "pushfd", "pushf"}, {"popf", "popfd", "popf"},
        {"iret", "iretd", "iret"},   {"iretw", "iret", "iret"},
        {"iretd", "iretd", "iretd"}, {"fwait", "wait", "wait"},
        {"xlat", "xlatb", "xlatb"},  {"fstsw", "fnstsw", "fnstsw"},
    };
    // Three operand shapes count as far: a 48-bit pointer in memory, a 32-bit one in 16-bit code,
    // and a direct segment:offset such as 0x1234:0x5678. The bracket test keeps a near jump
    // through cs:[bx] out of the last.
    bool far = operands.find("FWORD PTR") != std::string::npos ||
               (mode16 && operands.find("DWORD PTR") != std::string::npos) ||
               (operands.find(':') != std::string::npos && operands.find('[') == std::string::npos);
    if ((m == "jmp" || m == "call") && far) return "l" + m;
    // pushf becomes pushfd in 32-bit code and stays pushf in 16-bit code. A name that isn't in the
    // table is returned unchanged.
    for (const auto &a : ALIAS)
        if (m == a[0]) return mode16 ? a[2] : a[1];
    return m;
}

static std::vector<ObjLine> objdump_lines(const std::string &bin, bool mode16) {
    std::string out;
    // An x86 instruction has at most 15 bytes, so a width of 16 keeps all its bytes on one line;
    // with a narrower one the size counted below would be too small.
    std::string cmd = std::string("objdump -D -b binary -M intel --insn-width=16 ") +
                      (mode16 ? "-mi8086 " : "-mi386 ") + "'" + bin + "'";
    // A function that returns a value can't use ASSERT, so a failed run is recorded here and
    // parsing goes on with whatever was printed.
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
    std::vector<ObjLine> lines;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        // "   1a:\t66 f3 a5    \trep movs WORD PTR ..."
        size_t colon = line.find(":\t");
        // Titles and blank lines have no colon followed by a tab, which is how they are skipped.
        if (colon == std::string::npos) continue;
        size_t tab2 = line.find('\t', colon + 2);
        if (tab2 == std::string::npos) continue;
        ObjLine o{};
        o.addr = (uint32_t)strtoul(line.substr(0, colon).c_str(), nullptr, 16);
        // The size is the number of byte groups between the two tabs: "66 f3 a5" counts as 3.
        std::istringstream bytes(line.substr(colon + 2, tab2 - colon - 2));
        std::string byte;
        while (bytes >> byte) o.size++;
        std::istringstream words(line.substr(tab2 + 1));
        std::string w, operands;
        while (words >> w) {
            // Prefix words are taken out only until the mnemonic is found; after that the same
            // words would be operands.
            if (o.mnemonic.empty() && is_prefix_word(w)) {
                if (w == "rep" || w == "repz" || w == "repe") o.rep = 1;
                if (w == "repnz" || w == "repne") o.rep = 2;
                continue;
            }
            if (o.mnemonic.empty()) o.mnemonic = w;
            else operands += w + " ";
        }
        // Done after the whole line is read, as the size suffix and the far test depend on the
        // operands.
        o.mnemonic = normalize(o.mnemonic, operands, mode16);
        lines.push_back(o);
    }
    return lines;
}

// Assembles the source, then walks objdump's lines and the decoder side by side over the same
// bytes.
static void cross_check(const char *source, bool mode16) {
    std::string dir = test_tmpdir("andecode");
    std::string bin = dir + "/code.bin", out;
    ASSERT_EQ(run_command("nasm -f bin -w-all -o '" + bin + "' '" + source_path(source) + "'", &out), 0)
        << out;
    std::string bytes = read_text(bin);
    std::vector<ObjLine> lines = objdump_lines(bin, mode16);
    // Guards against a listing that parsed to almost nothing, which would let the loop below pass
    // without checking much.
    ASSERT_GT(lines.size(), 40u);
    Analysis an;
    an_init_raw(&an, (const uint8_t *)bytes.data(), bytes.size(), mode16);
    uint32_t at = 0;
    for (const ObjLine &o : lines) {
        SCOPED_TRACE(source + std::string(" at 0x") + std::to_string(o.addr));
        // The position advances by the decoder's own size, so a wrong length shows here on the
        // next line, and the walk stops instead of comparing instructions that no longer line up.
        ASSERT_EQ(o.addr, at);
        Insn *in = decode(&an, at);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->size, o.size) << in->text;
        EXPECT_EQ(in->mnemonic, o.mnemonic) << in->text;
        // For cmps and scas the two repeat prefixes end on opposite results of the comparison, so
        // the exact kind must agree. For the others it is enough that both sides repeat or neither
        // does, since the names used for the prefix may differ.
        bool compare = o.mnemonic.rfind("cmps", 0) == 0 || o.mnemonic.rfind("scas", 0) == 0;
        if (compare) {
            EXPECT_EQ((int)in->rep, o.rep) << in->text;
        } else {
            EXPECT_EQ(in->rep != 0, o.rep != 0) << in->text;
        }
        at += in->size;
    }
    // The last instruction must end exactly at the end of the file, so no tail is left undecoded.
    EXPECT_EQ(at, bytes.size());
}

// The two programs go through the same walk; the flag sets the mode for both objdump and the
// decoder, which must match for the sizes and names to agree.
TEST(Decode, AgreesWithObjdumpOn32BitCode) { cross_check("tests/fixtures/an_decode32.asm", false); }
TEST(Decode, AgreesWithObjdumpOn16BitCode) { cross_check("tests/fixtures/an_decode16.asm", true); }
