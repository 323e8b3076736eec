/*
 * Feeds finger events and poll calls to the touch code and compares the pointer rows and wheel
 * steps that come out with exact lists. Time is a variable behind the touch_clock hook, so a test
 * steps to either side of a limit without waiting. The fixture resets the input queue, the touch
 * state and the clock, and taken() empties the queue, so each comparison sees what was added since
 * the last one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "devices/input.h"
#include "devices/touch.h"

// Gestures are checked by what reaches the input ring: drained here through
// a recorder instead of the game.
static uint64_t fake_now;
// Counts microseconds: at() multiplies its milliseconds by 1000.
static uint64_t fake_clock(void) { return fake_now; }

struct Out { int kind, a, b, c; };

class Touch : public testing::Test {
protected:
    void SetUp() override {
        input_reset();
        t = TouchState{};
        touch_clock = fake_clock;
        fake_now = 1000000;
    }
    // Everything queued since the last call (pointer rows; wheel as kind 9).
    std::vector<Out> taken() {
        std::vector<Out> out;
        InputEvent ev;
        while (input_take_event(&ev)) out.push_back({ev.kind, ev.a, ev.b, ev.c});
        // Wheel steps are kept apart from the rows and read after them, so their order relative to
        // pointer rows is not visible here.
        int w = input_take_wheel();
        if (w) out.push_back({9, w, 0, 0});
        return out;
    }
    // Counted from the start of the test, not from the previous call.
    void at(int64_t ms) { fake_now = 1000000 + ms * 1000; }
};

static bool same(const std::vector<Out> &got, const std::vector<Out> &want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i].kind != want[i].kind || got[i].a != want[i].a || got[i].b != want[i].b || got[i].c != want[i].c)
            return false;
    return true;
}

TEST_F(Touch, TapIsALeftClickReleasedLater) {
    touch_finger(TOUCH_DOWN, 1, 50.7f, 60.2f);
    at(100);
    touch_finger(TOUCH_UP, 1, 50.7f, 60.2f);
    // The pointer move and the press merge into rows by button mask.
    EXPECT_TRUE(same(taken(), {{EV_POINTER, 50, 60, 0}, {EV_POINTER, 50, 60, 1}}));
    // The finger lifted at 100 ms and the button is released 60 ms later: not yet at 159, but at
    // 160.
    at(159);
    touch_poll();
    EXPECT_TRUE(taken().empty());
    at(160);
    touch_poll();
    EXPECT_TRUE(same(taken(), {{EV_POINTER, 50, 60, 0}}));
}

TEST_F(Touch, DragIsARightButtonDrag) {
    touch_finger(TOUCH_DOWN, 1, 10, 10);
    touch_finger(TOUCH_MOTION, 1, 19, 10);  // within the threshold
    touch_finger(TOUCH_MOTION, 1, 21, 10);
    touch_finger(TOUCH_MOTION, 1, 30, 12);
    touch_finger(TOUCH_UP, 1, 30, 12);
    EXPECT_TRUE(same(taken(), {{EV_POINTER, 10, 10, 0}, {EV_POINTER, 30, 12, 2}, {EV_POINTER, 30, 12, 0}}));
}

TEST_F(Touch, LongPressIsARightClickAndNoTap) {
    touch_finger(TOUCH_DOWN, 1, 5, 5);
    at(449);
    touch_poll();
    at(450);
    touch_poll();
    at(600);
    touch_poll();
    touch_finger(TOUCH_UP, 1, 5, 5);
    EXPECT_TRUE(same(taken(), {{EV_POINTER, 5, 5, 0}, {EV_POINTER, 5, 5, 2}, {EV_POINTER, 5, 5, 0}}));
}

TEST_F(Touch, TwoFingerTap) {
    struct Case { int64_t up_ms; bool click; } cases[] = {{299, true}, {300, false}};
    for (auto &c : cases) {
        // Starts each case from a clean state and puts the clock back to its start.
        SetUp();
        touch_finger(TOUCH_DOWN, 1, 100, 100);
        at(10);
        touch_finger(TOUCH_DOWN, 2, 140, 120);
        at(10 + c.up_ms);
        touch_finger(TOUCH_UP, 2, 140, 120);
        touch_finger(TOUCH_UP, 1, 100, 100);
        std::vector<Out> want = {{EV_POINTER, 100, 100, 0}};
        // The click lands midway between the fingers: (100 + 140) / 2 and (100 + 120) / 2.
        if (c.click) want.push_back({EV_POINTER, 120, 110, 2});
        EXPECT_TRUE(same(taken(), want)) << c.up_ms;
        EXPECT_EQ(t.state, TOUCH_IDLE);
    }
}

TEST_F(Touch, PinchIsTheWheel) {
    touch_finger(TOUCH_DOWN, 1, 0, 0);
    touch_finger(TOUCH_DOWN, 2, 100, 0);
    taken();
    // Each step outwards is a factor of 1.18 in finger distance, so going from 100 to 140 passes
    // two limits.
    touch_finger(TOUCH_MOTION, 2, 140, 0);  // 118, then 139.24
    EXPECT_TRUE(same(taken(), {{9, 2, 0, 0}}));
    touch_finger(TOUCH_MOTION, 2, 95, 0);  // below 118, then below 100
    EXPECT_TRUE(same(taken(), {{9, -2, 0, 0}}));
    touch_finger(TOUCH_UP, 2, 100, 0);
    touch_finger(TOUCH_UP, 1, 0, 0);
    EXPECT_TRUE(taken().empty());  // a used pinch is no tap
}

TEST_F(Touch, NewTouchReleasesAPendingTap) {
    touch_finger(TOUCH_DOWN, 1, 1, 1);
    touch_finger(TOUCH_UP, 1, 1, 1);
    taken();
    // The new finger forces the release at once, without the 60 ms wait.
    touch_finger(TOUCH_DOWN, 2, 7, 7);
    EXPECT_TRUE(same(taken(), {{EV_POINTER, 7, 7, 0}}));  // release at 1,1 merged into the move
    EXPECT_EQ(t.pending_buttons, 0);
}
