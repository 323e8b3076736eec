// What the interrupt, port and timer modules use from their neighbours.
#ifndef KLB_IRQ_DEPS_H
#define KLB_IRQ_DEPS_H

#include <stddef.h>
#include <stdint.h>

#include "cpu.h"
#include "rm.h"
#include "runtime/dispatch.h"
#include "runtime/dpmi.h"
#include "runtime/hle.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"

// The devices behind the port routing and the interrupt delivery, and the
// modules of the services that hle.h declares. A module's own header gives
// its entries once it is in the tree; until then they are declared here and
// services_stub.cpp stands in for them.
#if __has_include("runtime/video.h")
#include "runtime/video.h"
#else
#define KLB_STUB_VIDEO 1
uint8_t video_port_in(uint32_t port);
void video_port_out(uint32_t port, uint8_t value);
void video_frame_tick(void);
int32_t video_width(void);
int32_t video_height(void);
#endif

#if __has_include("runtime/input.h")
#include "runtime/input.h"
#else
#define KLB_STUB_INPUT 1
extern "C" {
void input_service(void);
uint8_t kbd_port_in(uint32_t port);
void kbd_port_out(uint32_t port, uint32_t value);
}
#endif

#if __has_include("runtime/dos.h")
#include "runtime/dos.h"
#else
#define KLB_STUB_DOS 1
#endif

#if __has_include("runtime/sound.h")
#include "runtime/sound.h"
#else
#define KLB_STUB_SOUND 1
#endif

#if __has_include("runtime/opl.h")
#include "runtime/opl.h"
#else
#define KLB_STUB_OPL 1
// Both answer nonzero when the port belongs to the FM chip.
bool opl_port_in(uint16_t port, uint8_t *value);
bool opl_port_out(uint16_t port, uint8_t value);
#endif

#endif
