// A small state machine over finger events; everything it produces is the
// pointer and wheel input a mouse would give. Main thread only.
#include "devices/touch.h"

#include <SDL2/SDL.h>
#include <math.h>

#include "runtime/host_posix.h"
#include "devices/input.h"
#include "devices/video.h"

// Shared by touch_finger and touch_poll. The owed button release in the pending fields is kept
// apart from state, so a click can still be held after its gesture has ended.
TouchState t;
uint64_t (*touch_clock)(void) = host_time_us;

static const float DRAG_THRESHOLD = 10.0f;
static const int64_t CLICK_HOLD_US = 60000;
static const int64_t LONG_PRESS_US = 450000;
static const int64_t TWO_FINGER_TAP_US = 300000;
static const float PINCH_STEP = 1.18f;

static void pointer(float x, float y, int buttons) { input_push_mouse((int)x, (int)y, buttons); }

static float distance(float ax, float ay, float bx, float by) { return hypotf(bx - ax, by - ay); }

// A press now and its release CLICK_HOLD_US later (through touch_poll).
static void click(float x, float y, int buttons, int64_t now) {
    pointer(x, y, buttons);
    t.pending_buttons = buttons;
    t.pending_x = (int)x;
    t.pending_y = (int)y;
    t.release_due_us = now + CLICK_HOLD_US;
}

static void release_pending(void) {
    if (!t.pending_buttons) return;
    input_push_mouse(t.pending_x, t.pending_y, 0);
    t.pending_buttons = 0;
}

static void finger_down(int64_t finger, float x, float y, int64_t now) {
    t.fingers_down++;
    // An owed release goes out before the new gesture moves the pointer, or the old button would
    // still count as held. A tap lifted at 0 ms is due at 60 ms; a finger landing at 40 ms
    // releases it at 40.
    release_pending();
    if (t.fingers_down == 1) {
        t.finger1 = finger;
        t.down_x = t.cur_x = x;
        t.down_y = t.cur_y = y;
        t.down_us = now;
        t.state = TOUCH_TOUCHING;
        // The pointer moves without a button, because tap, drag and long press can't be told apart
        // yet.
        pointer(x, y, 0);
    } else if (t.fingers_down == 2) {
        if (t.state == TOUCH_DRAGGING) pointer(t.cur_x, t.cur_y, 0);
        t.finger2 = finger;
        t.second_x = x;
        t.second_y = y;
        t.state = TOUCH_TWO_FINGERS;
        t.pinch_dist = distance(t.cur_x, t.cur_y, x, y);
        t.pinch_us = now;
        t.pinch_used = false;
    }
}

static void pinch_motion(int64_t finger, float x, float y) {
    if (finger == t.finger1) {
        t.cur_x = x;
        t.cur_y = y;
    } else if (finger == t.finger2) {
        t.second_x = x;
        t.second_y = y;
    }
    float d = distance(t.cur_x, t.cur_y, t.second_x, t.second_y);
    // A zero pinch_dist would keep the first loop below running for ever, since scaling leaves it
    // zero. finger_up uses zero to switch the wheel off.
    if (t.pinch_dist <= 0 || d <= 0) return;
    // pinch_dist moves by whole steps towards d, so the remainder carries over to the next motion.
    // From 100 to 140, the marks 118 and 139.24 are passed, giving two wheel steps.
    while (d > t.pinch_dist * PINCH_STEP) {
        input_push_wheel(1);
        t.pinch_dist *= PINCH_STEP;
        t.pinch_used = true;
    }
    while (d < t.pinch_dist / PINCH_STEP) {
        input_push_wheel(-1);
        t.pinch_dist /= PINCH_STEP;
        t.pinch_used = true;
    }
}

static void finger_motion(int64_t finger, float x, float y) {
    if (t.state == TOUCH_TWO_FINGERS) return pinch_motion(finger, x, y);
    if (finger != t.finger1) return;
    t.cur_x = x;
    t.cur_y = y;
    if (t.state == TOUCH_TOUCHING) {
        if (distance(t.down_x, t.down_y, x, y) > DRAG_THRESHOLD) {
            // The press goes to where the finger landed and the pointer moves afterwards, so the
            // drag covers the first 10 pixels too.
            pointer(t.down_x, t.down_y, 2);
            t.state = TOUCH_DRAGGING;
            pointer(x, y, 2);
        }
    } else if (t.state == TOUCH_DRAGGING) {
        pointer(x, y, 2);
    }
}

static void finger_up(int64_t finger, bool canceled, int64_t now) {
    if (t.fingers_down > 0) t.fingers_down--;
    if (t.state == TOUCH_TWO_FINGERS) {
        if (!canceled && !t.pinch_used && now - t.pinch_us <= TWO_FINGER_TAP_US - 1)
            click((t.cur_x + t.second_x) / 2, (t.cur_y + t.second_y) / 2, 2, now);
        // The first lift settles the gesture: the second lift can't click again, and with
        // pinch_dist zero the remaining finger turns no wheel. The state stays until fingers_down
        // is zero.
        t.pinch_used = true;
        t.pinch_dist = 0;
        if (finger == t.finger1) {
            t.finger1 = t.finger2;
            t.cur_x = t.second_x;
            t.cur_y = t.second_y;
        }
        if (t.fingers_down == 0) t.state = TOUCH_IDLE;
        return;
    }
    if (finger != t.finger1) return;
    // A tap clicks where the finger landed, not where it lifted. After a long press neither branch
    // applies, so the lift adds no left click.
    if (t.state == TOUCH_TOUCHING && !canceled) click(t.down_x, t.down_y, 1, now);
    else if (t.state == TOUCH_DRAGGING) pointer(t.cur_x, t.cur_y, 0);
    t.state = TOUCH_IDLE;
}

void touch_finger(int kind, int64_t finger, float x, float y) {
    int64_t now = touch_clock();
    switch (kind) {
    case TOUCH_DOWN: finger_down(finger, x, y, now); break;
    case TOUCH_MOTION: finger_motion(finger, x, y); break;
    case TOUCH_UP: finger_up(finger, false, now); break;
    case TOUCH_CANCEL: finger_up(finger, true, now); break;
    default: break;
    }
}

void touch_poll(void) {
    int64_t now = touch_clock();
    if (t.pending_buttons && now >= t.release_due_us) release_pending();
    if (t.state == TOUCH_TOUCHING && now - t.down_us >= LONG_PRESS_US) {
        click(t.down_x, t.down_y, 2, now);
        // Leaving TOUCH_TOUCHING keeps later polls from clicking again while the finger rests.
        t.state = TOUCH_LONG_PRESS;
    }
}

void touch_event(const SDL_Event *ev) {
    // SDL gives normalized positions; the game frame is what the pointer uses.
    float w = (float)video_width(), h = (float)video_height();
    const SDL_TouchFingerEvent &f = ev->tfinger;
    switch (ev->type) {
    case SDL_FINGERDOWN: touch_finger(TOUCH_DOWN, f.fingerId, f.x * w, f.y * h); break;
    case SDL_FINGERUP: touch_finger(TOUCH_UP, f.fingerId, f.x * w, f.y * h); break;
    case SDL_FINGERMOTION: touch_finger(TOUCH_MOTION, f.fingerId, f.x * w, f.y * h); break;
    default: break;
    }
}
