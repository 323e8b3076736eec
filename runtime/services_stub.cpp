// Stand-ins for the emulated devices and services that are not written yet.
// They are weak: a module that brings the real function wins at link time,
// and its stand-in here is then deleted.
#include <stdint.h>

#include "devices/music.h"

// Without the music back end, MIDI messages go nowhere.
__attribute__((weak)) void music_reset(void) {}
__attribute__((weak)) int music_message(const uint8_t *, int) { return 0; }
__attribute__((weak)) void music_shutdown(void) {}

