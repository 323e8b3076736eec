// Touch gestures as mouse input: tap = left click, drag = right-button drag,
// long press and two-finger tap = right click, pinch = wheel.
#ifndef KLB_TOUCH_H
#define KLB_TOUCH_H

#include <stdint.h>

union SDL_Event;

struct TouchState {
    int64_t finger1, finger2;
    int32_t fingers_down;
    float down_x, down_y;
    float cur_x, cur_y;
    int64_t down_us;
    int32_t state;  // TOUCH_IDLE ...
    float second_x, second_y;
    float pinch_dist;
    int64_t pinch_us;
    bool pinch_used;
    int32_t pending_buttons;
    int32_t pending_x, pending_y;
    int64_t release_due_us;
};

enum { TOUCH_IDLE = 0, TOUCH_TOUCHING = 1, TOUCH_DRAGGING = 2, TOUCH_LONG_PRESS = 3, TOUCH_TWO_FINGERS = 4 };
enum { TOUCH_DOWN = 0, TOUCH_UP = 1, TOUCH_MOTION = 2, TOUCH_CANCEL = 3 };

void touch_event(const union SDL_Event *ev);
void touch_poll(void);

// The gesture machine itself, in game-frame pixels; touch_event feeds it.
void touch_finger(int kind, int64_t finger, float x, float y);
// The clock the gestures are timed with (microseconds); tests replace it.
extern uint64_t (*touch_clock)(void);
extern TouchState t;

#endif
