// Hardware interrupts are not asynchronous here: the timer and frame threads
// only count and raise rt_irq_pending, and the guest thread delivers at the
// points translated code chooses (backward jumps, STI, HLT) or where the
// runtime waits.
#include "runtime/irq.h"

#include "runtime/hle.h"
#include "runtime/irq_deps.h"

volatile uint32_t rt_irq_pending;
uint32_t in_isr;
std::atomic<uint32_t> pit_pending{0};
std::atomic<uint32_t> pit_divisor{65536};
uint64_t pit_epoch_us;
uint64_t (*irq_clock)(void) = host_time_us;

static std::atomic<bool> paused{false};

enum : uint32_t {
    PIT_HZ = 1193182,
    PIT_MIN_PERIOD_US = 500,
    PIT_RESYNC_US = 100000,
    FRAME_TICK_US = 4000,
    FRAME_IDLE_US = 100000,
    TICKS_PER_DELIVERY = 8,
    BIOS_TICKS_PER_DAY = 0x1800B0,
    BIOS_TICK_COUNT = 0x46C,
    BIOS_MIDNIGHT = 0x470,
    THREAD_STACK = 1 << 20,
};

// Channel 0 command state; guest thread only.
static uint32_t pit_access = 3;  // 1 low byte, 2 high byte, 3 low then high
static bool pit_lohi_flip;
static uint16_t pit_new_div;
static uint16_t pit_latch;
static bool pit_latched;
static bool pit_read_flip;
static uint8_t pic_mask[2];  // master (21h), slave (A1h)

// Set while the guest thread sleeps in irq_wait, so that a raise costs a
// wake-up call only when someone waits.
static std::atomic<uint32_t> irq_sleeping{0};

void irq_raise(void) {
    // Sequentially consistent together with the clear in rt_service_irq: an
    // event counted after the guest drained always leaves the flag set. And
    // with irq_wait's order (announce, then look): either the raiser sees the
    // sleeper or the sleeper sees the flag.
    __atomic_store_n(&rt_irq_pending, 1, __ATOMIC_SEQ_CST);
    if (irq_sleeping.load(std::memory_order_seq_cst)) host_wake_word(&rt_irq_pending);
}

void irq_wait(void) {
    irq_sleeping.store(1, std::memory_order_seq_cst);
    while (!__atomic_load_n(&rt_irq_pending, __ATOMIC_SEQ_CST)) host_wait_word(&rt_irq_pending, 0);
    irq_sleeping.store(0, std::memory_order_relaxed);
}

void irq_timer_tick(void) {
    pit_pending.fetch_add(1, std::memory_order_seq_cst);
    irq_raise();
}

uint64_t pit_next_deadline(uint64_t deadline, uint64_t now) {
    uint64_t period = (uint64_t)pit_divisor.load(std::memory_order_relaxed) * 1000000 / PIT_HZ;
    if (period < PIT_MIN_PERIOD_US) period = PIT_MIN_PERIOD_US;
    deadline += period;
    // Far behind (a stalled host): drop the missed ticks instead of a burst.
    if (deadline + PIT_RESYNC_US < now) deadline = now;
    return deadline;
}

static void timer_thread(void) {
    uint64_t deadline = host_time_us();
    for (;;) {
        // Absolute deadlines: sleep overshoot does not accumulate into drift.
        deadline = pit_next_deadline(deadline, host_time_us());
        host_sleep_until_us(deadline);
        irq_timer_tick();
    }
}

uint64_t frame_thread_wake(uint64_t now, uint64_t due) {
    uint64_t soonest = now + FRAME_TICK_US, latest = now + FRAME_IDLE_US;
    return due < soonest ? soonest : due > latest ? latest : due;
}

static void frame_thread(void) {
    // Keeps the video fallback serviced while the timer is slow (input raises
    // the flag itself). The fallback presents at most every 16 ms, so the
    // thread sleeps until it can, in ticks of at least 4 ms: a still game
    // is not woken for nothing.
    for (;;) {
        host_sleep_until_us(frame_thread_wake(host_time_us(), video_tick_due()));
        irq_raise();
    }
}

void irq_init(void) {
    pit_epoch_us = host_time_us();
    if (!host_thread(timer_thread, THREAD_STACK) || !host_thread(frame_thread, THREAD_STACK))
        fatal("cannot start timer threads");
}

void bios_tick(void) {
    uint32_t ticks = RD(BIOS_TICK_COUNT) + 1;
    if (ticks >= BIOS_TICKS_PER_DAY) {
        ticks = 0;
        WB(BIOS_MIDNIGHT, 1);
    }
    WD(BIOS_TICK_COUNT, ticks);
}

static void deliver_tick(void) {
    if (pic_mask[0] & 1) return;
    if (pm_vector_hooked(0x08)) {
        call_guest_isr(pm_vector_get(0x08, nullptr));
        return;
    }
    bios_tick();
    if (pm_vector_hooked(0x1C)) call_guest_isr(pm_vector_get(0x1C, nullptr));
}

void rt_service_irq(void) {
    if (in_isr || !cpu.iflag) return;  // the flag stays set for the next chance
    while (paused.load(std::memory_order_acquire)) host_sleep_us(20000);
    __atomic_store_n(&rt_irq_pending, 0, __ATOMIC_SEQ_CST);
    input_service();
    uint32_t n = pit_pending.exchange(0, std::memory_order_seq_cst);
    // A burst would run the game's clock ahead; a slower clock is the lesser harm.
    if (n > TICKS_PER_DELIVERY) n = TICKS_PER_DELIVERY;
    for (uint32_t i = 0; i < n; i++) deliver_tick();
    video_frame_tick();
}

void rt_pause(bool on) {
    rt_log(LOG_INFO, "%s", on ? "paused: the app went to the background" : "running again");
    paused.store(on, std::memory_order_release);
}

static uint16_t pit_count_now(void) {
    uint64_t elapsed = (irq_clock() - pit_epoch_us) * PIT_HZ / 1000000;
    uint32_t divisor = pit_divisor.load(std::memory_order_relaxed);
    return (uint16_t)(divisor - elapsed % divisor);
}

void pit_port_out(uint32_t port, uint32_t value) {
    value &= 0xFF;
    if (port == 0x43) {
        if (value > 0x3F) return;  // channels 1 and 2, read-back
        uint32_t access = (value >> 4) & 3;
        if (access) {
            pit_access = access;
            pit_lohi_flip = false;
        } else {
            pit_latch = pit_count_now();
            pit_latched = true;
        }
        pit_read_flip = false;
        return;
    }
    if (port != 0x40) return;
    uint32_t divisor;
    if (pit_access == 1) {
        divisor = value;
    } else if (pit_access == 2) {
        divisor = value << 8;
    } else if (!pit_lohi_flip) {
        pit_new_div = (uint16_t)value;
        pit_lohi_flip = true;
        return;
    } else {
        divisor = value << 8 | (pit_new_div & 0xFF);
        pit_lohi_flip = false;
    }
    if (divisor == 0) divisor = 65536;
    pit_divisor.store(divisor, std::memory_order_relaxed);
    rt_log(LOG_INFO, "PIT channel 0 set to %.1f Hz", (double)PIT_HZ / divisor);
}

uint8_t pit_port_in(uint32_t port) {
    if (port != 0x40) return 0xFF;
    uint16_t v = pit_latched ? pit_latch : pit_count_now();
    if (pit_access == 1 || pit_access == 2) {
        pit_latched = false;
        return pit_access == 1 ? (uint8_t)v : (uint8_t)(v >> 8);
    }
    if (!pit_read_flip) {
        pit_read_flip = true;
        return (uint8_t)v;
    }
    pit_read_flip = false;
    pit_latched = false;
    return (uint8_t)(v >> 8);
}

void pic_port_out(uint32_t port, uint32_t value) {
    // End of interrupt and initialisation words (20h, A0h) need no emulation.
    if (port == 0x21) pic_mask[0] = (uint8_t)value;
    else if (port == 0xA1) pic_mask[1] = (uint8_t)value;
}

uint8_t pic_port_in(uint32_t port) {
    if (port == 0x21) return pic_mask[0];
    if (port == 0xA1) return pic_mask[1];
    return 0;
}
