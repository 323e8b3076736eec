// Keeps host control flow and the guest stack in agreement: translated code
// calls and returns with host calls, the guest may return elsewhere (longjmp,
// pop-and-jump, handler chaining) and the return check lands here.
#include "runtime/dispatch.h"

#include <stdlib.h>

#include "cpu.h"
#include "runtime/hle.h"
#include "runtime/log.h"

// Finds the host function for a guest address and reconciles guest returns that go astray.
// dispatch_init fills the map first; rt_call and rt_jump then index it by address and pass magic
// addresses to run_magic. Callers record the expected return address on rt_shadow and compare it
// with cpu.last_ret afterwards. On a difference rt_ret_mismatch either continues at the actual
// address until control comes back, or tells the caller to unwind to an outer frame.
uint32_t rt_shadow[RT_SHADOW_SIZE];
uint32_t rt_shadow_top;

uint32_t fn_lo, fn_hi;
GuestFn *fn_map;

// Callback i answers at MAGIC_CALLBACK_BASE + 16 * i.
static void (*magic_cbs[MAGIC_CB_MAX])(void);
static uint32_t magic_cb_count;
// Borrowed from the caller of dispatch_init, so the array must outlive all guest execution.
static const uint32_t *resume_points;
static uint32_t resume_count;

void dispatch_init(const GuestFunc *rows, uint32_t count, const uint32_t *resume, uint32_t nresume) {
    resume_points = resume;
    resume_count = nresume;
    // fn_lo and fn_hi then stay equal, which makes every range check fail before fn_map is
    // touched.
    if (count == 0) return;
    // The bounds come from every row, not the first and last, so a row out of
    // order cannot land outside the map.
    uint32_t lo = rows[0].addr, hi = rows[0].addr;
    for (uint32_t i = 1; i < count; i++) {
        if (rows[i].addr < lo) lo = rows[i].addr;
        if (rows[i].addr > hi) hi = rows[i].addr;
    }
    // Computed in 64 bits so a full address span cannot wrap to 0. Rows at 0x1000 and 0x1010 need
    // 17 entries; those without a function stay null.
    uint64_t n = (uint64_t)hi - lo + 1;
    GuestFn *map = (GuestFn *)calloc(n, sizeof *map);
    if (!map) fatal("cannot allocate the guest function map (%llu entries)", (unsigned long long)n);
    for (uint32_t i = 0; i < count; i++) map[rows[i].addr - lo] = rows[i].fn;
    fn_lo = lo;
    fn_hi = (uint32_t)(hi + 1);  // one past 0xFFFFFFFF cannot happen: that is a magic address
    fn_map = map;
}

GuestFn find_guest_fn(uint32_t a) {
    // Unsigned subtraction wraps for addresses below fn_lo, so one comparison covers both ends.
    if (a - fn_lo >= fn_hi - fn_lo || !fn_map) return nullptr;
    return fn_map[a - fn_lo];
}

bool is_magic(uint32_t a) { return a >= MAGIC_VECTOR_BASE && a < MAGIC_END; }

// Registering the same function again returns its existing address and takes no new slot.
uint32_t rt_register_cb(void (*fn)(void)) {
    for (uint32_t i = 0; i < magic_cb_count; i++)
        if (magic_cbs[i] == fn) return MAGIC_CALLBACK_BASE + 16 * i;
    if (magic_cb_count == MAGIC_CB_MAX) fatal("too many runtime callbacks");
    magic_cbs[magic_cb_count] = fn;
    return MAGIC_CALLBACK_BASE + 16 * magic_cb_count++;
}

static void run_magic(uint32_t a) {
    if (a >= MAGIC_UNUSED_BASE) {
        if (a < MAGIC_CALLBACK_BASE || (a & 15) || a >= MAGIC_CALLBACK_BASE + 16 * magic_cb_count)
            fatal("call to unknown runtime address %#x", a);
        // Stands where a translated function would; it pops its own return address.
        magic_cbs[(a - MAGIC_CALLBACK_BASE) / 16]();
        return;
    }
    // Vectors lie 16 bytes apart. The guest stack holds an interrupt frame of 12 bytes, with the
    // return address at ESP and the flags at ESP + 8, which is popped here as an interrupt return
    // would.
    int served = hle_interrupt((int)((a - MAGIC_VECTOR_BASE) / 16));
    cpu.last_ret = RD(ESP);
    uint32_t f = RD(ESP + 8);
    ESP += 12;
    // A served interrupt reports through CF (bit 0) and ZF (bit 6); the other flags come from the
    // frame. Saved flags 0x246 with cf 1 and zf 0 become 0x207.
    if (served) f = (f & ~0x41u) | (cpu.cf & 1) | (cpu.zf & 1) << 6;
    SET_EFLAGS(f);
}

void rt_call(uint32_t target) {
    if (target - fn_lo < fn_hi - fn_lo) {
        GuestFn f = fn_map[target - fn_lo];
        if (f) return f();
    }
    if (!is_magic(target))
        fatal("indirect call to untranslated address %#x (return address %#x); add it to extra_entries in the config",
              target, RD(ESP));
    run_magic(target);
}

void rt_jump(uint32_t target) {
    if (target - fn_lo < fn_hi - fn_lo) {
        GuestFn f = fn_map[target - fn_lo];
        if (f) return f();
    }
    if (!is_magic(target)) fatal("indirect jump to untranslated address %#x", target);
    run_magic(target);
}

void shadow_push(uint32_t ret) {
    // With a full stack rt_bad_ret reports the call depth rather than a wrong return.
    if (rt_shadow_top >= RT_SHADOW_SIZE) rt_bad_ret(ret, 0);
    rt_shadow[rt_shadow_top++] = ret;
}

void rt_bad_ret(uint32_t expected, uint32_t site) {
    if (rt_shadow_top >= RT_SHADOW_SIZE) fatal("guest call depth exceeds %u", (unsigned)RT_SHADOW_SIZE);
    fatal("call at %#x returned to %#x instead of %#x (guest stack out of sync)", site, cpu.last_ret, expected);
}

// Returns 0 once the guest is back at expected, and 1 when the caller must itself return because
// the target belongs to an outer frame or a resume point.
int rt_ret_mismatch(uint32_t expected, uint32_t site) {
    uint32_t actual = cpu.last_ret;
    if (actual == expected) return 0;
    for (;;) {
        for (uint32_t i = rt_shadow_top; i-- > 0;)
            if (rt_shadow[i] == actual) return 1;
        for (uint32_t i = 0; i < resume_count; i++)
            if (resume_points[i] == actual) {
                rt_log(LOG_DEBUG, "longjmp from the call at %#x to %#x", site, actual);
                return 1;
            }
        GuestFn f;
        if (is_magic(actual)) {
            run_magic(actual);
        } else if ((f = find_guest_fn(actual))) {
            rt_log(LOG_TRACE, "ret at call %#x continues at %#x", site, actual);
            if (rt_shadow_top >= RT_SHADOW_SIZE) rt_bad_ret(expected, 0);
            // Recorded while f runs, so a nested call that sees a return to expected unwinds to
            // here.
            rt_shadow[rt_shadow_top++] = expected;
            f();
            rt_shadow_top--;
        } else {
            rt_bad_ret(expected, site);
        }
        actual = cpu.last_ret;
        if (actual == expected) return 0;
    }
}

// Pushes only the shadow entry; the guest stack must already hold ret. The entry is dropped before
// the check, so the search sees only outer frames. Unwinding past this host caller is fatal.
void guest_call_checked(uint32_t target, uint32_t ret) {
    shadow_push(ret);
    rt_call(target);
    rt_shadow_top--;
    if (cpu.last_ret != ret && rt_ret_mismatch(ret, 0))
        fatal("code called from the runtime at %#x unwound past it (returned to %#x)", target, cpu.last_ret);
}
