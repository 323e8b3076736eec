// What the interrupt, port and timer modules use from their neighbours.
#ifndef KLB_IRQ_DEPS_H
#define KLB_IRQ_DEPS_H

#include <stddef.h>
#include <stdint.h>

#include "cpu.h"
#include "rm.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"

// Input and video steps of the interrupt delivery.
void input_service(void);
void video_frame_tick(void);
uint64_t video_tick_due(void);

#endif
