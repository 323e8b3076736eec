/*
 * Calls the DPMI host through dpmi_int31() with the guest registers set by hand, then checks
 * registers, descriptors and guest memory. A table covers single calls on a fresh host, and the
 * tests after it cover sequences whose later results depend on earlier calls. The host's state is
 * global, so fresh_host() runs before each fixture test and again before each table row. The
 * descriptor encoding is also compared with what the Linux kernel stores for the same segment.
 */
#include <asm/ldt.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "runtime/dpmimem.h"
#include "runtime/hle.h"
#include "tests/guestfix.h"

// Held in 64 bits so that it differs from every 32-bit register value, FFFFFFFFh included.
static const int64_t ANY = -1;

// One INT 31h call on a fresh host.
struct Row {
    const char *what;
    uint16_t ax;
    uint32_t ebx, ecx, edx;
    uint32_t cf;
    // Expected results, or ANY where the row makes no claim. The 16-bit columns are compared with
    // AX to DX, and edx_out with the whole of EDX for functions that return a 32-bit offset.
    int64_t ax_out, bx_out, cx_out, dx_out, edx_out;
};

// A selector is the descriptor index times 8. The first free one is 48h, index 9, and the table
// ends at index 1023, so 1015 descriptors still fit (9 + 1015 = 1024) and 1016 do not. Selector
// 2000h is index 1024, the first past the end. Rows that expect 48h rely on nothing having been
// allocated before them.
static const Row ROWS[] = {
    {"allocate one descriptor", 0x0000, 0, 1, 0, 0, 0x48, ANY, ANY, ANY, ANY},
    {"allocate the whole free range", 0x0000, 0, 1015, 0, 0, 0x48, ANY, ANY, ANY, ANY},
    {"allocate none", 0x0000, 0, 0, 0, 1, 0x8021, ANY, ANY, ANY, ANY},
    {"allocate too many", 0x0000, 0, 1016, 0, 1, 0x8011, ANY, ANY, ANY, ANY},
    {"free the BIOS data selector", 0x0001, 0x40, 0, 0, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"free the flat code selector", 0x0001, 0x08, 0, 0, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"free a selector never allocated", 0x0001, 0x48, 0, 0, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"free a selector past the table", 0x0001, 0x2000, 0, 0, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"segment to descriptor", 0x0002, 0xB800, 0, 0, 0, 0x48, ANY, ANY, ANY, ANY},
    {"selector increment", 0x0003, 0, 0, 0, 0, 8, ANY, ANY, ANY, ANY},
    {"base of the PSP", 0x0006, 0x18, 0, 0, 0, ANY, ANY, 0x0001, 0x0000, ANY},
    {"base of a free selector", 0x0006, 0x48, 0x1234, 0x1234, 0, ANY, ANY, 0, 0, ANY},
    {"base past the table", 0x0006, 0x2000, 0x1234, 0x1234, 0, ANY, ANY, 0, 0, ANY},
    {"alias of a free selector", 0x000A, 0x50, 0, 0, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"alias of the PSP", 0x000A, 0x18, 0, 0, 0, 0x48, ANY, ANY, ANY, ANY},
    {"real-mode vector at start", 0x0200, 0x21, 0x1234, 0x1234, 0, ANY, ANY, 0, 0, ANY},
    {"exception handler", 0x0202, 0x0E, 0, 0, 0, ANY, ANY, 0x08, ANY, 0xFFFF00E0},
    {"protected-mode vector at start", 0x0204, 0x08, 0, 0, 0, ANY, ANY, 0x08, ANY, 0xFFFF0080},
    {"real-mode procedure call", 0x0301, 0, 0, 0, 1, 0x8001, ANY, ANY, ANY, ANY},
    {"real-mode interrupt procedure call", 0x0302, 0, 0, 0, 1, 0x8001, ANY, ANY, ANY, ANY},
    {"real-mode callback", 0x0303, 0, 0, 0, 1, 0x8015, ANY, ANY, ANY, ANY},
    {"version", 0x0400, 0, 0, 0, 0, 0x005A, 5, 0x0004, 0x0870, ANY},
    {"page size", 0x0604, 0xFFFF, 0, 0, 0, ANY, 0, 0x1000, ANY, ANY},
    {"map the linear frame buffer", 0x0800, 0xE000, 0, 0, 0, ANY, 0xE000, 0, ANY, ANY},
    {"map below 110000h", 0x0800, 0x0010, 0xFFFF, 0, 0, ANY, 0x0010, 0xFFFF, ANY, ANY},
    {"map elsewhere", 0x0800, 0xD000, 0, 0, 1, 0x8021, ANY, ANY, ANY, ANY},
    {"map just above 110000h", 0x0800, 0x0011, 0, 0, 1, 0x8021, ANY, ANY, ANY, ANY},
    {"get and disable interrupts", 0x0900, 0, 0, 0, 0, 0x0901, ANY, ANY, ANY, ANY},
    {"get and enable interrupts", 0x0901, 0, 0, 0, 0, 0x0900, ANY, ANY, ANY, ANY},
    {"get interrupt state", 0x0902, 0, 0, 0, 0, 0x0901, ANY, ANY, ANY, ANY},
    {"vendor entry", 0x0A00, 0, 0, 0, 1, 0x8001, ANY, ANY, ANY, ANY},
    {"coprocessor status", 0x0E00, 0, 0, 0, 0, 0x0045, ANY, ANY, ANY, ANY},
    {"unknown function", 0x1234, 0, 0, 0, 1, 0x8001, ANY, ANY, ANY, ANY},
    {"DOS memory", 0x0100, 0x10, 0, 0, 0, 0x2000, ANY, ANY, 0x48, ANY},
    {"DOS memory too large", 0x0100, 0xA000, 0, 0, 1, 0x0008, 0x8000, ANY, ANY, ANY},
    {"free DOS memory without a block", 0x0101, 0, 0, 0x1234, 0, ANY, ANY, ANY, ANY, ANY},
    {"resize DOS memory without a block", 0x0102, 0x10, 0, 0x48, 1, 0x8022, ANY, ANY, ANY, ANY},
    {"extended memory too large", 0x0501, 0x3F00, 0x0001, 0, 1, 0x8013, ANY, ANY, ANY, ANY},
    {"resize an unknown handle", 0x0503, 0, 0x1000, 0, 1, 0x8023, ANY, ANY, ANY, ANY},
};

// Clears the DOS block table, the count of extended blocks and the heap top along with the
// descriptors, since a block left by one test would shift the addresses and selectors the next one
// expects.
static void fresh_host(void) {
    dpmi_init();
    memset(dosblk, 0, sizeof dosblk);
    nmemblk = 0;
    heap_top = XMEM_LO;
    cpu_fresh();
}

// ESI and EDI are left alone, so a test that passes a buffer sets EDI before calling this.
static void int31(uint16_t ax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
    EAX = 0x09090000u | ax;  // upper halves must survive 16-bit results
    EBX = ebx;
    ECX = ecx;
    EDX = edx;
    // Carry starts set, so a successful call has to clear it.
    cpu.cf = 1;
    dpmi_int31();
}

class Dpmi : public testing::Test {
protected:
    static void SetUpTestSuite() { guest_test_init(); }
    void SetUp() override { fresh_host(); }
};

TEST_F(Dpmi, FunctionRows) {
    for (const Row &r : ROWS) {
        SCOPED_TRACE(r.what);
        fresh_host();
        // Functions 0900h to 0902h return the previous interrupt state in AL. Starting 0901h with
        // interrupts off makes its expected AX 0900h, and the other rows start with them on.
        cpu.iflag = r.ax == 0x0901 ? 0 : 1;
        int31(r.ax, r.ebx, r.ecx, r.edx);
        EXPECT_EQ(cpu.cf, r.cf);
        if (r.ax_out != ANY) {
            EXPECT_EQ(AX, (uint16_t)r.ax_out);
        }
        if (r.bx_out != ANY) {
            EXPECT_EQ(BX, (uint16_t)r.bx_out);
        }
        if (r.cx_out != ANY) {
            EXPECT_EQ(CX, (uint16_t)r.cx_out);
        }
        if (r.dx_out != ANY) {
            EXPECT_EQ(DX, (uint16_t)r.dx_out);
        }
        if (r.edx_out != ANY) {
            EXPECT_EQ(EDX, (uint32_t)r.edx_out);
        }
        EXPECT_EQ(EAX >> 16, 0x0909u);
    }
}

// Each call sees the state the one before it left: 0900h switches interrupts off, 0901h reports
// that 0 and switches them on, and 0902h reports the 1 without changing it.
TEST_F(Dpmi, InterruptStateFunctions) {
    int31(0x0900);
    EXPECT_EQ(cpu.iflag, 0u);
    int31(0x0901);
    EXPECT_EQ(AL, 0u);
    EXPECT_EQ(cpu.iflag, 1u);
    int31(0x0902);
    EXPECT_EQ(AL, 1u);
    EXPECT_EQ(cpu.iflag, 1u);
}

// A request for several descriptors needs neighbouring free entries. After 48h, 50h and the run
// 58h to 68h are taken and 50h is freed, a pair has to start at 70h, while the next single request
// falls back into the hole at 50h.
TEST_F(Dpmi, DescriptorsAreHandedOutFromTheLowestFreeRun) {
    int31(0x0000, 0, 1);
    EXPECT_EQ(AX, 0x48);
    int31(0x0000, 0, 1);
    EXPECT_EQ(AX, 0x50);
    int31(0x0000, 0, 3);
    EXPECT_EQ(AX, 0x58);
    int31(0x0001, 0x50);
    EXPECT_EQ(cpu.cf, 0u);
    int31(0x0000, 0, 2);  // the hole at 50h is too small for two
    EXPECT_EQ(AX, 0x70);
    int31(0x0000, 0, 1);
    EXPECT_EQ(AX, 0x50);
    int31(0x0001, 0x40);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(sel_base(0x40), 0x400u) << "the BIOS data selector was freed";
    int31(0x0001, 0x48);
    int31(0x0001, 0x48);  // twice: the second finds no allocated selector
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(AX, 0x8022);
}

// Asking twice for the same real-mode segment gives the same selector, so repeated calls do not
// use up the table. The base is the segment times 16.
TEST_F(Dpmi, SegmentToDescriptorIsShared) {
    int31(0x0002, 0xB800);
    uint16_t sel = AX;
    int31(0x0002, 0xB800);
    EXPECT_EQ(AX, sel);
    EXPECT_EQ(sel_base(sel), 0xB8000u);
    int31(0x0002, 0xA000);
    EXPECT_NE(AX, sel);
}

TEST_F(Dpmi, ChangedDescriptorsReachLoadedSegmentsAtOnce) {
    int31(0x0000, 0, 1);
    uint16_t sel = AX;
    rt_load_seg(SEG_DS, sel);
    rt_load_seg(SEG_FS, sel);
    // CX:DX holds the base, 0012h:3400h for 123400h. cpu.sbase caches the base of each loaded
    // segment, so the call has to refresh every register that holds this selector, here DS and FS,
    // and leave ES alone.
    int31(0x0007, sel, 0x0012, 0x3400);  // set base
    EXPECT_EQ(cpu.sbase[SEG_DS], 0x123400u);
    EXPECT_EQ(cpu.sbase[SEG_FS], 0x123400u);
    EXPECT_EQ(cpu.sbase[SEG_ES], 0u);
    // Set descriptor: the same must hold when the whole descriptor is written.
    const uint8_t raw[8] = {0xFF, 0xFF, 0x00, 0x00, 0x56, 0x93, 0xCF, 0x00};
    // The bytes describe base 560000h and a 20-bit limit of FFFFFh counted in pages, which decodes
    // to FFFFFFFFh. They go to 8000h because the call reads them at ES:EDI and ES has base 0.
    for (int i = 0; i < 8; i++) WB(0x8000 + i, raw[i]);
    EDI = 0x8000;
    int31(0x000C, sel);
    EXPECT_EQ(cpu.cf, 0u);
    EXPECT_EQ(cpu.sbase[SEG_DS], 0x560000u);
    EXPECT_EQ(cpu.sbase[SEG_FS], 0x560000u);
    EXPECT_EQ(ldt[sel >> 3].limit, 0xFFFFFFFFu);
}

TEST_F(Dpmi, SegmentLoads) {
    rt_load_seg(SEG_ES, 0x1234);  // free descriptor: warned, base 0
    EXPECT_EQ(cpu.sreg[SEG_ES], 0x1234);
    EXPECT_EQ(cpu.sbase[SEG_ES], 0u);
    rt_load_seg(SEG_GS, 0x18);
    EXPECT_EQ(cpu.sbase[SEG_GS], 0x10000u);
    // Selector 3 is the null selector with privilege bits set, so it loads with base 0. The 4000h
    // below is index 2048, past the table, and gives base 0 as well.
    rt_load_seg(SEG_GS, 0x3);
    EXPECT_EQ(cpu.sbase[SEG_GS], 0u);
    rt_load_seg(SEG_FS, 0x4000);
    EXPECT_EQ(cpu.sbase[SEG_FS], 0u);
}

TEST_F(Dpmi, ProtectedModeVectorsHookAndUnhook) {
    int31(0x0205, 0x08, 0x08, 0x12345);
    EXPECT_TRUE(pm_vector_hooked(8));
    int31(0x0204, 0x08);
    EXPECT_EQ(EDX, 0x12345u);
    // FFFF0080h is the address vector 8 has at the start. Writing it back counts as unhooking, so
    // a program that restores the saved vector leaves no hook behind.
    int31(0x0205, 0x08, 0x08, 0xFFFF0080);
    EXPECT_FALSE(pm_vector_hooked(8));
    int31(0x0201, 0x66, 0xC900, 0x0010);
    // A real-mode vector is kept as the segment in the high half and the offset in the low half.
    EXPECT_EQ(rm_vector_get(0x66), 0xC9000010u);
    int31(0x0200, 0x66);
    EXPECT_EQ(CX, 0xC900);
    EXPECT_EQ(DX, 0x0010);
}

static HleRegs seen;
static int seen_vector;
// Stands in for the INT 21h service. It records the registers it was given in the two statics
// above, then changes several of them so that the test can see which ones reach the caller's
// structure.
static void dos_service(HleRegs *r) {
    seen = *r;
    seen_vector = 0x21;
    r->eax = 0x0005;  // access denied
    r->ebx = 0xB0B0B0B0;
    r->es = 0x1111;
    r->fs = 0x2222;
    r->cf = 1;
    r->zf = 0;
}

// Function 0300h loads the registers from the 32h-byte structure at ES:EDI, runs the service for
// the interrupt in BL and stores the results back. Each field gets a different value, so a wrong
// offset shows up as the wrong number.
TEST_F(Dpmi, SimulatedRealModeInterruptRunsTheServiceOnTheStructure) {
    const uint32_t s = 0x9000;
    memset((void *)(uintptr_t)(GUEST_BASE + s), 0, 0x32);
    WD(s + 0x00, 0x1ED1);
    WD(s + 0x04, 0x1E51);
    WD(s + 0x08, 0x1EB9);
    WD(s + 0x0C, 0x5EC5);  // reserved: untouched
    WD(s + 0x10, 0x1EB3);
    WD(s + 0x14, 0x0042);
    WD(s + 0x18, 0x1EC1);
    WD(s + 0x1C, 0x3D00);
    WW(s + 0x20, 0x0040 | 0x0200);  // ZF and IF in
    WW(s + 0x24, 0x1234);
    WW(s + 0x26, 0x4444);
    HleService dos = hle_swap_service(0x21, dos_service);
    EDI = s;
    int31(0x0300, 0x21);
    // Restored straight after the call, because the service table is shared with the other tests.
    hle_swap_service(0x21, dos);
    EXPECT_EQ(cpu.cf, 0u);
    EXPECT_EQ(seen_vector, 0x21);
    EXPECT_EQ(seen.real_mode, 1);
    EXPECT_EQ(seen.eax, 0x3D00u);
    EXPECT_EQ(seen.edx, 0x42u);
    EXPECT_EQ(seen.ds, 0x1234);
    EXPECT_EQ(seen.fs, 0x4444);
    EXPECT_EQ(seen.zf, 1u);
    // Carry comes from the flags word of the structure, not from the guest's own carry, which
    // int31() has just set.
    EXPECT_EQ(seen.cf, 0u);
    EXPECT_EQ(RD(s + 0x1C), 0x0005u);
    EXPECT_EQ(RD(s + 0x10), 0xB0B0B0B0u);
    EXPECT_EQ(RD(s + 0x0C), 0x5EC5u);
    EXPECT_EQ(RW(s + 0x22), 0x1111);
    EXPECT_EQ(RW(s + 0x26), 0x4444) << "FS is not written back";
    EXPECT_EQ(RW(s + 0x20), 0x0201) << "CF and ZF replaced, IF kept";
}

// The kernel builds x86 descriptors from a user_desc; what it stores must be
// what function 000Bh writes for the same segment, and 000Ch must read it back.
struct DescCase {
    uint32_t base, limit;
    uint16_t access;
};
// The limits lie on both sides of 100000h, where the 20-bit field switches from bytes to pages.
// The last access byte, 92h, is the one with the accessed bit clear.
static const DescCase DESC_CASES[] = {
    {0x12345678, 0xABCDE, 0x93}, {0, 0xFFFFFFFF, 0x9B},    {0xB8000, 0xFFFF, 0x93}, {0x100000, 0xFFFFF, 0x93},
    {0x400, 0x100FFF, 0x93},     {0x10000, 0, 0x93},       {0xFFFFF000, 0x7FF, 0x92},
};

// Runs in a child: the LDT is process state. Exits 0 when every case agrees.
static void compare_with_kernel(void) {
    // The seven cases use entries 9 to 15, so the 16-entry table read back below holds them all.
    int index = 9;
    for (const DescCase &c : DESC_CASES) {
        DescriptorEntry d = {c.base, c.limit, c.access, 1};
        uint8_t ours[8];
        desc_encode(&d, ours);
        // A limit above FFFFFh does not fit in 20 bits and is stored in 4 KiB pages. 100FFFh
        // becomes 100h and reads back as 100FFFh, because the low 12 bits count as ones.
        bool gran = c.limit >= 0x100000;
        struct user_desc u;
        memset(&u, 0, sizeof u);
        u.entry_number = index;
        u.base_addr = c.base;
        u.limit = gran ? c.limit >> 12 : c.limit;
        u.seg_32bit = 1;
        // Bits 2 and 3 of the access byte select the kind of segment: 9Bh gives 2, code, and 93h
        // gives 0, data that grows upwards. Bit 1 means writable or readable, the opposite sense
        // of read_exec_only.
        u.contents = (c.access >> 2) & 3;
        u.read_exec_only = !((c.access >> 1) & 1);
        u.limit_in_pages = gran;
        if (syscall(SYS_modify_ldt, 1, &u, sizeof u) != 0) _exit(3);
        uint8_t table[16 * 8];
        // The call returns the number of bytes copied, which has to reach the end of this entry
        // before it can be compared.
        if (syscall(SYS_modify_ldt, 0, table, sizeof table) < (index + 1) * 8) _exit(4);
        uint8_t *kernel = table + index * 8;
        ours[5] |= 1;  // the kernel always sets the accessed bit
        if (memcmp(ours, kernel, 8) != 0) {
            fprintf(stderr, "base %#x limit %#x: ours", c.base, c.limit);
            for (int i = 0; i < 8; i++) fprintf(stderr, " %02x", ours[i]);
            fprintf(stderr, " kernel");
            for (int i = 0; i < 8; i++) fprintf(stderr, " %02x", kernel[i]);
            fprintf(stderr, "\n");
            _exit(5);
        }
        DescriptorEntry back;
        desc_decode(kernel, &back);
        uint32_t limit = gran ? c.limit | 0xFFF : c.limit;
        // The mask 9Eh leaves out the accessed bit, which the kernel sets, and the two privilege
        // bits, which are stored as ring 3.
        if (back.base != c.base || back.limit != limit || (back.access & 0x9E) != (c.access & 0x9E)) _exit(6);
        index++;
    }
    _exit(0);
}

TEST(Descriptors, EncodingAgreesWithTheKernel) {
    EXPECT_EXIT(compare_with_kernel(), testing::ExitedWithCode(0), "");
}

TEST_F(Dpmi, GetDescriptorWritesTheEncodingAtEsEdi) {
    int31(0x0000, 0, 1);
    uint16_t sel = AX;
    int31(0x0007, sel, 0x1234, 0x5678);
    int31(0x0008, sel, 0x000A, 0xBCDE);
    int31(0x0009, sel, 0x93);
    rt_load_seg(SEG_ES, 0x18);  // base 10000h
    EDI = 0x100;
    int31(0x000B, sel);
    // Limit ABCDEh is split into DE BC and the low half of 4Ah, and base 12345678h into 78 56 34
    // and the final 12. Access 93h becomes F3h with privilege level 3, and the 4 in 4Ah marks a
    // 32-bit segment with a byte limit.
    const uint8_t want[8] = {0xDE, 0xBC, 0x78, 0x56, 0x34, 0xF3, 0x4A, 0x12};
    for (int i = 0; i < 8; i++) EXPECT_EQ(RB(0x10100 + i), want[i]) << i;
}
