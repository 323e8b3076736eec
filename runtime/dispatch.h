// Guest function map, indirect calls and jumps, magic addresses, runtime
// callbacks and the return-mismatch resolution.
#ifndef KLB_DISPATCH_H
#define KLB_DISPATCH_H

#include <stdint.h>

#include "cpu.h"

#include "image.h"

typedef void (*GuestFn)(void);

#define MAGIC_VECTOR_BASE 0xFFFF0000u
#define MAGIC_UNUSED_BASE 0xFFFF1000u
#define MAGIC_CALLBACK_BASE 0xFFFF1800u
#define MAGIC_END 0xFFFF2000u
#define MAGIC_CB_MAX 16

extern uint32_t fn_lo, fn_hi;
extern GuestFn *fn_map;

// Builds the map from the module's rows (ascending by address) and keeps the
// resume points (return addresses of the setjmp calls).
void dispatch_init(const GuestFunc *rows, uint32_t count, const uint32_t *resume, uint32_t resume_count);
GuestFn find_guest_fn(uint32_t a);
bool is_magic(uint32_t a);

void guest_call_checked(uint32_t target, uint32_t ret);
// Shadow push of a runtime-made frame; a full stack ends the program.
void shadow_push(uint32_t ret);

#endif
