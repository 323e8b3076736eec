// Port input and output of translated code and the runtime entries for
// special instructions and fatal conditions (declared in cpu.h), with the
// device entries the ports are routed to.
#ifndef KLB_PORTS_H
#define KLB_PORTS_H

#include "cpu.h"
#include "runtime/irq_deps.h"

#endif
