// Host layer (reservation, commit, threads, fault signals, clock, sleeps),
// guest memory and the guest thread.
#ifndef KLB_HOST_POSIX_H
#define KLB_HOST_POSIX_H

#include <stdint.h>

// Guest address 0 lives at GUEST_BASE; the reserve covers 4 GiB plus a tail so
// an 8-byte access at FFFFFFFFh stays inside it.
#define GUEST_RESERVE 0x100010000ULL
#define GUEST_LOW_COMMIT 0x110000u
#define GUEST_STACK_BYTES (256ull << 20)

typedef void (*HostFaultReport)(uint64_t address, int sig);

bool host_reserve(uint64_t address, uint64_t length);
bool host_commit(uint64_t address, uint64_t length);
// Detached thread with its own alternate signal stack, so a stack overflow
// can still be reported. On failure errno tells why.
bool host_thread(void (*body)(void), uint64_t stack_bytes);
void host_fault_handler(HostFaultReport report);
// SIGINT and SIGTERM only note themselves, for the main loop to end the run
// through the orderly exit; threads started by host_thread never take them.
void host_catch_stop_signals(void);
// The stop signal that arrived, or 0.
int host_stop_signal(void);
// True when the address lies in the guard zone below the calling thread's
// stack (a stack started by host_thread).
bool host_stack_guard(uint64_t address);
// C linkage: patch sources and the generated code bind it by name.
extern "C" uint64_t host_time_us(void);
void host_sleep_us(uint64_t us);
void host_sleep_until_us(uint64_t deadline);
// Sleeps while *word holds value (a futex): returns when another thread has
// changed the word and called host_wake_word, and at times without a change.
void host_wait_word(volatile uint32_t *word, uint32_t value);
void host_wake_word(volatile uint32_t *word);

extern "C" void mem_commit(uint32_t address, uint32_t size);
void fault_report(uint64_t host_address, int sig);

// Start-up: fault handler, reserve, low memory and the BIOS data area.
void guest_mem_init(void);
// Places one image object at its guest address.
void guest_mem_load(uint32_t base, uint32_t size, const void *bytes);

// Starts the guest thread at entry with the given initial ESP; the entry must
// be in the function map (dispatch_init).
void guest_start(uint32_t entry, uint32_t esp);
// The CPU as the guest starts: flat CS, DS and SS, the given ES and ESP, FPU reset.
void guest_cpu_reset(uint16_t es, uint32_t esp);
void guest_thread(void);

#endif
