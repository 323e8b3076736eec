// The translators against this machine's CPU: every form whose semantics
// 64-bit mode keeps runs natively between a register load and a register
// store, and its translation runs under TinyCC over the same values. Only
// the flags the architecture leaves undefined are masked.
#include <signal.h>
#include <sys/mman.h>

#include "tests/oracle.h"

namespace {

// The kind decides which registers make_input shapes, whether the memory region is filled and
// compared (K_STRING, K_BITSTR and K_MEM), and how native_bytes re-encodes the instruction.
// K_FLAGS forms run 64 cases, the others 201.
enum Kind { K_ALU, K_SHIFT, K_DIV, K_BITSTR, K_STRING, K_FLAGS, K_MEM };

struct Form {
    const char *source;
    Kind kind;
    int bits;   // operand width
    int count;  // shifts: the immediate count, -1 for CL
};

// These are the EFLAGS bit positions, so the masks apply directly to the image that pushfq stores.
const uint32_t CF = 1, PF = 4, AF = 0x10, ZF = 0x40, SF = 0x80, DF = 0x400, OF = 0x800;
const uint32_t STATUS = CF | PF | AF | ZF | SF | OF;

// The strings and bit strings live in [REGION, REGION_END) of the window; the
// translation's pushfd writes below ESP = LOW + 0xF000, outside it.
const uint32_t LOW = 0x30000000, LOW_SIZE = 0x10000, REGION = 0x3F00, REGION_END = 0x4A00;

// The assembly in native_init addresses this struct by fixed offsets: r[i] at 4*i and flags at 32.
// Moving or resizing a field means changing both of its code strings.
struct NativeState {
    uint32_t r[8];  // eax ecx edx ebx esp ebp esi edi; esp is not loaded
    uint64_t flags;
};

// Drops a repeat prefix and keeps the text up to the first space: "repne scasb" gives "scasb",
// "shl eax, cl" gives "shl". Text without a space comes back whole.
std::string mnemonic_of(const std::string &text) {
    std::string t = text;
    for (const char *p : {"rep ", "repe ", "repne "})
        if (!t.compare(0, strlen(p), p)) t = t.substr(strlen(p));
    return t.substr(0, t.find(' '));
}

bool is_in(const std::string &m, std::initializer_list<const char *> list) {
    for (const char *x : list)
        if (m == x) return true;
    return false;
}

// The flags the architecture leaves undefined, by mnemonic. Shifts and
// rotates: nothing when the masked count is 0; OF unless it is 1; shifts
// also AF, and CF once the count passes the operand width.
struct Undefined {
    // Unused slots are null, and undefined_flags skips them.
    const char *mnemonics[5];
    uint32_t always;
    // 0 means the mask in always applies whatever the count.
    int counted;  // 1 shift, 2 rotate, 3 double shift
};
const Undefined UNDEFINED[] = {
    {{"and", "or", "xor", "test"}, AF, 0},
    {{"mul", "imul"}, SF | ZF | AF | PF, 0},
    {{"div", "idiv"}, CF | PF | AF | ZF | SF | OF, 0},
    {{"bt", "bts", "btr", "btc"}, OF | SF | AF | PF, 0},
    {{"bsf", "bsr"}, CF | OF | SF | AF | PF, 0},
    {{"shl", "sal", "shr", "sar"}, 0, 1},
    {{"rol", "ror", "rcl", "rcr"}, 0, 2},
    {{"shld", "shrd"}, 0, 3},
};

// Returns the flags to leave out of the comparison. For "shl al, 9" the count 9 is not 1, so OF
// and AF are out, and 9 > 8 adds CF; for "rol eax, 33" the masked count is 1 and nothing is left
// out. A mnemonic missing from the table gives 0, so all its flags must match.
uint32_t undefined_flags(const std::string &m, int bits, uint32_t count) {
    for (const Undefined &u : UNDEFINED)
        for (const char *x : u.mnemonics) {
            if (!x || m != x) continue;
            uint32_t c = count & 31;
            if (!u.counted) return u.always;
            if (!c) return 0;
            uint32_t f = c != 1 ? OF : 0;
            if (u.counted != 2) f |= AF;
            // Only plain shifts get this. A count equal to the width still has its CF compared,
            // since the last bit shifted out is a real operand bit.
            if (u.counted == 1 && (int)c > bits) f |= CF;
            return f;
        }
    return 0;
}

std::vector<Form> forms() {
    std::vector<Form> f;
    static std::vector<std::string> keep;  // the texts the forms point into
    // The forms hold c_str() pointers into these strings. Growing past the reserved 1000 would
    // move the strings and leave earlier pointers dangling, above all for short texts stored
    // inside the string object. The vector is static so that the texts outlive this call.
    keep.reserve(1000);
    auto add = [&](const std::string &s, Kind k, int bits, int count = 0) {
        keep.push_back(s);
        f.push_back(Form{keep.back().c_str(), k, bits, count});
    };
    const char *R[][3] = {{"eax", "ebx", "ecx"}, {"ax", "bx", "cx"}, {"al", "bl", "cl"}};
    const int W[] = {32, 16, 8};
    for (const char *op : {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp", "test", "xadd"})
        for (int i = 0; i < 3; i++) add(std::string(op) + " " + R[i][0] + ", " + R[i][1], K_ALU, W[i]);
    // These add the high-byte registers, immediates at the sign boundaries, and xadd with the same
    // register on both sides.
    for (const char *op : {"add ah, bl", "sub bh, al", "adc al, 0x7f", "sbb ax, 0x8000", "and eax, -1",
                           "cmp ebx, 1", "xor eax, 0x80000000", "or bl, 0x80", "xadd eax, eax", "test bh, ah"})
        add(op, K_ALU, 32);
    for (const char *op : {"inc", "dec", "neg", "not"})
        for (int i = 0; i < 3; i++) add(std::string(op) + " " + R[i][0], K_ALU, W[i]);
    add("inc bh", K_ALU, 8);
    add("neg ah", K_ALU, 8);
    for (const char *op : {"imul eax, ebx", "imul ax, bx", "imul eax, ebx, 0x7fffffff", "imul ax, bx, -3",
                           "imul eax, ebx, 3", "cmpxchg ebx, ecx", "cmpxchg bx, cx", "cmpxchg bl, cl",
                           "bsf eax, ebx", "bsr eax, ebx", "bsf ax, bx", "bsr ax, bx", "bswap eax", "bswap ebx",
                           "movzx eax, bl", "movzx eax, bx", "movzx ax, bl", "movsx eax, bl", "movsx eax, bx",
                           "movsx ax, bl", "bt eax, ebx", "bts eax, ebx", "btr ax, bx", "btc ax, bx",
                           "bt eax, 5", "bts ax, 17", "btr eax, 31", "btc bx, 3", "cbw", "cwde", "cwd", "cdq"})
        add(op, K_ALU, 32);
    for (const char *op : {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar"})
        for (int i = 0; i < 3; i++) {
            add(std::string(op) + " " + R[i][0] + ", cl", K_SHIFT, W[i], -1);
            // The counts sit on and just past each operand width, and 32 and 33 test the masking
            // to five bits: they act as 0 and 1, except that rcl and rcr on narrow operands reduce
            // the count further.
            for (int c : {1, 4, 8, 9, 16, 17, 31, 32, 33})
                add(std::string(op) + " " + R[i][0] + ", " + std::to_string(c), K_SHIFT, W[i], c);
        }
    for (const char *op : {"shld", "shrd"})
        for (int i = 0; i < 2; i++) {
            add(std::string(op) + " " + R[i][0] + ", " + R[i][1] + ", cl", K_SHIFT, W[i], -1);
            for (int c : {1, 5, 15, 16, 31})
                add(std::string(op) + " " + R[i][0] + ", " + R[i][1] + ", " + std::to_string(c), K_SHIFT, W[i], c);
        }
    for (const char *op : {"div", "idiv", "mul", "imul"})
        for (int i = 0; i < 3; i++) add(std::string(op) + " " + R[i][1], K_DIV, W[i]);
    // A bit offset in a register can reach outside the addressed word, in either direction, while
    // an immediate offset is taken modulo the operand width: 35 on a dword selects bit 3.
    for (const char *op : {"bt [esi], ebx", "bts [esi], ebx", "btr [esi], bx", "btc dword [esi], ebx",
                           "bts word [esi], 13", "bt dword [esi], 35"})
        add(op, K_BITSTR, 32);
    // Memory destinations and sources, through ESI and absolute addresses.
    for (const char *op : {"add [esi], eax", "adc word [esi+2], bx", "sub [esi-1], bl", "sbb eax, [esi]",
                           "xor dword [0x30004800], ebx", "and bx, [0x30004802]", "cmp byte [esi+5], 0x80",
                           "neg dword [0x30004804]", "not word [esi]", "inc word [0x30004806]", "dec byte [esi]",
                           "xadd [esi], ebx", "cmpxchg [esi], ecx", "xchg [esi], bx", "movzx eax, word [esi+1]",
                           "movsx ebx, byte [0x30004803]", "imul eax, [esi], 9", "mul dword [esi]",
                           "div word [0x30004800]", "bsr eax, [esi]", "bswap eax"})
        add(op, K_MEM, 32);
    for (const char *op : {"shl dword [esi], cl", "sar word [0x30004802], cl", "rcl byte [esi+3], cl",
                           "rcr dword [esi], cl", "shrd [esi], ebx, cl", "shld [0x30004800], bx, cl"})
        add(op, K_MEM, strstr(op, "word") || strstr(op, "bx") ? 16 : strstr(op, "byte") ? 8 : 32, -1);
    for (const char *op : {"rol dword [esi], 7", "shr byte [0x30004801], 1", "sar dword [esi], 1"})
        add(op, K_MEM, strstr(op, "byte") ? 8 : 32, strchr(op, ',')[2] - '0');
    for (const char *s : {"b", "w", "d"}) {
        int bits = s[0] == 'b' ? 8 : s[0] == 'w' ? 16 : 32;
        for (const char *op : {"movs", "stos", "lods", "scas", "cmps", "rep movs", "rep stos", "rep lods",
                               "repe scas", "repne scas", "repe cmps", "repne cmps"})
            add(std::string(op) + s, K_STRING, bits);
    }
    static const char *const CC[] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                     "s", "ns", "p", "np", "l", "ge", "le", "g"};
    for (const char *cc : CC) {
        add(std::string("set") + cc + " al", K_FLAGS, 8);
        // The target is a fixed address that the test later compares with oracle_exit to learn
        // whether the jump was taken.
        add(std::string("j") + cc + " near 0x100000", K_FLAGS, 32);
    }
    return f;
}

// ---- native execution -------------------------------------------------------

std::vector<uint8_t> asm64(const char *source) {
    std::string dir = test_tmpdir("native");
    write_text(dir + "/t.asm", std::string("bits 64\n") + source);
    std::string out;
    EXPECT_EQ(run_command("nasm -f bin -o '" + dir + "/t.bin' '" + dir + "/t.asm'", &out), 0) << out;
    std::string b = read_text(dir + "/t.bin");
    return std::vector<uint8_t>(b.begin(), b.end());
}

sigjmp_buf native_fault;
// Returning normally would run the faulting division again, so the handler jumps back into
// native_run.
void on_fpe(int) { siglongjmp(native_fault, 1); }

// 64-bit mode reads 40-4F as REX prefixes and a bare disp32 as RIP-relative;
// inc/dec take their FE/FF forms, and string operations get 67h so they use
// ESI, EDI and ECX.
std::vector<uint8_t> native_bytes(const std::vector<uint8_t> &code, Kind kind) {
    std::vector<uint8_t> b = code;
    // k ends up as the index of the first byte after the operand-size and repeat prefixes, where
    // the opcode begins.
    size_t k = 0;
    while (k < b.size() && (b[k] == 0x66 || b[k] == 0xF3 || b[k] == 0xF2)) k++;
    if (k < b.size() && b[k] >= 0x40 && b[k] <= 0x4F) {
        // Bit 3 of the one-byte opcode tells dec from inc and the low three bits name the
        // register. So 43 (inc ebx) becomes FF C3, and 4B (dec ebx) becomes FF CB.
        uint8_t r = b[k] & 7, dec = b[k] >= 0x48;
        b[k] = 0xFF;
        b.insert(b.begin() + (long)k + 1, (uint8_t)(0xC0 | (dec << 3) | r));
    }
    // Prefix order does not matter to the CPU, so 67h can go in front of a repeat or operand-size
    // prefix.
    if (kind == K_STRING) b.insert(b.begin(), 0x67);
    // [disp32] (mod 00, r/m 101) becomes a SIB form with no base and no index.
    size_t op = k + (k < b.size() && b[k] == 0x0F ? 2 : 1);
    // The mask C7 ignores the reg field, which holds a register or an opcode extension and must
    // survive. For example neg dword [0x30004804], F7 1D and its address, becomes F7 1C 25 and the
    // same address. The displacement is sign-extended to 64 bits, which leaves addresses in the
    // low window unchanged.
    if (kind == K_MEM && op < b.size() && (b[op] & 0xC7) == 0x05) {
        b[op] = (uint8_t)((b[op] & 0xF8) | 4);
        b.insert(b.begin() + (long)op + 1, 0x25);
    }
    return b;
}

struct Native {
    uint8_t *page;
    std::vector<uint8_t> pro, epi;
};

void native_init(Native *n) {
    // The prologue saves the registers the System V ABI makes the callee preserve, then keeps the
    // state pointer in r15, which no 32-bit instruction can name. popfq comes last, directly
    // before the tested instruction. Each 32-bit load clears the upper half of its register, so
    // [esi] encodings, which address through RSI here, still reach the low window.
    n->pro = asm64("push rbx\npush rbp\npush r12\npush r13\npush r14\npush r15\nmov r15, rdi\n"
                   "mov eax, [r15]\nmov ecx, [r15+4]\nmov edx, [r15+8]\nmov ebx, [r15+12]\nmov ebp, [r15+20]\n"
                   "mov esi, [r15+24]\nmov edi, [r15+28]\npush qword [r15+32]\npopfq\n");
    // The flags are saved before anything else can change them. cld then clears a DF the case may
    // have set, because the ABI requires it clear on return to C++ code.
    n->epi = asm64("pushfq\npop qword [r15+32]\ncld\nmov [r15], eax\nmov [r15+4], ecx\nmov [r15+8], edx\n"
                   "mov [r15+12], ebx\nmov [r15+20], ebp\nmov [r15+24], esi\nmov [r15+28], edi\n"
                   "pop r15\npop r14\npop r13\npop r12\npop rbp\npop rbx\nret\n");
    // The page is writable and executable at once because native_load rewrites it for each form.
    n->page = (uint8_t *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(n->page, MAP_FAILED);
}

// The three pieces lie back to back and control falls from one into the next. The instruction must
// therefore not branch: a taken jump would leave the page without running the epilogue.
void native_load(Native *n, const std::vector<uint8_t> &insn) {
    size_t p = 0;
    for (uint8_t b : n->pro) n->page[p++] = b;
    for (uint8_t b : insn) n->page[p++] = b;
    for (uint8_t b : n->epi) n->page[p++] = b;
    __builtin___clear_cache((char *)n->page, (char *)n->page + p);
}

// False when the instruction raised #DE.
bool native_run(Native *n, NativeState *s) {
    // The second argument saves the signal mask. SIGFPE is blocked while its handler runs, and
    // without the restored mask the next divide error would kill the process. The jump also
    // restores the stack pointer and the preserved registers, which the skipped epilogue would
    // have popped.
    if (sigsetjmp(native_fault, 1)) return false;
    ((void (*)(NativeState *))n->page)(s);
    return true;
}

// ---- cases ------------------------------------------------------------------

uint32_t pick(uint64_t *rng, int i) {
    const size_t n = sizeof ORACLE_EDGES / sizeof ORACLE_EDGES[0];
    return i >= 0 && (size_t)i < n ? ORACLE_EDGES[i] : oracle_rand(rng);
}

// The registers have the same order as in NativeState and oracle_cpu.reg, so the test copies them
// over as a block.
struct Input {
    uint32_t r[8];
    uint32_t flags;
};

// Case i of a form: the edge values pairwise first, then random ones.
Input make_input(const Form &f, int i, uint64_t *rng) {
    const int n = (int)(sizeof ORACLE_EDGES / sizeof ORACLE_EDGES[0]);
    Input in = {};
    for (int r = 0; r < 8; r++) in.r[r] = oracle_rand(rng);
    in.r[4] = LOW + 0xF000;
    in.flags = oracle_rand(rng) & STATUS;
    // EAX takes edge i / n and EBX edge i % n, so the first n * n cases cover every pair. If n
    // were 9, case 11 would use edges 1 and 2. Later cases give -1 and so random values.
    int a = i < n * n ? i / n : -1, b = i < n * n ? i % n : -1;
    in.r[0] = pick(rng, a);
    in.r[3] = pick(rng, b);
    switch (f.kind) {
    case K_ALU:
        in.r[1] = pick(rng, (i * 7) % (n + 3));
        break;
    case K_SHIFT: {
        static const uint32_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 0xFF};
        // Two cases in three take a count from the table, which holds zero, the operand widths
        // with their neighbours, and values beyond the five-bit mask. The rest put a random value
        // in ECX, so the bits above CL are filled too.
        in.r[1] = i % 3 ? counts[i % 13] : oracle_rand(rng);
        break;
    }
    case K_DIV:
        // EDX is the high half of the dividend. Zero, or all ones as the sign extension of a
        // negative EAX, lets many quotients fit; with other values most divisions overflow and
        // test the divide error instead.
        in.r[2] = i % 4 == 0 ? 0 : i % 4 == 1 ? 0xFFFFFFFF : pick(rng, (i * 5) % (n + 4));
        break;
    case K_MEM: {
        static const uint32_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 0xFF};
        in.r[1] = i % 2 ? counts[i % 13] : pick(rng, (i * 7) % (n + 3));
        in.r[6] = LOW + 0x4800;
        break;
    }
    case K_BITSTR:
        // Offsets run from -300 to 299 bits. With dword accesses that is from 40 bytes below ESI
        // to 39 above it, well inside the compared region.
        in.r[3] = (uint32_t)((int32_t)(oracle_rand(rng) % 600) - 300);
        in.r[6] = LOW + 0x4800;
        break;
    case K_STRING:
        in.r[6] = LOW + 0x4000 + oracle_rand(rng) % 64;
        // Every fifth case starts EDI from 4 bytes below ESI to 3 above it, so that source and
        // destination overlap and the element order shows in the result.
        in.r[7] = i % 5 == 0 ? in.r[6] + oracle_rand(rng) % 8 - 4 : LOW + 0x4400 + oracle_rand(rng) % 64;
        // The count is 0 to 11, so repeated forms also run with nothing to do. Eleven dwords are
        // 44 bytes, which stays inside the region in both directions.
        in.r[1] = oracle_rand(rng) % 12;
        // 0x01010101 equals an element of the memory pattern used in odd string cases, so scas
        // finds matches as well as differences.
        in.r[0] = oracle_rand(rng) % 2 ? 0x01010101 : oracle_rand(rng);
        if (oracle_rand(rng) % 3 == 0) in.flags |= DF;
        break;
    case K_FLAGS:
        // The six low bits of i are spread over CF, PF, AF, ZF, SF and OF, so 64 cases cover every
        // combination. For example i = 0x29 has bits 0, 3 and 5 set and gives 0x841, which is CF,
        // ZF and OF.
        in.flags = (uint32_t)i & 0x3F;
        in.flags = (in.flags & 1) | (in.flags & 2) << 1 | (in.flags & 4) << 2 | (in.flags & 8) << 3 |
                   (in.flags & 16) << 3 | (in.flags & 32) << 6;
        break;
    }
    return in;
}

}  // namespace

TEST(NativeOracle, TranslationsMatchTheHostCpu) {
    // The forms contain absolute addresses in this window, so it has to lie exactly at LOW.
    // MAP_FIXED_NOREPLACE fails instead of replacing a mapping that is already there, and a kernel
    // that does not know the flag may choose another address; the check below catches both.
    void *low = mmap((void *)(uintptr_t)LOW, LOW_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (low != (void *)(uintptr_t)LOW) GTEST_SKIP() << "the low test window is taken (a sanitizer build?)";
    std::vector<Form> fs = forms();
    std::vector<std::string> sources;
    for (const Form &f : fs) sources.push_back(f.source);
    OracleForms o;
    oracle_build(&o, sources, 32, 0);
    // The loop uses one index for fs and for the vectors in o, so the counts have to agree first.
    ASSERT_EQ(o.fn.size(), fs.size());
    Native nat;
    native_init(&nat);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_fpe;
    sigaction(SIGFPE, &sa, &old);
    static uint8_t before[LOW_SIZE], after_native[LOW_SIZE];
    uint8_t *lowb = (uint8_t *)low;
    const uint32_t span = REGION_END - REGION;
    // The fixed seed makes failures repeatable. All forms draw from this one sequence, so adding
    // or moving a form changes the values the later ones get.
    uint64_t rng = 0x5EED;
    int failures = 0;
    for (size_t k = 0; k < fs.size() && failures < 20; k++) {
        const Form &f = fs[k];
        native_load(&nat, native_bytes(o.code[k], f.kind));
        std::string m = mnemonic_of(o.text[k]);
        int cases = f.kind == K_FLAGS ? 64 : 81 + 120;
        for (int i = 0; i < cases && failures < 20; i++) {
            Input in = make_input(f, i, &rng);
            bool memory = f.kind == K_STRING || f.kind == K_BITSTR || f.kind == K_MEM;
            if (memory)
                for (uint32_t a = REGION; a < REGION_END; a += 4) {
                    uint32_t v = oracle_rand(&rng);
                    memcpy(before + a, &v, 4);
                    // In odd string cases each dword is all 00 or all 01 bytes, so repeated
                    // compares and scans run over several equal elements before they stop.
                    if (f.kind == K_STRING && i % 2) memset(before + a, (int)(v & 1), 4);
                }
            uint32_t count = f.count >= 0 ? (uint32_t)f.count : in.r[1];
            // shld/shrd of 16 bits by more than 16 leave the result undefined.
            if (is_in(m, {"shld", "shrd"}) && f.bits == 16 && (count & 31) > 16) continue;
            NativeState ns = {};
            memcpy(ns.r, in.r, sizeof ns.r);
            ns.flags = in.flags | 2;
            if (memory) memcpy(lowb + REGION, before + REGION, span);
            bool jcc = f.kind == K_FLAGS && m[0] == 'j';  // jumps are not run natively
            bool native_ok = jcc || native_run(&nat, &ns);
            if (memory) memcpy(after_native + REGION, lowb + REGION, span);

            // Both runs use the same memory, so the native result is copied aside first and the
            // starting contents are put back before the translation runs.
            if (memory) memcpy(lowb + REGION, before + REGION, span);
            memset(&oracle_cpu, 0, sizeof oracle_cpu);
            memcpy(oracle_cpu.reg, in.r, sizeof in.r);
            oracle_set_flags(&oracle_cpu, in.flags);
            bool ok = oracle_run(o.fn[k]);
            std::string what = std::string(o.text[k]) + " case " + std::to_string(i);
            char regs[200];
            snprintf(regs, sizeof regs, " eax=%x ebx=%x ecx=%x edx=%x flags=%x", in.r[0], in.r[3], in.r[1], in.r[2],
                     in.flags);
            what += regs;
            // Both sides must agree on whether the division faults. When both fault there is
            // nothing more to compare, since the native epilogue never stored its registers.
            if (ok != native_ok) {
                ADD_FAILURE() << what << ": divide error " << !ok << " on the translation, " << !native_ok
                              << " natively";
                failures++;
                continue;
            }
            if (!ok) continue;
            if (jcc) {
                // The host's setcc of the same condition says whether the jump is taken.
                uint32_t want = oracle_exit == 0x100000;
                (void)want;
                // The low four bits of the second opcode byte name the condition in both
                // instruction families: je near is 0F 84, and this builds 0F 94 C0, sete al. s2
                // starts at zero, so bit 0 of EAX is the host's answer.
                std::vector<uint8_t> setcc = {0x0F, (uint8_t)(0x90 | (o.code[k][1] & 15)), 0xC0};
                native_load(&nat, setcc);
                NativeState s2 = {};
                s2.flags = in.flags | 2;
                native_run(&nat, &s2);
                native_load(&nat, native_bytes(o.code[k], f.kind));
                if ((s2.r[0] & 1) != want) {
                    ADD_FAILURE() << what << ": taken " << want << ", host condition " << (s2.r[0] & 1);
                    failures++;
                }
                continue;
            }
            uint32_t undef = undefined_flags(m, f.bits, count);
            uint32_t got_flags = oracle_flags(oracle_cpu), want_flags = (uint32_t)ns.flags & (STATUS | DF);
            bool bad = ((got_flags ^ want_flags) & (STATUS | DF) & ~undef) != 0;
            // ESP is left out because the native code runs on the host's stack.
            for (int r = 0; r < 8; r++)
                if (r != 4 && oracle_cpu.reg[r] != ns.r[r]) {
                    // bsf and bsr leave the destination undefined for a zero source.
                    if (is_in(m, {"bsf", "bsr"}) && r == 0 && (in.r[3] & (f.bits == 16 ? 0xFFFF : ~0u)) == 0) continue;
                    bad = true;
                }
            // Comparing the whole region also finds stray writes next to the operand.
            bool mem_bad = memory && memcmp(lowb + REGION, after_native + REGION, span) != 0;
            bad = bad || mem_bad;
            if (bad) {
                char b[300];
                snprintf(b, sizeof b, " -> got eax=%x ebx=%x ecx=%x edx=%x esi=%x edi=%x flags=%x, host %x %x %x %x %x %x flags=%x (undefined %x)",
                         oracle_cpu.reg[0], oracle_cpu.reg[3], oracle_cpu.reg[1], oracle_cpu.reg[2], oracle_cpu.reg[6],
                         oracle_cpu.reg[7], got_flags, ns.r[0], ns.r[3], ns.r[1], ns.r[2], ns.r[6], ns.r[7],
                         want_flags, undef);
                ADD_FAILURE() << what << b << (mem_bad ? " memory differs" : "");
                failures++;
            }
        }
    }
    sigaction(SIGFPE, &old, nullptr);
    munmap(low, LOW_SIZE);
    munmap(nat.page, 4096);
    tcc_delete(o.tcc);
}
