// Port input and output of translated code, routed to the emulated devices,
// and the runtime entries for special instructions and fatal conditions.
#ifndef KLB_PORTS_H
#define KLB_PORTS_H

#include <stdint.h>

#include "cpu.h"  // the rt_ entries themselves

#ifdef __cplusplus
extern "C" {
#endif

// Device entries behind the routing.
uint8_t video_port_in(uint16_t port);
void video_port_out(uint16_t port, uint8_t value);
uint8_t kbd_port_in(uint16_t port);
void kbd_port_out(uint16_t port, uint8_t value);
// Both answer nonzero when the port belongs to the FM chip.
int opl_port_in(uint16_t port, uint8_t *value);
int opl_port_out(uint16_t port, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
