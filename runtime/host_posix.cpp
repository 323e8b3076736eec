// POSIX host layer, guest memory and the guest thread. The guest space is one
// fixed reservation: generated code adds GUEST_BASE to every address and has
// no fallback, so a reservation elsewhere is useless.
#include "runtime/host_posix.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "cpu.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/log.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// Large enough for fatal's formatting and the dump when the thread's own stack is gone.
static const size_t ALT_STACK_BYTES = 256 * 1024;
// A frame bigger than the guard would jump over it into a neighbouring mapping.
static const size_t STACK_GUARD_BYTES = 1 << 20;

CpuState cpu;

// Set before the handlers are installed, because fault_signal calls it without a null check.
static HostFaultReport fault_cb;
// Per thread: both stay 0 in a thread not started by host_thread, and host_stack_guard then
// answers false.
static thread_local uint64_t stack_guard_lo, stack_guard_hi;

static uint64_t host_page(void) {
    static uint64_t page;
    if (!page) page = (uint64_t)sysconf(_SC_PAGESIZE);
    return page;
}

// PROT_NONE makes the range fault on access until host_commit opens it. With the flag honoured, an
// occupied range gives MAP_FAILED instead of replacing what is mapped there.
bool host_reserve(uint64_t address, uint64_t length) {
    void *p = mmap((void *)(uintptr_t)address, length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Kernels before 4.17 ignore the flag and treat the address as a hint.
    if ((uint64_t)(uintptr_t)p != address) {
        munmap(p, length);
        return false;
    }
    return true;
}

// mprotect works on whole pages, so the range is rounded outwards: with 4 KiB pages, address
// 0x1800 and length 0x1000 open 0x1000 to 0x3000. Committing a page again keeps its contents.
bool host_commit(uint64_t address, uint64_t length) {
    uint64_t page = host_page();
    uint64_t lo = address & ~(page - 1);
    uint64_t hi = (address + length + page - 1) & ~(page - 1);
    return mprotect((void *)(uintptr_t)lo, hi - lo, PROT_READ | PROT_WRITE) == 0;
}

// Each thread needs its own: a handler cannot run on a stack that has just overflowed. Without
// memory the thread goes on without one.
static void alt_stack_install(void) {
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = malloc(ALT_STACK_BYTES);
    if (!ss.ss_sp) return;
    ss.ss_size = ALT_STACK_BYTES;
    sigaltstack(&ss, nullptr);
}

struct ThreadStart {
    void (*body)(void);
};

static void *thread_main(void *arg) {
    ThreadStart start = *(ThreadStart *)arg;
    free(arg);
    alt_stack_install();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr;
        size_t size, guard;
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_getguardsize(&attr, &guard);
        // The address is the lowest usable byte and the stack grows down, so the guard is the zone
        // just below it.
        stack_guard_hi = (uint64_t)(uintptr_t)addr;
        stack_guard_lo = stack_guard_hi - guard;
        pthread_attr_destroy(&attr);
    }
    start.body();
    return nullptr;
}

bool host_thread(void (*body)(void), uint64_t stack_bytes) {
    ThreadStart *start = (ThreadStart *)malloc(sizeof *start);
    if (!start) return false;
    start->body = body;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_attr_setguardsize(&attr, STACK_GUARD_BYTES);
    // The new thread inherits the mask: stop signals go to the main thread.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before creation rather than inside the new thread, which leaves no moment when that
    // thread could take a stop signal.
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    pthread_t t;
    int rc = pthread_create(&t, &attr, thread_main, start);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error instead of setting errno. thread_main has not run, so the
    // block still belongs to this function.
    if (rc != 0) {
        free(start);
        errno = rc;  // callers report why
    }
    return rc == 0;
}

bool host_stack_guard(uint64_t address) {
    return stack_guard_hi && address >= stack_guard_lo && address < stack_guard_hi;
}

// The kernel runs this on the thread that faulted, so the thread-local guard bounds are the right
// ones.
static void fault_signal(int sig, siginfo_t *si, void *) {
    fault_cb((uint64_t)(uintptr_t)si->si_addr, sig);
}

void host_fault_handler(HostFaultReport report) {
    fault_cb = report;
    alt_stack_install();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fault_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

static volatile sig_atomic_t stop_signal;

static void note_stop(int sig) { stop_signal = sig; }

void host_catch_stop_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    static const int stops[] = {SIGINT, SIGTERM};
    for (int sig : stops) {
        // A signal ignored by whoever started us (a background job) stays so.
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

int host_stop_signal(void) { return stop_signal; }

uint64_t host_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void host_sleep_us(uint64_t us) {
    struct timespec ts;
    ts.tv_sec = (time_t)(us / 1000000u);
    // tv_nsec must stay below one second: 1,500,000 us becomes 1 s and 500,000,000 ns.
    ts.tv_nsec = (long)(us % 1000000u) * 1000;
    nanosleep(&ts, nullptr);
}

void host_sleep_until_us(uint64_t deadline) {
    uint64_t now = host_time_us();
    // A passed deadline must not reach the subtraction, which would wrap to an enormous sleep.
    if (deadline > now) host_sleep_us(deadline - now);
}

// The kernel compares the word with value as it goes to sleep, so a change made just before
// returns at once and no wake-up is lost. Callers loop, as irq_wait does, since a return proves no
// change.
void host_wait_word(volatile uint32_t *word, uint32_t value) {
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void host_wake_word(volatile uint32_t *word) {
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void mem_commit(uint32_t address, uint32_t size) {
    uint64_t lo = address & ~0xFFFull;
    // Summed in 64 bits so that a range ending at 4 GiB does not wrap: 0xFFFFF800 + 0x800 ends at
    // 0x100000000.
    uint64_t hi = ((uint64_t)address + size + 0xFFF) & ~0xFFFull;
    if (!host_commit(GUEST_BASE + lo, hi - lo)) fatal("cannot commit guest memory %#x+%#x", address, size);
}

void fault_report(uint64_t host_address, int sig) {
    // An address below GUEST_BASE wraps to a huge value, so the single comparison rejects both
    // sides of the reserve.
    uint64_t g = host_address - GUEST_BASE;
    if (g < GUEST_RESERVE) fatal("guest memory fault (signal %d) at guest address %#llx", sig, (unsigned long long)g);
    if (host_stack_guard(host_address))
        fatal("host stack exhausted (signal %d at %#llx): guest calls or jumps nest too deeply", sig,
              (unsigned long long)host_address);
    fatal("host fault (signal %d) at %#llx", sig, (unsigned long long)host_address);
}

void guest_mem_init(void) {
    // First, so that a fault in the steps below is reported. The order after it is fixed too:
    // reserve, commit, then the writes, which land in the committed low range.
    host_fault_handler(fault_report);
    if (!host_reserve(GUEST_BASE, GUEST_RESERVE))
        fatal("cannot reserve the 4 GiB guest address space at %#llx", (unsigned long long)GUEST_BASE);
    if (!host_commit(GUEST_BASE, GUEST_LOW_COMMIT)) fatal("cannot commit guest memory %#x+%#x", 0u, GUEST_LOW_COMMIT);
    WW(0x410, 33);
    WW(0x413, 640);
    WW(0x463, 0x3D4);
    WB(0x484, 24);
}

void guest_mem_load(uint32_t base, uint32_t size, const void *bytes) {
    mem_commit(base, size);
    memcpy((void *)(uintptr_t)(GUEST_BASE + base), bytes, size);
}

// The thread body takes no arguments, so guest_start leaves them here before creating the thread.
static uint32_t start_entry, start_esp;

void guest_start(uint32_t entry, uint32_t esp) {
    start_entry = entry;
    start_esp = esp;
    if (!host_thread(guest_thread, GUEST_STACK_BYTES)) fatal("cannot start the guest thread");
}

void guest_cpu_reset(uint16_t es, uint32_t esp) {
    // Clears everything, so it has to precede the selector loads. iflag must be set afterwards, or
    // rt_service_irq delivers nothing.
    memset(&cpu, 0, sizeof cpu);
    cpu.fcw = 0x37F;
    cpu.ftag = 0xFFFF;
    cpu.iflag = 1;
    rt_load_seg(SEG_CS, 0x08);
    rt_load_seg(SEG_DS, 0x10);
    rt_load_seg(SEG_SS, 0x10);
    rt_load_seg(SEG_ES, es);
    ESP = esp;
}

void guest_thread(void) {
    // ES holds the program segment prefix, as the DOS extender leaves it.
    guest_cpu_reset(0x18, start_esp);
    rt_log(LOG_INFO, "starting guest at %#x, esp %#x", start_entry, ESP);
    guest_started = 1;
    // Puts a zero in the return address slot, as if a caller had pushed it: the guest starts with
    // ESP 4 below start_esp.
    ESP -= 4;
    WD(ESP, 0);
    GuestFn f = find_guest_fn(start_entry);
    if (!f) fatal("entry point %#x not translated", start_entry);
    f();
    fatal("guest entry point returned");
}
