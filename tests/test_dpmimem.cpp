/*
 * Tests the two memory pools of the DPMI host: DOS blocks below A0000h, counted in 16-byte
 * paragraphs, and extended blocks, handed out upwards from heap_top in whole pages. Requests go
 * through int31() or straight to the allocator functions, and the results are checked in
 * registers, descriptors and guest memory. Both pools keep their tables in globals, which SetUp()
 * clears. Pages committed by an earlier test are not taken back there, so several tests first move
 * heap_top to an area of their own.
 */
#include <gtest/gtest.h>

#include "runtime/dpmimem.h"
#include "tests/guestfix.h"

class DpmiMem : public testing::Test {
protected:
    static void SetUpTestSuite() { guest_test_init(); }
    void SetUp() override {
        dpmi_init();
        memset(dosblk, 0, sizeof dosblk);
        memset(memblk, 0, sizeof memblk);
        nmemblk = 0;
        heap_top = XMEM_LO;
        cpu_fresh();
    }
};

// Also sets ESI and EDI, because functions 0502h and 0503h take the block's handle in SI:DI and
// 0500h takes its buffer in EDI.
static void int31(uint16_t ax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0, uint32_t esi = 0,
                  uint32_t edi = 0) {
    EAX = ax;
    EBX = ebx;
    ECX = ecx;
    EDX = edx;
    ESI = esi;
    EDI = edi;
    dpmi_int31();
}

TEST_F(DpmiMem, ConventionalBlocksFillFromTheBottom) {
    int31(0x0100, 0x10);
    EXPECT_EQ(cpu.cf, 0u);
    EXPECT_EQ(AX, 0x2000);
    EXPECT_EQ(DX, 0x48);
    // 10h paragraphs are 100h bytes, so the highest valid offset is FFh.
    EXPECT_EQ(ldt[0x48 >> 3].limit, 0xFFu);
    int31(0x0100, 0x10);
    EXPECT_EQ(AX, 0x2010);
    uint16_t second = DX;

    // Two 100h blocks after them, free the first of those, then 80h fits in its place.
    uint16_t seg[2], sel[2];
    for (int i = 0; i < 2; i++) {
        int31(0x0100, 0x100);
        seg[i] = AX;
        sel[i] = DX;
    }
    EXPECT_EQ(seg[0], 0x2020);
    EXPECT_EQ(seg[1], 0x2120);
    // Linear 20200h is the first byte of segment 2020h. The mark shows later whether the block
    // that reuses this place was cleared.
    WB(0x20200, 0x55);
    int31(0x0101, 0, 0, sel[0]);
    EXPECT_EQ(sel_base(sel[0]), 0u) << "the freed block's selector goes with it";
    int31(0x0100, 0x80);
    EXPECT_EQ(AX, 0x2020);
    EXPECT_EQ(RB(0x20200), 0) << "a new block is zeroed";

    // The block under another cannot grow past it; the largest possible size is reported.
    int31(0x0102, 0x101, 0, second);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(AX, 0x0008);
    EXPECT_EQ(BX, 0x10);
    // Shrinking works in place: 8 paragraphs are 80h bytes, so the limit drops to 7Fh.
    int31(0x0102, 0x8, 0, second);
    EXPECT_EQ(cpu.cf, 0u);
    EXPECT_EQ(ldt[second >> 3].limit, 0x7Fu);
    // The same row is found by its segment when the flag is true and by its selector when it is
    // false.
    EXPECT_EQ(dosmem_find(0x2010, true), 1);
    EXPECT_EQ(dosmem_find(second, false), 1);
}

TEST_F(DpmiMem, LargestGapIsReported) {
    // The empty pool runs from 20000h to A0000h, which is 80000h bytes or 8000h paragraphs.
    EXPECT_EQ(dosmem_largest(), 0x8000u);
    uint16_t seg, sel;
    ASSERT_NE(dosmem_alloc(0x1000, &seg, &sel), 0u);  // 20000h..30000h
    ASSERT_NE(dosmem_alloc(0x1000, &seg, &sel), 0u);  // 30000h..40000h
    dosmem_free(dosmem_find(0x2000, true));
    EXPECT_EQ(dosmem_largest(), 0x6000u);  // 40000h..A0000h beats the 1000h hole
    int31(0x0100, 0x6001);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(AX, 0x0008);
    EXPECT_EQ(BX, 0x6000);
    int31(0x0100, 0xA000);
    EXPECT_EQ(BX, 0x6000);
}

// Each block occupies a table row, so once all DOS_BLOCKS rows are taken a request fails whatever
// its size.
TEST_F(DpmiMem, AllRowsInUseGiveNoBlock) {
    uint16_t seg, sel;
    for (int i = 0; i < DOS_BLOCKS; i++) ASSERT_NE(dosmem_alloc(1, &seg, &sel), 0u) << i;
    EXPECT_EQ(dosmem_alloc(1, &seg, &sel), 0u);
}

TEST_F(DpmiMem, ExtendedBlocksLeaveAnUncommittedPageBetween) {
    heap_top = 0x20000000;  // an area no other test committed
    int31(0x0501, 0, 1);
    EXPECT_EQ(cpu.cf, 0u);
    uint32_t a = (uint32_t)BX << 16 | CX;
    EXPECT_EQ(a, 0x20000000u);
    EXPECT_EQ((uint32_t)SI << 16 | DI, a);
    // One byte takes a whole page, and the page after it stays uncommitted as a guard, so the
    // second block starts two pages after the first.
    int31(0x0501, 0, 1);
    EXPECT_EQ((uint32_t)BX << 16 | CX, 0x20002000u);
    WB(a + 0xFFF, 1);
    // The write has to fault, which ends the process, so it runs in a child.
    EXPECT_EXIT(WB(a + 0x1000, 1), testing::ExitedWithCode(1),
                "guest memory fault \\(signal 11\\) at guest address 0x20001000");
}

TEST_F(DpmiMem, FreedBlocksAreReusedWhole) {
    heap_top = 0x21000000;
    uint32_t a = xmem_alloc(0x2000);
    memset((void *)(uintptr_t)(GUEST_BASE + a), 0xAA, 0x2000);
    int31(0x0502, 0, 0, 0, a >> 16, a & 0xFFFF);
    EXPECT_FALSE(dpmi_in_heap(a, 1));
    // The smaller request gets the freed block at full size, 2000h bytes, instead of a part split
    // off it.
    EXPECT_EQ(xmem_alloc(0x1000), a);
    for (uint32_t i = 0; i < 0x2000; i += 0x7FF) EXPECT_EQ(RB(a + i), 0) << i;
    EXPECT_TRUE(dpmi_in_heap(a + 0x1FFF, 1)) << "the whole reused block belongs to it";
}

// Shrinking keeps the block and its address. Growing to 5000h exceeds the block's 3000h bytes, so
// it moves past that block and its guard page, to a + 4000h. The mark in the last four bytes shows
// that the copy covers the original size, not just the 1000h left by the shrink.
TEST_F(DpmiMem, ResizeKeepsOrMovesTheContents) {
    heap_top = 0x22000000;
    uint32_t a = xmem_alloc(0x3000);
    WD(a + 0x2FFC, 0x12345678);
    int31(0x0503, 0, 0x1000, 0, a >> 16, a & 0xFFFF);
    EXPECT_EQ(cpu.cf, 0u);
    EXPECT_EQ((uint32_t)BX << 16 | CX, a);
    int31(0x0503, 0, 0x5000, 0, a >> 16, a & 0xFFFF);
    EXPECT_EQ(cpu.cf, 0u);
    uint32_t b = (uint32_t)BX << 16 | CX;
    EXPECT_EQ(b, a + 0x4000);
    EXPECT_EQ((uint32_t)SI << 16 | DI, b);
    EXPECT_EQ(RD(b + 0x2FFC), 0x12345678u);
    EXPECT_FALSE(dpmi_in_heap(a, 1));
    // The move freed the old address, so it is no longer a valid handle.
    int31(0x0503, 0, 0x6000, 0, a >> 16, a & 0xFFFF);
    EXPECT_EQ(cpu.cf, 1u);
    EXPECT_EQ(AX, 0x8023);
}

TEST_F(DpmiMem, RequestsBeyondTheArenaFail) {
    struct Case {
        uint32_t top, bytes;
        bool fits;
    } cases[] = {
        {XMEM_LO, 0x3F000001, false},
        {XMEM_LO, 0x3F000000, true},
        {XMEM_HI - 0x1000, 0x1000, true},  // the last block gets no guard page
        {XMEM_HI - 0x1000, 0x1001, false},
    };
    // In children: a fitting request commits most of the arena.
    for (const Case &c : cases)
        EXPECT_EXIT(
            {
                heap_top = c.top;
                uint32_t a = xmem_alloc(c.bytes);
                _exit(a == c.top && heap_top <= XMEM_HI ? 0 : 2);
            },
            testing::ExitedWithCode(c.fits ? 0 : 2), "")
            << c.bytes;
    // With the heap at its end nothing is free, and from the bottom 3F000000h bytes are, which is
    // 3F000h pages of 1000h.
    heap_top = XMEM_HI;
    uint32_t info = 0x8000;
    int31(0x0500, 0, 0, 0, 0, info);
    EXPECT_EQ(RD(info), 0u);
    heap_top = XMEM_LO;
    int31(0x0500, 0, 0, 0, 0, info);
    const uint32_t want[12] = {0x3F000000, 0x3F000, 0x3F000, 0x3F000, 0x3F000, 0x3F000,
                               0x3F000,    0x3F000, 0,       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    for (int i = 0; i < 12; i++) EXPECT_EQ(RD(info + 4 * i), want[i]) << i;
}

TEST_F(DpmiMem, HeapQueryNeedsOneUsedBlock) {
    EXPECT_FALSE(dpmi_in_heap(XMEM_LO, 1)) << "no blocks at all";
    heap_top = 0x23000000;
    uint32_t a = xmem_alloc(0x1000);
    uint32_t b = xmem_alloc(0x1000);
    EXPECT_TRUE(dpmi_in_heap(a, 0x1000));
    EXPECT_FALSE(dpmi_in_heap(a, 0x1001));
    EXPECT_FALSE(dpmi_in_heap(a + 0x800, 0x1000)) << "runs into the guard page";
    EXPECT_FALSE(dpmi_in_heap(a - 1, 2));
    EXPECT_TRUE(dpmi_in_heap(b + 0xFFF, 1));
    // FFFFFFFFh plus 2 wraps round to 1, so a plain comparison of end addresses would accept the
    // range.
    EXPECT_FALSE(dpmi_in_heap(0xFFFFFFFF, 2)) << "wrapping ranges";
}
