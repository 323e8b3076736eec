/*
 * Feeds key, mouse and wheel events to the input device and checks what the guest would see.
 * Pushed events wait in a ring: rows() takes them out raw, while input_service() turns keys into
 * BIOS buffer entries, shift flags and port values, so it has to run before INT 16h or port 60h is
 * read. The mouse driver tests skip the ring and set the state through mouse_update(). Register
 * frames go straight to the handlers, without the CPU state. The device state is global, hence the
 * reset before each test.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <thread>
#include <vector>

#include "devices/input.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

class Input : public testing::Test {
protected:
    void SetUp() override {
        test_guest_memory();
        input_reset();
    }
    // Empties the ring, so a second call returns only what was pushed in between.
    std::vector<InputEvent> rows() {
        std::vector<InputEvent> out;
        for (InputEvent ev; input_take_event(&ev);) out.push_back(ev);
        return out;
    }
    // Each call starts from a zeroed frame with the function number in AH, and only AX is handed
    // back.
    uint32_t int16(uint32_t ax, uint32_t *zf = nullptr) {
        HleRegs r = {};
        r.eax = ax;
        input_int16(&r);
        if (zf) *zf = r.zf;
        return r.eax & 0xFFFF;
    }
};

TEST_F(Input, MotionMergesUntilTheButtonsChange) {
    // Five moves of (2, -1) add up to (10, -5) in one row. The button change to 2 opens a second
    // row, into which the next two moves merge as 1 + 1 = 2.
    for (int i = 0; i < 5; i++) input_push_mouse_rel(2, -1, 0);
    input_push_mouse_rel(1, 1, 2);
    input_push_mouse_rel(1, 1, 2);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].a, 10);
    EXPECT_EQ(r[0].b, -5);
    EXPECT_EQ(r[1].a, 2);
    EXPECT_EQ(r[1].c, 2);
}

TEST_F(Input, AClickStaysThreeRows) {
    input_push_mouse(5, 5, 0);
    input_push_mouse(5, 5, 1);
    input_push_mouse(5, 5, 0);
    // An absolute position replaces the older one instead of adding to it, so the last row ends at
    // 9. The press keeps its own row although the position never changed; merging it away would
    // lose the click.
    input_push_mouse(9, 9, 0);  // merges into the last row only
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].c, 1);
    EXPECT_EQ(r[2].a, 9);
}

TEST_F(Input, FullRingDropsTheNewEventButKeepsHeldState) {
    // 255 events fill the ring, so the press of 0x148 finds no room. Its held state must change
    // all the same, or code that polls held keys would miss it.
    for (int i = 0; i < 255; i++) input_push_key(0x1E, i & 1);
    input_push_key(0x148, 1);
    EXPECT_TRUE(input_key_held(0x148));
    auto r = rows();
    ASSERT_EQ(r.size(), 255u);
    EXPECT_EQ(r.back().a, 0x1E);
}

TEST_F(Input, BiosKeyboardTranslation) {
    struct Key { int code; int pressed; };
    // Each wanted word has the scan code in the high byte and ASCII in the low one: 0x1E61 is scan
    // code 1Eh with 'a'. Either Shift sets both Shift bits, giving 3, and Ctrl leaves the letter
    // as it is. Modifier keys put nothing in the buffer.
    struct Case { std::vector<Key> keys; std::vector<uint16_t> want; uint8_t flags; } cases[] = {
        {{{0x1E, 1}, {0x1E, 0}}, {0x1E61}, 0},
        {{{0x2A, 1}, {0x1E, 1}}, {0x1E41}, 3},
        {{{0x36, 1}, {0x36, 0}, {0x03, 1}}, {0x0332}, 0},
        {{{0x36, 1}, {0x03, 1}}, {0x0340}, 3},
        {{{0x1D, 1}, {0x1E, 1}}, {0x1E61}, 4},
        {{{0x138, 1}}, {}, 8},               // right Alt
        {{{0x148, 1}, {0x148, 0}}, {0x4800}, 0},  // extended keys give ASCII 0
        {{{0x1C, 1}, {0x39, 1}, {0x01, 1}}, {0x1C0D, 0x3920, 0x011B}, 0},
    };
    for (auto &c : cases) {
        input_reset();
        for (auto &k : c.keys) input_push_key(k.code, k.pressed);
        input_service();
        std::vector<uint16_t> got;
        // Function 01h only peeks and reports an empty buffer through ZF; function 00h then
        // removes the key. Taking without the peek would not show where the buffer ends.
        uint32_t zf;
        while (int16(0x0100, &zf), !zf) got.push_back((uint16_t)int16(0x0000));
        EXPECT_EQ(got, c.want) << std::hex << c.keys[0].code;
        EXPECT_EQ(int16(0x0200) & 0xFF, c.flags) << std::hex << c.keys[0].code;
    }
}

TEST_F(Input, BiosBufferHolds31Keys) {
    // Presses without releases, as from a key held down, each count as a key; those after the 31st
    // are lost.
    for (int i = 0; i < 40; i++) input_push_key(0x10, 1);
    input_service();
    int n = 0;
    uint32_t zf;
    while (int16(0x1100, &zf), !zf) {
        int16(0x1000);
        n++;
    }
    EXPECT_EQ(n, 31);
}

TEST_F(Input, PeekLeavesAxOnAnEmptyBuffer) {
    // Uses its own frame because int16() cuts the result to 16 bits, and here the upper half of
    // EAX must survive too.
    HleRegs r = {};
    r.eax = 0x12340100;
    input_int16(&r);
    EXPECT_EQ(r.zf, 1u);
    EXPECT_EQ(r.eax, 0x12340100u);
}

TEST_F(Input, KeyboardPorts) {
    EXPECT_EQ(kbd_port_in(0x64), 0x1C);
    kbd_port_out(0x61, 0xAB);
    EXPECT_EQ(kbd_port_in(0x61), 0xAB);
    input_push_key(0x1E, 0);
    input_service();
    // A release reads as the scan code with bit 7 set: 0x1E | 0x80 = 0x9E.
    EXPECT_EQ(kbd_port_in(0x60), 0x9E);
}

TEST_F(Input, WheelStepsAreTakenOnce) {
    for (int i = 0; i < 3; i++) input_push_wheel(1);
    EXPECT_EQ(input_take_wheel(), 3);
    EXPECT_EQ(input_take_wheel(), 0);
}

TEST_F(Input, ProducerThreadsLoseNoKeys) {
    // 200 events in total stay below the 255 the ring holds, so a missing row can only come from
    // the two producers colliding.
    std::thread a([] { for (int i = 0; i < 100; i++) input_push_key(0x10, 1); });
    std::thread b([] { for (int i = 0; i < 100; i++) input_push_key(0x11, 1); });
    a.join();
    b.join();
    EXPECT_EQ(rows().size(), 200u);
}

// ---- mouse driver ---------------------------------------------------------------

static HleRegs int33(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0) {
    HleRegs r = {};
    r.eax = ax;
    r.ebx = bx;
    r.ecx = cx;
    r.edx = dx;
    input_int33(&r);
    return r;
}

TEST_F(Input, MouseRangesAndClamping) {
    HleRegs r = int33(0x0000);
    EXPECT_EQ(r.eax & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(r.ebx & 0xFFFF, 2u);
    mouse_update(300, 150, 0, 0, 0);
    // The driver sorts the limits into 100 to 600, so x = 300 stays put.
    int33(0x0007, 0, 600, 100);  // swapped minimum and maximum
    r = int33(0x0003);
    EXPECT_EQ(r.ecx & 0xFFFF, 300u);
    // CX must be taken as signed 16-bit: -5 clamps to the minimum 100, whereas 65531 would clamp
    // to 600. 500 clamps to 199, the lower edge after a reset.
    int33(0x0004, 0, (uint32_t)-5, 500);
    r = int33(0x0003);
    EXPECT_EQ(r.ecx & 0xFFFF, 100u);
    EXPECT_EQ(r.edx & 0xFFFF, 199u);
    r = int33(0x0024);
    EXPECT_EQ(r.ebx & 0xFFFF, 0x0626u);
}

TEST_F(Input, PressAndReleaseRecords) {
    mouse_update(10, 20, 2, 0, 0);
    mouse_update(30, 40, 0, 0, 0);
    HleRegs r = int33(0x0005, 4);  // button 4 mod 3: the right one
    EXPECT_EQ(r.ebx & 0xFFFF, 1u);
    EXPECT_EQ(r.ecx & 0xFFFF, 10u);
    EXPECT_EQ(int33(0x0005, 1).ebx & 0xFFFF, 0u);  // the count was reset
    r = int33(0x0006, 1);
    EXPECT_EQ(r.ecx & 0xFFFF, 30u);
    EXPECT_EQ(r.edx & 0xFFFF, 40u);
}

TEST_F(Input, RightDragsAreScaledWithRemainders) {
    // Speed is a percentage, and what the division leaves over carries to the next move. At 50,
    // three moves of 1 give 0, 1, 0 with 50 left; the moves of -1 then bring the sum to 0, -50 and
    // -100, giving 0, 0, -1.
    struct Case { int speed; std::vector<int> moves, want; } cases[] = {
        {200, {3}, {6}},
        {150, {1, 1, 1, 1}, {1, 2, 1, 2}},
        {100, {1, 1}, {1, 1}},
        {50, {1, 1, 1, -1, -1, -1}, {0, 1, 0, 0, 0, -1}},
    };
    for (auto &c : cases) {
        input_reset();
        opt_scroll_speed = c.speed;
        mouse_update(0, 0, 2, 0, 0);
        std::vector<int> got;
        for (int m : c.moves) {
            // Function 0Bh returns the motion since its last call, so this one clears the counters
            // before the move. The scaling remainder must survive it.
            int33(0x000B);
            mouse_update(0, 0, 2, m, 0);
            // Motion counts are signed 16-bit values; without the cast -1 would read as 65535.
            got.push_back((int16_t)int33(0x000B).ecx);
        }
        EXPECT_EQ(got, c.want) << c.speed;
    }
    // The option is global, so it goes back to unscaled for the tests that follow.
    opt_scroll_speed = 100;
}
