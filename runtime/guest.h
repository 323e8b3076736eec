// TEMPORARY: declarations of what the DOS services use from other modules.
#pragma once
#include <stdint.h>
#include "runtime/hle.h"
// Gives the DOS services their view of logging, paths, vectors, memory and the CPU registers, with
// guest addresses turned into host ones by adding GUEST_BASE.
enum { LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG, LOG_TRACE };
extern "C" {
extern int log_level;
void rt_log(int level, const char *fmt, ...);
[[noreturn]] void rt_exit(int code);
// The frame's real_mode flag decides the result: segment * 16 + offset on 16-bit values, or the
// selector's base plus the full offset.
uint32_t regs_lin(HleRegs *r, uint32_t seg, uint32_t off);
void input_int16(HleRegs *r);
int dos_to_host(const char *dos, char *out, size_t out_size, int must_exist);
}
extern char game_dir[];
extern char dos_cwd[256];
void pm_vector_set(uint32_t v, uint32_t sel, uint32_t off);
uint32_t pm_vector_get(uint32_t v, uint32_t *sel);
uint32_t dosmem_alloc(uint32_t paragraphs, uint16_t *segment, uint16_t *selector);
int dosmem_find(uint32_t key, bool flag);
void dosmem_free(int index);
uint32_t dosmem_largest(void);
static inline uint8_t *guest_ptr(uint32_t a) { return (uint8_t *)(uintptr_t)(GUEST_BASE + a); }
extern "C" [[noreturn]] void fatal(const char *fmt, ...);
const char *user_dir(void);
const char *platform_base_dir(void);
extern "C" {
extern volatile int rt_irq_pending;
void rt_service_irq(void);
void rt_hlt(void);
int settings_get(const char *key, int def);
uint32_t video_width(void);
uint32_t video_height(void);
}
// A depth count rather than a flag: it goes up before a handler runs and down after it.
extern int in_isr;
extern int opt_scroll_speed;
bool pm_vector_hooked(uint32_t v);
// Register changes made by the handler are lost, because the whole cpu state is restored
// afterwards.
void call_guest_isr(uint32_t v);
void guest_call_checked(uint32_t target, uint32_t marker);
uint32_t module_mouse_xy(void);
int64_t host_time_us(void);
#define SEG_CS 1
typedef struct { uint32_t reg[8]; uint16_t sreg[6]; } CpuState;
extern CpuState cpu;
#define EAX cpu.reg[0]
#define ECX cpu.reg[1]
#define EDX cpu.reg[2]
#define EBX cpu.reg[3]
#define ESP cpu.reg[4]
#define ESI cpu.reg[6]
#define EDI cpu.reg[7]
// The cast wraps the address to 32 bits before GUEST_BASE is added.
#define WD(a, v) (*(uint32_t *)(uintptr_t)(GUEST_BASE + (uint32_t)(a)) = (v))
