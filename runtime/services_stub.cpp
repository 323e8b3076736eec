// Stand-ins for the devices and services whose modules are not in the tree
// yet (see irq_deps.h). Each set disappears by itself once its module's
// header exists; they are weak as well, so a module under another header name
// still wins at link time.
#include "runtime/irq_deps.h"

[[maybe_unused]] static void not_emulated(const char *what, HleRegs *r) {
    rt_log(LOG_WARN, "%s not emulated yet (ax=%04x)", what, r->eax & 0xFFFF);
    r->cf = 1;
}

// Without a device its ports read as if nothing were there.
#ifdef KLB_STUB_VIDEO
extern "C" __attribute__((weak)) void video_int10(HleRegs *r) { not_emulated("int 10h", r); }
__attribute__((weak)) uint8_t video_port_in(uint32_t) { return 0xFF; }
__attribute__((weak)) void video_port_out(uint32_t, uint8_t) {}
__attribute__((weak)) void video_frame_tick(void) {}
__attribute__((weak)) int32_t video_width(void) { return 320; }
__attribute__((weak)) int32_t video_height(void) { return 200; }
#endif

#ifdef KLB_STUB_INPUT
extern "C" {
__attribute__((weak)) void input_service(void) {}
__attribute__((weak)) uint8_t kbd_port_in(uint32_t) { return 0xFF; }
__attribute__((weak)) void kbd_port_out(uint32_t, uint32_t) {}
__attribute__((weak)) void input_int16(HleRegs *r) { not_emulated("int 16h", r); }
__attribute__((weak)) void input_int33(HleRegs *r) { not_emulated("int 33h", r); }
}
#endif

#ifdef KLB_STUB_DOS
extern "C" {
__attribute__((weak)) void dos_int21(HleRegs *r) { not_emulated("int 21h", r); }
__attribute__((weak)) void dos_int2f(HleRegs *r) { not_emulated("int 2Fh", r); }
}
#endif

#ifdef KLB_STUB_SOUND
extern "C" __attribute__((weak)) void sound_int66(HleRegs *r) { not_emulated("int 66h", r); }
#endif

#ifdef KLB_STUB_OPL
__attribute__((weak)) bool opl_port_in(uint16_t, uint8_t *) { return false; }
__attribute__((weak)) bool opl_port_out(uint16_t, uint8_t) { return false; }
#endif
