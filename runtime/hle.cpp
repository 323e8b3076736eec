// Software interrupts of translated code: the game's own handler when it
// hooked the vector, else high-level emulation on a register frame. The same
// frames serve the default handlers behind the magic vector addresses,
// hardware interrupt delivery and the calls into recompiled drivers.
#include "runtime/hle.h"

#include <string.h>
#include <time.h>

#include "image.h"
#include "runtime/irq.h"
#include "runtime/irq_deps.h"
#include "runtime/ports.h"

enum : uint32_t {
    DRIVER_SS = 0xC900,
    DRIVER_SP = 0x0FFE,
};

static int local_seconds(void) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int (*hle_local_seconds)(void) = local_seconds;

// INT 1Ah function 0: ticks since midnight at the BIOS rate.
static void bios_int1a(HleRegs *r) {
    if ((r->eax >> 8) & 0xFF) return;
    uint32_t ticks = (uint32_t)(hle_local_seconds() * 18.2065);
    r->ecx = (r->ecx & 0xFFFF0000) | (ticks >> 16);
    r->edx = (r->edx & 0xFFFF0000) | (ticks & 0xFFFF);
    r->eax &= 0xFFFF0000;  // AL 0: midnight not passed
}

HleServiceRow hle_services[HLE_SERVICE_ROWS] = {
    {0x10, video_int10}, {0x16, input_int16}, {0x1A, bios_int1a}, {0x21, dos_int21},
    {0x2F, dos_int2f},   {0x33, input_int33}, {0x66, sound_int66},
};

HleService hle_swap_service(int vector, HleService with) {
    for (HleServiceRow &row : hle_services) {
        if (row.vector == vector) {
            HleService old = row.service;
            row.service = with;
            return old;
        }
    }
    return nullptr;
}

void hle_service(int vector, HleRegs *r) {
    for (const auto &row : hle_services) {
        if (row.vector == vector) {
            row.service(r);
            return;
        }
    }
    rt_log(LOG_WARN, "unhandled interrupt %#x (ax=%04x)", vector, r->eax & 0xFFFF);
    r->cf = 1;
}

uint32_t regs_lin(HleRegs *r, uint32_t seg, uint32_t off) {
    if (r->real_mode) return (seg & 0xFFFF) * 16 + (off & 0xFFFF);
    return sel_base(seg) + off;
}

static void general_from_cpu(HleRegs *r) {
    r->eax = EAX;
    r->ebx = EBX;
    r->ecx = ECX;
    r->edx = EDX;
    r->esi = ESI;
    r->edi = EDI;
    r->ebp = EBP;
    r->es = cpu.sreg[SEG_ES];
    r->ds = cpu.sreg[SEG_DS];
    r->cf = cpu.cf;
    r->zf = cpu.zf;
}

static void frame_from_cpu(HleRegs *r, uint8_t real_mode) {
    general_from_cpu(r);
    r->fs = cpu.sreg[SEG_FS];
    r->gs = cpu.sreg[SEG_GS];
    r->real_mode = real_mode;
}

static void general_to_cpu(const HleRegs *r) {
    EAX = r->eax;
    EBX = r->ebx;
    ECX = r->ecx;
    EDX = r->edx;
    ESI = r->esi;
    EDI = r->edi;
    EBP = r->ebp;
    cpu.cf = r->cf & 1;
    cpu.zf = r->zf & 1;
}

// DS is never written back: a service cannot move the game's data segment.
static void frame_to_cpu_pm(const HleRegs *r) {
    general_to_cpu(r);
    if (r->es != cpu.sreg[SEG_ES]) rt_load_seg(SEG_ES, r->es);
    if (r->fs != cpu.sreg[SEG_FS]) rt_load_seg(SEG_FS, r->fs);
    if (r->gs != cpu.sreg[SEG_GS]) rt_load_seg(SEG_GS, r->gs);
}

static void frame_to_cpu_rm(const HleRegs *r) {
    general_to_cpu(r);
    rm_load_seg(SEG_ES, r->es);
    rm_load_seg(SEG_DS, r->ds);
}

// The frame of an interrupt entry: EFLAGS image, CS, then the return marker.
static void push_int_frame(uint32_t marker) {
    uint32_t flags = GET_EFLAGS();
    PUSH32(flags);
    PUSH32((uint32_t)cpu.sreg[SEG_CS]);
    PUSH32(marker);
    cpu.iflag = 0;
}

void rt_int(uint32_t n) {
    int v = n & 0xFF;
    if (pm_vector_hooked(v)) {
        // The handler's own interrupt return pops the frame and the flags.
        push_int_frame(INT_RETURN_MARKER);
        guest_call_checked(pm_vector_get(v, nullptr), INT_RETURN_MARKER);
        return;
    }
    if (v == 0x31) {
        dpmi_int31();
        return;
    }
    HleRegs r;
    frame_from_cpu(&r, 0);
    hle_service(v, &r);
    frame_to_cpu_pm(&r);
}

void rt_int_rm(uint32_t n) {
    HleRegs r;
    frame_from_cpu(&r, 1);
    hle_service(n & 0xFF, &r);
    frame_to_cpu_rm(&r);
}

int hle_interrupt(int v) {
    switch (v) {
    case 0x1B:
    case 0x1C:
    case 0x23:
    case 0x24:
        return 0;
    case 0x09:
        kbd_port_in(0x60);  // acknowledge the scan code nobody took
        return 0;
    case 0x31:
        dpmi_int31();
        return 1;
    case 0x08:
        bios_tick();
        if (pm_vector_hooked(0x1C)) rt_int(0x1C);
        return 0;
    }
    if ((v >= 0x0A && v <= 0x0F) || (v >= 0x70 && v <= 0x77)) return 0;
    HleRegs r;
    frame_from_cpu(&r, 0);
    hle_service(v, &r);
    frame_to_cpu_pm(&r);
    return 1;
}

void call_guest_isr(uint32_t handler) {
    CpuState saved;
    memcpy(&saved, &cpu, sizeof saved);
    push_int_frame(ISR_RETURN_MARKER);
    in_isr++;
    guest_call_checked(handler, ISR_RETURN_MARKER);
    in_isr--;
    // Whatever the handler left, the interrupted code continues unchanged.
    memcpy(&cpu, &saved, sizeof saved);
}

void rm_driver_call(const RmDriver *drv, uint32_t seg, HleRegs *r) {
    CpuState saved;
    memcpy(&saved, &cpu, sizeof saved);
    general_to_cpu(r);
    rm_load_seg(SEG_ES, r->es);
    rm_load_seg(SEG_DS, r->ds);
    rm_load_seg(SEG_FS, r->fs);
    rm_load_seg(SEG_GS, r->gs);
    rm_load_seg(SEG_CS, seg);
    rm_load_seg(SEG_SS, DRIVER_SS);
    ESP = DRIVER_SP;
    WW(DRIVER_SS * 16 + DRIVER_SP, (uint16_t)GET_EFLAGS());
    RPUSH16(seg);
    RPUSH16(RM_RETURN_IP);
    cpu.iflag = 0;
    KLB_SHADOW_PUSH(RM_RETURN_IP, 0);
    in_isr++;
    drv->dispatch(drv->entry);
    in_isr--;
    rt_shadow_top--;
    // A far return instead of IRET also lands here; the extra FLAGS word stays
    // on the discarded driver stack.
    if (cpu.last_ret != RM_RETURN_IP)
        fatal("%s returned to %04x:%04x instead of the caller", drv->name, cpu.sreg[SEG_CS], cpu.last_ret);
    general_from_cpu(r);  // FS and GS do not come back
    memcpy(&cpu, &saved, sizeof saved);
}
