// Host input to the emulated PC: the event ring from the main thread to the
// guest thread, the keyboard controller, the BIOS keyboard and the mouse driver.
#ifndef KLB_INPUT_H
#define KLB_INPUT_H

#include <stdint.h>

#include "runtime/hle.h"

enum { EV_KEY = 0, EV_POINTER = 1, EV_MOTION = 2 };
enum { INPUT_RING = 256, BIOS_BUFFER = 32 };

typedef struct InputEvent {
    int32_t kind;
    int32_t a;  // scan code (bit 8: extended) | x | dx
    int32_t b;  // pressed | y | dy
    int32_t c;  // 0 | buttons | buttons
} InputEvent;

#ifdef __cplusplus
extern "C" {
#endif

void input_init(void);
void input_push_key(int code, int pressed);
void input_push_mouse(int x, int y, int buttons);
void input_push_mouse_rel(int dx, int dy, int buttons);
void input_push_wheel(int n);

uint8_t kbd_port_in(uint16_t port);
void kbd_port_out(uint16_t port, uint8_t value);
void input_int16(HleRegs *r);
void input_int33(HleRegs *r);
void mouse_update(int32_t x, int32_t y, int32_t buttons, int32_t dmx, int32_t dmy);

// Queries of the game's patch code.
int input_key_held(int code);
int input_mouse_buttons(void);
int input_host_pointer(int *x, int *y);
int input_game_pointer(int *x, int *y);
int input_drag_board(void);
int input_take_wheel(void);
extern int32_t input_drag_percent;

#ifdef __cplusplus
}
#endif

// Drains the ring at the guest's interrupt points (guest thread).
void input_service(void);
// Takes the oldest queued event; false when the ring is empty.
bool input_take_event(InputEvent *ev);
// For tests: forget all state (ring, BIOS buffer, mouse driver).
void input_reset(void);

#endif
