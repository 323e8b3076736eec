// Programmable interval timer (channel 0), interrupt controller masks and the
// delivery of hardware interrupts at the guest's safe points.
#ifndef KLB_IRQ_H
#define KLB_IRQ_H

#include <stdint.h>

#include "cpu.h"  // rt_irq_pending and rt_service_irq

#include <atomic>

// Nesting count of runtime-made calls into guest code; delivery waits while nonzero.
extern uint32_t in_isr;

void irq_init(void);
void bios_tick(void);
void rt_pause(bool on);

uint8_t pit_port_in(uint32_t port);
void pit_port_out(uint32_t port, uint32_t value);
uint8_t pic_port_in(uint32_t port);
void pic_port_out(uint32_t port, uint32_t value);

// Timer state shared with the timer thread.
extern std::atomic<uint32_t> pit_pending;
extern std::atomic<uint32_t> pit_divisor;
extern uint64_t pit_epoch_us;
// Clock behind the emulated count; the host monotonic clock unless replaced.
extern uint64_t (*irq_clock)(void);

// One step of the timer thread: the next absolute deadline after `deadline`.
uint64_t pit_next_deadline(uint64_t deadline, uint64_t now);
// When the frame thread raises the flag next: when the video fallback can
// present (due), but at least 4 ms and at most 100 ms after now.
uint64_t frame_thread_wake(uint64_t now, uint64_t due);
// One timer expiry: a tick counted and the pending flag raised.
void irq_timer_tick(void);
// Raises the pending flag from any thread, waking the guest thread when it
// waits for it.
void irq_raise(void);
// Guest thread: blocks until the pending flag is set.
void irq_wait(void);

#endif
