// The translators against Unicorn for what 64-bit mode cannot run: stack
// frames, far returns, far-pointer loads, aam/aad, and driver code whose
// stack and index registers wrap in 16 bits. Game code runs in flat 32-bit
// protected mode (a three-entry GDT), driver code in real mode.
#include "tests/oracle.h"

#if KLB_HAVE_UNICORN
#include <sys/mman.h>
#include <unicorn/unicorn.h>

namespace {

// Bit positions of the x86 EFLAGS register. MODELLED is the set run_kind draws its random flags
// from and compares after each form; bits outside it are not compared.
const uint32_t CF = 1, PF = 4, AF = 0x10, ZF = 0x40, SF = 0x80, IF = 0x200, DF = 0x400, OF = 0x800;
const uint32_t MODELLED = CF | PF | AF | ZF | SF | IF | DF | OF;
// CODE has to be a multiple of 16, since real mode reaches it as CS = CODE >> 4 = 0x1000 with
// offset 0. Both addresses lie below lo in either mode, so the compared data does not overlap
// them.
const uint32_t CODE = 0x10000, GDT = 0x1000;
const uint32_t MEM_SIZE = 0x200000;

enum Setup {
    S_NONE,
    S_FAR,      // a far pointer at [EBX]/[BX] whose selector is valid
    S_FRAME,    // a far return frame (offset, CS, flags) at the stack top
    S_FLAGS,    // a flags image at the stack top
    S_STACK,    // a stack pointer inside the test memory at the stack top
};

struct Form {
    // The text is not only assembled: run_kind searches it for " ax", "lss", "o16", "o32" and
    // "iretd" to decide operand widths and set-up, so another spelling of a form can change what
    // is prepared for it.
    const char *source;
    Setup setup;
    int transfer;   // leaves the function: compared by the return address
    // Flags the form leaves undefined on the CPU. They are left out of the flag compare and copied
    // from Unicorn's pushed image before memory is compared.
    uint32_t undefined;
};

// A near ret needs S_FRAME here because a random 32-bit return address could fall outside the 2 MB
// mapped in Unicorn. It pops the first slot only; the CS and flags slots above it are then plain
// data.
const Form GAME[] = {
    {"push eax", S_NONE, 0, 0},
    {"push esp", S_NONE, 0, 0},
    {"push dword [ebx]", S_NONE, 0, 0},
    {"push 0x12345678", S_NONE, 0, 0},
    {"push word 0x1234", S_NONE, 0, 0},
    {"push ax", S_NONE, 0, 0},
    {"pop eax", S_NONE, 0, 0},
    {"pop esp", S_STACK, 0, 0},
    {"pop dword [esp+4]", S_NONE, 0, 0},
    {"pop word [ebx]", S_NONE, 0, 0},
    {"pushad", S_NONE, 0, 0},
    {"popad", S_NONE, 0, 0},
    {"pushaw", S_NONE, 0, 0},
    {"popaw", S_NONE, 0, 0},
    {"pushfd", S_NONE, 0, 0},
    {"popfd", S_FLAGS, 0, 0},
    {"o16 pushf", S_NONE, 0, 0},
    {"o16 popf", S_FLAGS, 0, 0},
    {"enter 16, 0", S_NONE, 0, 0},
    {"enter 16, 1", S_NONE, 0, 0},
    {"enter 0x20, 3", S_NONE, 0, 0},
    {"enter 8, 31", S_NONE, 0, 0},
    {"leave", S_NONE, 0, 0},
    {"o16 leave", S_NONE, 0, 0},
    {"les eax, [ebx]", S_FAR, 0, 0},
    {"lds esi, [ebx]", S_FAR, 0, 0},
    {"lss esp, [ebx]", S_FAR, 0, 0},
    {"lfs ax, [ebx]", S_FAR, 0, 0},
    {"lgs ebx, [ebx]", S_FAR, 0, 0},
    {"aam", S_NONE, 0, CF | OF | AF},
    {"aam 7", S_NONE, 0, CF | OF | AF},
    {"aad", S_NONE, 0, CF | OF | AF},
    {"aad 3", S_NONE, 0, CF | OF | AF},
    {"xlatb", S_NONE, 0, 0},
    {"ret", S_FRAME, 1, 0},
    {"ret 8", S_FRAME, 1, 0},
    {"retf", S_FRAME, 1, 0},
    {"retf 8", S_FRAME, 1, 0},
    {"iretd", S_FRAME, 1, 0},
};

// Near returns go without a frame here: whatever 16-bit offset they pop, CS 0x1000 puts it between
// 0x10000 and 0x1FFFF, which is mapped. Segment pops need no prepared selector, as real mode has
// no descriptors to look up.
const Form DRIVER[] = {
    {"push ax", S_NONE, 0, 0},
    {"push sp", S_NONE, 0, 0},
    {"push word [bx]", S_NONE, 0, 0},
    {"push 0x1234", S_NONE, 0, 0},
    {"push es", S_NONE, 0, 0},
    {"push ss", S_NONE, 0, 0},
    {"push eax", S_NONE, 0, 0},
    {"push dword [bx+si]", S_NONE, 0, 0},
    {"pop ax", S_NONE, 0, 0},
    {"pop word [bx+si]", S_NONE, 0, 0},
    {"pop es", S_NONE, 0, 0},
    {"pop ds", S_NONE, 0, 0},
    {"pop eax", S_NONE, 0, 0},
    {"pusha", S_NONE, 0, 0},
    {"popa", S_NONE, 0, 0},
    {"pushad", S_NONE, 0, 0},
    {"popad", S_NONE, 0, 0},
    {"pushf", S_NONE, 0, 0},
    {"popf", S_FLAGS, 0, 0},
    {"o32 pushf", S_NONE, 0, 0},
    {"o32 popf", S_FLAGS, 0, 0},
    {"enter 8, 0", S_NONE, 0, 0},
    {"leave", S_NONE, 0, 0},
    {"o32 leave", S_NONE, 0, 0},
    {"les di, [bp+4]", S_NONE, 0, 0},
    {"lds si, [bx]", S_NONE, 0, 0},
    {"lss sp, [bx+si]", S_NONE, 0, 0},
    {"les eax, [bx]", S_NONE, 0, 0},
    {"aam", S_NONE, 0, CF | OF | AF},
    {"aad 5", S_NONE, 0, CF | OF | AF},
    {"xlatb", S_NONE, 0, 0},
    {"mov ax, [bx+si+0x7000]", S_NONE, 0, 0},
    {"mov [bp+di-2], eax", S_NONE, 0, 0},
    {"lea ax, [bx+si+0x8000]", S_NONE, 0, 0},
    {"add word [bp+si+0x10], 0x1234", S_NONE, 0, 0},
    {"movsb", S_NONE, 0, 0},
    {"rep movsw", S_NONE, 0, 0},
    {"stosb", S_NONE, 0, 0},
    {"rep stosw", S_NONE, 0, 0},
    {"lodsb", S_NONE, 0, 0},
    {"cmpsb", S_NONE, 0, 0},
    {"repe cmpsb", S_NONE, 0, 0},
    {"scasw", S_NONE, 0, 0},
    {"repne scasb", S_NONE, 0, 0},
    {"ret", S_NONE, 1, 0},
    {"ret 6", S_NONE, 1, 0},
    {"retf", S_FRAME, 1, 0},
    {"retf 4", S_FRAME, 1, 0},
    {"iret", S_FRAME, 1, 0},
    {"iretd", S_FRAME, 1, 0},
};

const int UC_GPR[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                       UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
// Encoding order, as in UC_GPR: 1 is CS, 2 is SS and 3 is DS, which the address sums on seg[2] and
// seg[3] below rely on.
const int UC_SEG[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};

int uc_faulted;
// Stops the emulation at an interrupt or exception instead of letting it go on into a handler. The
// interrupt number is dropped, so run_kind reports whatever raised it as a divide error.
void on_interrupt(uc_engine *uc, uint32_t, void *) {
    uc_faulted = 1;
    uc_emu_stop(uc);
}

uint8_t *map_buffer() {
    void *p = mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (uint8_t *)p;
}

void put16(uint8_t *a, uint8_t *b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 2; i++) a[at + i] = b[at + i] = (uint8_t)(v >> (8 * i));
}
void put32(uint8_t *a, uint8_t *b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) a[at + i] = b[at + i] = (uint8_t)(v >> (8 * i));
}

// Indexes below n give table entries, later ones random numbers. Only the random branch advances
// the generator.
uint32_t pick(uint64_t *rng, const uint32_t *table, size_t n, int i) {
    return (size_t)i < n ? table[i] : oracle_rand(rng);
}

// One code kind: the forms, the CPU mode and how registers are chosen.
void run_kind(const Form *forms, size_t count, int bits) {
    std::vector<std::string> sources;
    for (size_t k = 0; k < count; k++) sources.push_back(forms[k].source);
    uint8_t *tm = map_buffer(), *um = map_buffer();
    ASSERT_TRUE(tm && um);
    OracleForms o;
    oracle_build(&o, sources, bits, (uintptr_t)tm);
    // forms, o.fn, o.code and o.text are all read with the same k, so a form missing from the
    // build would pair the rest with the wrong neighbours.
    ASSERT_EQ(o.fn.size(), count);

    uc_engine *uc;
    ASSERT_EQ(uc_open(UC_ARCH_X86, bits == 32 ? UC_MODE_32 : UC_MODE_16, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map_ptr(uc, 0, MEM_SIZE, UC_PROT_ALL, um), UC_ERR_OK);
    uc_hook hook;
    // To Unicorn a range whose begin (1) is above its end (0) means every address.
    uc_hook_add(uc, &hook, UC_HOOK_INTR, (void *)on_interrupt, nullptr, 1, 0);
    memcpy(um + CODE, o.bytes.data(), o.bytes.size());
    // The seed is fixed for each mode, so a failing case comes back on the next run. Adding a form
    // or another oracle_rand call shifts the numbers of everything after it.
    uint64_t rng = 0xC0FFEE + (uint64_t)bits;
    // The data of each kind lives in [lo, hi); code and GDT lie below.
    const uint32_t lo = bits == 32 ? 0x100000 : 0x20000, hi = bits == 32 ? 0x110000 : 0x50000;
    for (uint32_t a = lo; a < hi; a++) tm[a] = um[a] = (uint8_t)oracle_rand(&rng);
    uint16_t seg[6];
    if (bits == 32) {
        // null, flat code, flat data
        const uint64_t gdt[3] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull};
        memcpy(um + GDT, gdt, sizeof gdt);
        // The limit is the offset of the last valid byte, 3 * 8 - 1 = 23. The table is loaded
        // before the segment registers, whose selectors are looked up in it.
        uc_x86_mmr gdtr = {0, GDT, sizeof gdt - 1, 0};
        ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), UC_ERR_OK);
        const uint16_t s32[6] = {0x10, 0x08, 0x10, 0x10, 0x10, 0x10};
        memcpy(seg, s32, sizeof seg);
    } else {
        const uint16_t s16[6] = {0x3000, CODE >> 4, 0x2800, 0x2000, 0x2000, 0x2000};
        memcpy(seg, s16, sizeof seg);
    }
    // SP 0 makes a push wrap to the top of the segment; a push at 1 or a pop at 0xFFFF puts one
    // byte of a word on each side of the wrap.
    static const uint32_t SP16[] = {0, 2, 4, 0xFFFE, 0xFFFC, 0x8000, 0x7FFF, 0xFFFF, 1};
    static const uint32_t IDX16[] = {0, 1, 0x7F, 0x80, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE, 0xFFF0};
    int failures = 0;
    for (size_t k = 0; k < count && failures < 20; k++) {
        const Form &f = forms[k];
        for (int i = 0; i < 120 && failures < 20; i++) {
            uint32_t r[8];
            // The j * 3 gives the registers different edges in one case: with i = 0, EAX takes
            // entry 0, ECX entry 3 and EDX entry 6, while EBX's index 9 is past the table and
            // gives a random number. Pointer registers are overwritten below.
            for (int j = 0; j < 8; j++) r[j] = pick(&rng, ORACLE_EDGES, 9, (i + j * 3) % 16);
            if (bits == 32) {
                r[3] = 0x104000 + oracle_rand(&rng) % 256;          // EBX
                r[4] = 0x108000 + (oracle_rand(&rng) % 64) * (i % 2 ? 4 : 1);  // ESP
                r[5] = 0x10A000 + oracle_rand(&rng) % 256;          // EBP
                r[6] = 0x106000 + oracle_rand(&rng) % 256;          // ESI
                r[7] = 0x107000 + oracle_rand(&rng) % 256;          // EDI
                if (i % 3 == 0) r[0] &= 0xFF;                        // a small AL for xlatb
            } else {
                // Random upper halves catch any use of the 32-bit registers.
                r[4] = (oracle_rand(&rng) & 0xFFFF0000u) | pick(&rng, SP16, 9, i) % 0x10000;
                // BX, SI and DI step through the table at different speeds, so their sums vary.
                // With i = 7, BX is 0xFFFE and SI is 0x7F; [bx+si] must then wrap from 0x1007D to
                // 0x7D.
                r[3] = (oracle_rand(&rng) & 0xFFFF0000u) | (pick(&rng, IDX16, 9, i % 11) & 0xFFFF);
                r[6] = (oracle_rand(&rng) & 0xFFFF0000u) | (pick(&rng, IDX16, 9, (i / 3) % 11) & 0xFFFF);
                r[7] = (oracle_rand(&rng) & 0xFFFF0000u) | (pick(&rng, IDX16, 9, (i / 2) % 11) & 0xFFFF);
                r[5] = (oracle_rand(&rng) & 0xFFFF0000u) | (oracle_rand(&rng) & 0xFFFF);
                r[1] = (r[1] & 0xFFFF0000u) | oracle_rand(&rng) % 6;  // CX counts
            }
            // Unicorn reads the later slots of a far frame past SS:FFFF instead of
            // wrapping to SS:0; those frames stay clear of the wrap.
            if (bits == 16 && f.setup == S_FRAME && strncmp(f.source, "ret ", 4) && strcmp(f.source, "ret") &&
                (r[4] & 0xFFFF) > 0xFFF0)
                r[4] -= 0x20;
            // Bit 1 of EFLAGS reads as 1 on x86, and IF starts out set. DF is random, so the
            // string forms run in both directions.
            uint32_t flags = (oracle_rand(&rng) & (MODELLED & ~IF)) | IF | 2;
            uint32_t sp_lin = bits == 32 ? r[4] : ((uint32_t)seg[2] << 4) + (r[4] & 0xFFFF);
            uint32_t flag_image = (oracle_rand(&rng) & MODELLED) | 2;
            if (f.setup == S_FAR && bits == 32) {
                // The selector follows the offset, 2 bytes in for a 16-bit register and 4
                // otherwise; 0x10 is the flat data descriptor. Only lss gets a chosen offset,
                // because the pushf after it writes at the new ESP.
                int n = strstr(f.source, " ax") ? 2 : 4;
                put16(tm, um, r[3] + n, 0x10);
                if (!strncmp(f.source, "lss", 3)) put32(tm, um, r[3], 0x109000 + (oracle_rand(&rng) % 64) * 4);
            }
            if (f.setup == S_STACK) put32(tm, um, sp_lin, 0x109000 + (oracle_rand(&rng) % 64) * 4);
            // A loaded stack segment stays inside the test memory.
            if (bits == 16 && !strncmp(f.source, "lss", 3)) {
                uint32_t at = ((uint32_t)seg[3] << 4) + ((r[3] + r[6]) & 0xFFFF);
                // The segment is at most 0x37FF, so the highest address it reaches is 0x37FF0 +
                // 0xFFFF = 0x47FEF, below hi = 0x50000, whatever SP is loaded with it.
                put16(tm, um, at + 2, 0x2800 + oracle_rand(&rng) % 0x1000);
            }
            if (f.setup == S_FLAGS) {
                // As many bytes are written as the form pops. A four-byte image also clears the
                // upper half, so a 32-bit popf does not load random upper flags.
                if (bits == 32 && !strstr(f.source, "o16")) put32(tm, um, sp_lin, flag_image);
                else if (bits == 16 && strstr(f.source, "o32")) put32(tm, um, sp_lin, flag_image);
                else put16(tm, um, sp_lin, flag_image);
            }
            if (f.setup == S_FRAME) {
                int wide = bits == 32 ? 1 : !strcmp(f.source, "iretd");
                uint32_t step = wide ? 4 : 2;
                uint32_t at = sp_lin;
                // Writes one frame slot and moves up. In real mode the offset is first cut to 16
                // bits within SS. With SP at most 0xFFF0 for the far forms, iretd's three dwords
                // end at 0xFFFC.
                auto slot = [&](uint32_t v) {
                    if (bits == 16) at = ((uint32_t)seg[2] << 4) + ((at - ((uint32_t)seg[2] << 4)) & 0xFFFF);
                    if (wide) put32(tm, um, at, v);
                    else put16(tm, um, at, v);
                    at += step;
                };
                // Unicorn fetches at the return address, so it lies in mapped memory.
                slot(bits == 32 ? 0x20000 + oracle_rand(&rng) % 0x10000 : oracle_rand(&rng) & 0xFFFF);
                // The selector is the one already in CS, so the return keeps its privilege level,
                // and a protected-mode iretd pops these three slots without an SS:ESP pair.
                slot(bits == 32 ? 0x08 : CODE >> 4);
                slot(flag_image);
            }
            // Unicorn: registers, segments, flags; the form and, unless it
            // leaves, the pushf after it.
            for (int j = 0; j < 8; j++) {
                uint64_t v = r[j];
                uc_reg_write(uc, UC_GPR[j], &v);
            }
            for (int j = 0; j < 6; j++) {
                uint64_t v = seg[j];
                ASSERT_EQ(uc_reg_write(uc, UC_SEG[j], &v), UC_ERR_OK) << j;
            }
            uint64_t fl = flags;
            uc_reg_write(uc, UC_X86_REG_EFLAGS, &fl);
            uint64_t ip = bits == 32 ? CODE + k * ORACLE_STEP : k * ORACLE_STEP;
            uc_faulted = 0;
            // A repeated string instruction counts one step per element, so
            // the run ends at the ret after the pushf instead.
            uint64_t start = bits == 32 ? ip : CODE + ip, until = start + o.code[k].size() + 1;
            // A transfer runs by count: one instruction, after which the instruction pointer is
            // the address it returned to. The other forms run without a count up to the ret, past
            // the form and its one-byte pushf.
            uc_err e = uc_emu_start(uc, start, f.transfer ? 0 : until, 0, f.transfer ? 1 : 0);
            ASSERT_EQ(e, UC_ERR_OK) << o.text[k] << ": " << uc_strerror(e);
            uint64_t ur[8] = {}, useg[6] = {}, ufl = 0, uip = 0;  // narrow registers fill only their width
            for (int j = 0; j < 8; j++) uc_reg_read(uc, UC_GPR[j], &ur[j]);
            for (int j = 0; j < 6; j++) uc_reg_read(uc, UC_SEG[j], &useg[j]);
            uc_reg_read(uc, UC_X86_REG_EFLAGS, &ufl);
            uc_reg_read(uc, bits == 32 ? UC_X86_REG_EIP : UC_X86_REG_IP, &uip);

            // The translation: the same state; its closing ret pops what its
            // pushf pushed, so the stack pointer meets Unicorn's plus the push.
            memset(&oracle_cpu, 0, sizeof oracle_cpu);
            memcpy(oracle_cpu.reg, r, sizeof r);
            oracle_set_flags(&oracle_cpu, flags);
            // IF is held apart from the other flags, in iflag, and joined to them again at bit 9
            // for the compare.
            oracle_cpu.iflag = (flags >> 9) & 1;
            for (int j = 0; j < 6; j++) {
                oracle_cpu.sreg[j] = seg[j];
                oracle_cpu.sbase[j] = bits == 32 ? 0 : (uint32_t)seg[j] << 4;
            }
            bool ok = oracle_run(o.fn[k]);
            std::string what = o.text[k] + " case " + std::to_string(i);
            if (!ok || uc_faulted) {
                // ok means no fault, so it equals the Unicorn flag just when one side faulted and
                // the other did not. When both faulted, the case passes without comparing state.
                if (ok == !!uc_faulted) {
                    ADD_FAILURE() << what << ": divide error " << !ok << " translated, " << uc_faulted << " in Unicorn";
                    failures++;
                }
                memcpy(tm + lo, um + lo, hi - lo);
                continue;
            }
            std::string diff;
            char b[160];
            for (int j = 0; j < 8; j++) {
                uint32_t want = (uint32_t)ur[j];
                // With ESP at 0x108000, pushf leaves Unicorn at 0x107FFC and the translation ends
                // at 0x108000, hence plus 4. In real mode only the low half is added to: 0xFFFE
                // plus 2 gives 0, with the upper half unchanged.
                if (j == 4 && !f.transfer) {
                    uint32_t push = bits == 32 ? 4 : 2;
                    want = bits == 32 ? want + push : (want & 0xFFFF0000u) | ((want + push) & 0xFFFF);
                }
                if (oracle_cpu.reg[j] != want) {
                    snprintf(b, sizeof b, "reg%d %x want %x (was %x); ", j, oracle_cpu.reg[j], want, r[j]);
                    diff += b;
                }
            }
            for (int j = 0; j < 6; j++) {
                if (j == 1) continue;  // CS: the translations do not model far transfers' code segment
                if (oracle_cpu.sreg[j] != (uint16_t)useg[j]) {
                    snprintf(b, sizeof b, "sreg%d %x want %x; ", j, oracle_cpu.sreg[j], (unsigned)useg[j]);
                    diff += b;
                }
            }
            uint32_t mask = MODELLED & ~f.undefined;
            uint32_t got = oracle_flags(oracle_cpu) | oracle_cpu.iflag << 9;
            if ((got ^ (uint32_t)ufl) & mask) {
                snprintf(b, sizeof b, "flags %x want %x (mask %x); ", got & mask, (uint32_t)ufl & mask, mask);
                diff += b;
            }
            if (f.transfer && oracle_cpu.last_ret != (uint32_t)uip) {
                snprintf(b, sizeof b, "return to %x want %x; ", oracle_cpu.last_ret, (uint32_t)uip);
                diff += b;
            }
            if (f.undefined && !f.transfer) {
                // The pushed image of the undefined flags is Unicorn's.
                uint32_t at = bits == 32 ? (uint32_t)ur[4] : ((uint32_t)useg[2] << 4) + ((uint32_t)ur[4] & 0xFFFF);
                for (int j = 0; j < 2; j++) {
                    // The mask is taken a byte at a time: CF | OF | AF is 0x811, so 0x11 for the
                    // low byte and 0x08 for the high one. This has to come before the memcmp,
                    // which would otherwise report those bits.
                    uint8_t m = (uint8_t)(f.undefined >> (8 * j));
                    tm[at + j] = (uint8_t)((tm[at + j] & ~m) | (um[at + j] & m));
                }
            }
            if (memcmp(tm + lo, um + lo, hi - lo)) {
                for (uint32_t a = lo; a < hi; a++)
                    if (tm[a] != um[a]) {
                        snprintf(b, sizeof b, "[%x] %02x want %02x; ", a, tm[a], um[a]);
                        diff += b;
                        break;
                    }
                // Both memories must be equal when the next case starts, or one wrong store would
                // be reported again in the cases after it.
                memcpy(tm + lo, um + lo, hi - lo);
            }
            if (!diff.empty()) {
                ADD_FAILURE() << what << ": " << diff;
                failures++;
            }
        }
    }
    // Unicorn works directly in um, so it is closed before um is unmapped.
    uc_close(uc);
    tcc_delete(o.tcc);
    munmap(tm, MEM_SIZE);
    munmap(um, MEM_SIZE);
}

}  // namespace

TEST(UnicornOracle, GameCodeFramesAndFarPointers) { run_kind(GAME, sizeof GAME / sizeof GAME[0], 32); }

TEST(UnicornOracle, DriverCodeWrapsInSixteenBits) { run_kind(DRIVER, sizeof DRIVER / sizeof DRIVER[0], 16); }

#else
TEST(UnicornOracle, NeedsUnicorn) { GTEST_SKIP() << "built without libunicorn"; }
#endif
