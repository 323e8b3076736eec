// TEMPORARY: declarations of what the DOS services use from other modules.
#pragma once
#include <stdint.h>
#include "runtime/hle.h"
enum { LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG, LOG_TRACE };
extern "C" {
extern int log_level;
void rt_log(int level, const char *fmt, ...);
[[noreturn]] void rt_exit(int code);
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
