// The input ring: producers (window events, scripts) push on the main thread,
// the guest thread drains it at its interrupt points and feeds the keyboard
// interrupt or the BIOS buffer and the mouse driver. The lock covers one push
// or one take and is never held while game code runs.
#include "devices/input.h"
#include "devices/video.h"

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/hle.h"
#include "runtime/irq.h"
#include "runtime/ports.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

// Turns host events into the input a DOS program expects: bytes on port 60h or keys in the BIOS
// buffer, and an int 33h mouse with position, counters and an event handler. The input_push
// functions for keys and the mouse fill the ring and raise the interrupt; input_service then takes
// the events in order and hands each to key_event, pointer_event or motion_event. Both mouse paths
// end in mouse_update, which stores the new state and calls the guest's handler, while input_int16
// and input_int33 answer from the stored state. The ring has qlock and the wheel count is atomic;
// the mouse driver's state has no lock of its own.
static InputEvent queue[INPUT_RING];
// qhead is the next event to take and qtail the next free slot. Equal means empty, so one slot
// always stays free and the ring holds at most 255 events.
static int qhead, qtail;
static pthread_mutex_t qlock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t held[512];
// Wheel steps bypass the ring and add up until input_take_wheel collects them.
static std::atomic<int32_t> wheel_steps;

static uint8_t port60, port61;
static bool e0_prefix, shift_down, ctrl_down, alt_down;
// Each entry has the scan code in its high byte and the character in its low byte.
static uint16_t biosbuf[BIOS_BUFFER];
static int bhead, btail;

int32_t input_drag_percent = 100;

// Mouse driver state (guest thread).
static int32_t mx, my, mbuttons;
// Both ends of a range are inclusive.
static int32_t mx_min, mx_max = 639, my_min, my_max = 199;
static int32_t press_count[3], press_x[3], press_y[3];
static int32_t release_count[3], release_x[3], release_y[3];
static int32_t mickey_x, mickey_y;
// cb_mask picks the events the handler is called for. cb_sel is kept to be handed back by function
// 14h; the call itself uses cb_off.
static uint16_t cb_mask, cb_sel;
static uint32_t cb_off;
// A negative last_px means that no host position is known yet.
static int32_t last_px = -1, last_py = -1;
// Set by a relative motion, so that the next absolute position is not measured against a place
// that was merely added up.
static bool last_rel;
static int32_t drag_rx, drag_ry;

// US layout, by scan code without the break bit.
static const char ascii_lo[128] = {
    0, 0x1B, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0x08, 0x09,
    'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0x0D, 0, 'a', 's',
    'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',
    'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' ',
};
// Entries past 39h are zero in both tables, so keys such as the function keys yield a scan code
// without a character.
static const char ascii_hi[128] = {
    0, 0x1B, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 0x08, 0x09,
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0x0D, 0, 'A', 'S',
    'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|', 'Z', 'X', 'C', 'V',
    'B', 'N', 'M', '<', '>', '?', 0, '*', 0, ' ',
};

void input_init(void) {
    int err = pthread_mutex_init(&qlock, nullptr);
    if (err) fatal("cannot create the input queue lock: %s", strerror(err));
}

void input_reset(void) {
    pthread_mutex_lock(&qlock);
    qhead = qtail = 0;
    pthread_mutex_unlock(&qlock);
    memset(held, 0, sizeof held);
    wheel_steps = 0;
    port60 = port61 = 0;
    e0_prefix = shift_down = ctrl_down = alt_down = false;
    bhead = btail = 0;
    input_drag_percent = 100;
    mx = my = mbuttons = 0;
    mx_min = my_min = 0;
    mx_max = 639;
    my_max = 199;
    memset(press_count, 0, sizeof press_count);
    memset(release_count, 0, sizeof release_count);
    mickey_x = mickey_y = 0;
    cb_mask = cb_sel = 0;
    cb_off = 0;
    last_px = last_py = -1;
    last_rel = false;
    drag_rx = drag_ry = 0;
}

// ---- producers ------------------------------------------------------------

static void qpush(InputEvent ev) {
    pthread_mutex_lock(&qlock);
    bool merged = false;
    // Only the newest event is a candidate, and only with the same kind and buttons, so a press or
    // release between two moves keeps its place in the order. Merging is tried before the check
    // for a full ring, so moves can still be absorbed then.
    if (qhead != qtail && (ev.kind == EV_POINTER || ev.kind == EV_MOTION)) {
        InputEvent *last = &queue[(qtail + INPUT_RING - 1) % INPUT_RING];
        if (last->kind == ev.kind && last->c == ev.c) {
            if (ev.kind == EV_POINTER) {
                last->a = ev.a;
                last->b = ev.b;
            } else {
                // Distances add up, 3 and 4 becoming 7, while an absolute position above simply
                // replaces the older one.
                last->a += ev.a;
                last->b += ev.b;
            }
            merged = true;
        }
    }
    bool dropped = false;
    if (!merged) {
        if ((qtail + 1) % INPUT_RING == qhead) {
            dropped = true;
        } else {
            queue[qtail] = ev;
            qtail = (qtail + 1) % INPUT_RING;
        }
    }
    pthread_mutex_unlock(&qlock);
    if (dropped) rt_log(LOG_WARN, "input queue full, an event was dropped");
    irq_raise();
}

void input_push_key(int code, int pressed) {
    // Set directly and not through the ring, so the key state is right even when the event itself
    // is dropped.
    held[code & 0x1FF] = pressed ? 1 : 0;
    qpush(InputEvent{EV_KEY, code, pressed ? 1 : 0, 0});
}

void input_push_mouse(int x, int y, int buttons) { qpush(InputEvent{EV_POINTER, x, y, buttons}); }
void input_push_mouse_rel(int dx, int dy, int buttons) { qpush(InputEvent{EV_MOTION, dx, dy, buttons}); }
void input_push_wheel(int n) { wheel_steps += n; }

// ---- keyboard -------------------------------------------------------------

static void bios_key(uint8_t byte) {
    // The prefix byte just marks the next byte; that one clears the mark at the end.
    if (byte == 0xE0) {
        e0_prefix = true;
        return;
    }
    bool make = !(byte & 0x80);
    uint8_t code = byte & 0x7F;
    if (code == 0x2A || code == 0x36) {
        shift_down = make;
    } else if (code == 0x38) {
        alt_down = make;
    } else if (code == 0x1D) {
        ctrl_down = make;
    } else if (make) {
        // An extended key gets character 0: a plain 1Ch is stored as 1C0Dh, but E0h 1Ch as 1C00h.
        uint8_t ascii = e0_prefix ? 0 : (uint8_t)(shift_down ? ascii_hi : ascii_lo)[code];
        // A full buffer drops the key and keeps the older ones; it holds at most 31.
        if ((btail + 1) % BIOS_BUFFER != bhead) {
            biosbuf[btail] = (uint16_t)(code << 8 | ascii);
            btail = (btail + 1) % BIOS_BUFFER;
        }
    }
    // The guest's byte at 417h is refreshed after each byte but the prefix, and it is what
    // functions 02h and 12h of int 16h return. Either shift key sets both shift bits.
    e0_prefix = false;
    *guest_ptr(0x417) = (uint8_t)((shift_down ? 3 : 0) | (ctrl_down ? 4 : 0) | (alt_down ? 8 : 0));
}

// One byte on port 60h, through the game's keyboard handler or the BIOS.
static void deliver_key_byte(uint8_t byte) {
    // Must be set before the handler runs, which reads the byte back through kbd_port_in. With a
    // guest handler on interrupt 9, bios_key is skipped, and so the BIOS buffer and shift flags
    // don't change.
    port60 = byte;
    if (pm_vector_hooked(9)) call_guest_isr(pm_vector_get(9, nullptr));
    else bios_key(byte);
}

static void key_event(const InputEvent &ev) {
    // Code 148h becomes E0h 48h when pressed and E0h C8h when released.
    if (ev.a & 0x100) deliver_key_byte(0xE0);
    deliver_key_byte((uint8_t)((ev.a & 0x7F) | (ev.b ? 0 : 0x80)));
}

uint8_t kbd_port_in(uint16_t port) {
    switch (port) {
    case 0x60: return port60;
    case 0x61: return port61;
    case 0x64: return 0x1C;
    default: return 0xFF;
    }
}

void kbd_port_out(uint16_t port, uint8_t value) {
    if (port == 0x61) port61 = value;
}

// As a real BIOS does, the wait enables interrupts, so that the keyboard and
// the timer are delivered even to a caller that had them off, and gives the
// caller's flag back afterwards. It sleeps in the halt between deliveries.
static void wait_for_key(void) {
    uint32_t iflag = cpu.iflag;
    cpu.iflag = 1;
    while (bhead == btail) {
        irq_raise();
        rt_service_irq();
        // Tested again because the service call may just have delivered a key; halting then would
        // put off the answer until another interrupt.
        if (bhead == btail) rt_hlt();
    }
    cpu.iflag = iflag;
}

void input_int16(HleRegs *r) {
    uint8_t ah = (uint8_t)(r->eax >> 8);
    switch (ah) {
    case 0x00:
    case 0x10:  // wait for a key
        wait_for_key();
        hle_set16(&r->eax, biosbuf[bhead]);
        bhead = (bhead + 1) % BIOS_BUFFER;
        break;
    case 0x01:
    case 0x11:  // peek
        // A peek leaves bhead alone, so a later function 00h returns the same key. The zero flag
        // tells the caller that there is none.
        if (bhead == btail) {
            r->zf = 1;
        } else {
            r->zf = 0;
            hle_set16(&r->eax, biosbuf[bhead]);
        }
        break;
    case 0x02:
    case 0x12:  // shift flags
        hle_set8(&r->eax, *guest_ptr(0x417));
        break;
    default: break;
    }
}

// ---- mouse ----------------------------------------------------------------

static int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The game's own cursor, when the module names where it keeps it.
static bool game_cursor(int32_t *x, int32_t *y) {
    uint32_t at = game ? game->mouse_xy : 0;
    if (!at) return false;
    // The guest keeps x and y as two adjacent signed 16-bit words.
    int16_t v[2];
    memcpy(v, guest_ptr(at), 4);
    *x = v[0];
    *y = v[1];
    return true;
}

static void pointer_event(int32_t x, int32_t y, int32_t buttons) {
    int32_t w = video_width(), h = video_height();
    // Scales the host position to the size of the guest's range: x = 400 at a width of 640 and a
    // range of 0 to 319 gives 400 * 320 / 640 = 200. The lower bound is added in the mouse_update
    // call.
    int32_t gx = w >= 1 ? x * (mx_max - mx_min + 1) / w : x;
    int32_t gy = h >= 1 ? y * (my_max - my_min + 1) / h : y;
    int32_t dmx = 0, dmy = 0;
    if (last_px >= 0 && !last_rel) {
        dmx = x - last_px;
        dmy = y - last_py;
    }
    int32_t cx, cy;
    // With no button down before or now, the distance is taken from the game's own cursor instead
    // of the last host position. A game that adds the counts one for one then lands on the
    // pointer, and differences don't build up.
    if (!mbuttons && !buttons && game_cursor(&cx, &cy)) {
        dmx = x - cx;
        dmy = y - cy;
    }
    last_px = x;
    last_py = y;
    last_rel = false;
    mouse_update(clamp(gx + mx_min, mx_min, mx_max), clamp(gy + my_min, my_min, my_max), buttons, dmx, dmy);
}

static void motion_event(int32_t dx, int32_t dy, int32_t buttons) {
    if (last_px >= 0) {
        last_px += dx;
        last_py += dy;
        last_rel = true;
    }
    // Relative motion moves the guest position one for one, without the scaling used for absolute
    // positions.
    mouse_update(clamp(mx + dx, mx_min, mx_max), clamp(my + dy, my_min, my_max), buttons, dx, dy);
}

// Right-button drags scroll the map; their speed is a setting, and the
// hundredths left over are carried to the next motion.
static void scale_drag(int32_t buttons, int32_t *dmx, int32_t *dmy) {
    // The old buttons count as well, so the event that releases the right button is still scaled.
    if (!((mbuttons | buttons) & 2)) return;
    int32_t k = opt_scroll_speed * input_drag_percent / 100;
    if (k == 100) return;
    // With k = 75, a motion of 1 gives 75 hundredths, so 0 is passed on and 75 kept; the next
    // motion of 1 makes 150, so 1 is passed on and 50 kept. Division truncates toward zero, so
    // negative motion works alike.
    drag_rx += k * *dmx;
    *dmx = drag_rx / 100;
    drag_rx -= *dmx * 100;
    drag_ry += k * *dmy;
    *dmy = drag_ry / 100;
    drag_ry -= *dmy * 100;
}

// Runs the guest's handler as a far call, with the event bits, buttons, position and motion
// counters in registers. The whole CPU state is saved first and put back afterwards, so the
// interrupted code sees none of the handler's register changes.
static void call_mouse_handler(uint32_t events, int32_t buttons, int32_t x, int32_t y) {
    CpuState saved = cpu;
    EAX = events;
    EBX = (uint32_t)buttons;
    ECX = (uint32_t)x;
    EDX = (uint32_t)y;
    // The low 16 bits are sign-extended, so a counter of 40000 arrives as -25536.
    ESI = (uint32_t)(int32_t)(int16_t)mickey_x;
    EDI = (uint32_t)(int32_t)(int16_t)mickey_y;
    // Selector first, then offset: the handler's far return pops the marker, which is how
    // guest_call_checked is told where the call ends.
    ESP -= 4;
    WD(ESP, cpu.sreg[SEG_CS]);
    ESP -= 4;
    WD(ESP, MOUSE_RETURN_MARKER);
    in_isr++;
    guest_call_checked(cb_off, MOUSE_RETURN_MARKER);
    in_isr--;
    cpu = saved;
}

void mouse_update(int32_t x, int32_t y, int32_t buttons, int32_t dmx, int32_t dmy) {
    // Comes first because it needs the old mbuttons, and because the motion event and the counters
    // below use the scaled distances.
    scale_drag(buttons, &dmx, &dmy);
    uint32_t events = 0;
    // Distances alone also count as motion, as when the position is already held at the edge of
    // its range.
    if (x != mx || y != my || dmx || dmy) events |= 0x01;
    for (int b = 0; b < 3; b++) {
        bool now = buttons & (1 << b), before = mbuttons & (1 << b);
        if (now && !before) {
            // Two bits per button: presses are 02h, 08h and 20h for buttons 0 to 2, and releases
            // 04h, 10h and 40h.
            events |= 0x02u << (2 * b);
            press_count[b]++;
            press_x[b] = x;
            press_y[b] = y;
        } else if (!now && before) {
            events |= 0x04u << (2 * b);
            release_count[b]++;
            release_x[b] = x;
            release_y[b] = y;
        }
    }
    mickey_x += dmx;
    mickey_y += dmy;
    mx = x;
    my = y;
    // The state is complete before the handler is called, so an int 33h made from inside it reads
    // the new values.
    mbuttons = buttons;
    if ((events & cb_mask) && cb_off) call_mouse_handler(events, buttons, x, y);
}

static void button_data(HleRegs *r, int32_t *count, int32_t *px, int32_t *py) {
    // The remainder keeps the index inside the three-entry arrays.
    int b = (int)((r->ebx & 0xFFFF) % 3);
    hle_set16(&r->eax, (uint32_t)mbuttons);
    hle_set16(&r->ebx, (uint32_t)count[b]);
    hle_set16(&r->ecx, (uint32_t)px[b]);
    hle_set16(&r->edx, (uint32_t)py[b]);
    // Only the button asked for starts counting anew; its last position is kept.
    count[b] = 0;
}

static void set_range(HleRegs *r, int32_t *lo, int32_t *hi, int32_t *pos) {
    // The bounds may come in either order, and the current position is moved into the new range at
    // once.
    int32_t a = (int16_t)r->ecx, b = (int16_t)r->edx;
    *lo = a < b ? a : b;
    *hi = a < b ? b : a;
    *pos = clamp(*pos, *lo, *hi);
}

static void install_handler(HleRegs *r) {
    cb_mask = (uint16_t)r->ecx;
    cb_sel = r->es;
    cb_off = r->edx;
}

void input_int33(HleRegs *r) {
    uint32_t ax = r->eax & 0xFFFF;
    rt_log(LOG_TRACE, "int33 ax=%04x bx=%04x cx=%04x dx=%04x", ax, r->ebx & 0xFFFF, r->ecx & 0xFFFF,
           r->edx & 0xFFFF);
    switch (ax) {
    case 0x0000:
    case 0x0021:  // reset: only the handler mask
        // An empty mask is enough to silence the handler, since mouse_update tests it before each
        // call. Position, ranges and counters survive.
        cb_mask = 0;
        hle_set16(&r->eax, 0xFFFF);
        hle_set16(&r->ebx, 2);
        break;
    case 0x0001: case 0x0002: case 0x000A: case 0x000F:
    case 0x0010: case 0x0013: case 0x001A: case 0x001D:  // cursor shape, ratios: accepted
        break;
    case 0x0003:  // status
        hle_set16(&r->ebx, (uint32_t)mbuttons);
        hle_set16(&r->ecx, (uint32_t)mx);
        hle_set16(&r->edx, (uint32_t)my);
        break;
    case 0x0004:  // set position
        mx = clamp((int16_t)r->ecx, mx_min, mx_max);
        my = clamp((int16_t)r->edx, my_min, my_max);
        break;
    case 0x0005: button_data(r, press_count, press_x, press_y); break;        // press data
    case 0x0006: button_data(r, release_count, release_x, release_y); break;  // release data
    case 0x0007: set_range(r, &mx_min, &mx_max, &mx); break;                  // horizontal range
    case 0x0008: set_range(r, &my_min, &my_max, &my); break;                  // vertical range
    case 0x000B:  // motion counters
        hle_set16(&r->ecx, (uint32_t)mickey_x);
        hle_set16(&r->edx, (uint32_t)mickey_y);
        // Cleared on reading, so each call reports the motion since the one before.
        mickey_x = mickey_y = 0;
        break;
    case 0x000C:  // install handler
        install_handler(r);
        rt_log(LOG_DEBUG, "mouse event handler %04x:%08x mask %#x", r->es, r->edx, r->ecx & 0xFFFF);
        break;
    case 0x0014: {  // exchange handler
        // The old values are copied first, since install_handler overwrites them and the registers
        // still hold the new ones.
        uint16_t old_mask = cb_mask, old_sel = cb_sel;
        uint32_t old_off = cb_off;
        install_handler(r);
        hle_set16(&r->ecx, old_mask);
        r->es = old_sel;
        r->edx = old_off;
        break;
    }
    case 0x001B:  // sensitivity
        hle_set16(&r->ebx, 50);
        hle_set16(&r->ecx, 50);
        hle_set16(&r->edx, 50);
        break;
    case 0x0024:  // driver version
        hle_set16(&r->ebx, 0x0626);
        hle_set16(&r->ecx, 0x0400);
        break;
    default: rt_log(LOG_DEBUG, "int 33h ax=%04x ignored", ax); break;
    }
}

// ---- the consumer -----------------------------------------------------------

bool input_take_event(InputEvent *ev) {
    pthread_mutex_lock(&qlock);
    bool any = qhead != qtail;
    if (any) {
        *ev = queue[qhead];
        qhead = (qhead + 1) % INPUT_RING;
    }
    pthread_mutex_unlock(&qlock);
    return any;
}

void input_service(void) {
    // Each event has left the ring and the lock is free again before it is handled, so guest code
    // run from here can't block a producer.
    for (InputEvent ev; input_take_event(&ev);) {
        switch (ev.kind) {
        case EV_KEY: key_event(ev); break;
        case EV_POINTER: pointer_event(ev.a, ev.b, ev.c); break;
        case EV_MOTION: motion_event(ev.a, ev.b, ev.c); break;
        default: break;
        }
    }
}

// ---- queries ----------------------------------------------------------------

int input_key_held(int code) { return held[code & 0x1FF] != 0; }
int input_mouse_buttons(void) { return mbuttons; }

int input_host_pointer(int *x, int *y) {
    if (last_px < 0) return 0;
    *x = last_px;
    *y = last_py;
    return 1;
}

int input_game_pointer(int *x, int *y) {
    int32_t gx, gy;
    if (!game_cursor(&gx, &gy)) return 0;
    *x = gx;
    *y = gy;
    return 1;
}

int input_drag_board(void) { return settings_get("drag_board", 1) != 0; }
// Reads and clears in one atomic step, so steps pushed at the same moment are kept for the next
// call.
int input_take_wheel(void) { return wheel_steps.exchange(0); }
