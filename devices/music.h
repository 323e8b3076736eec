// The music back end behind an emulated MIDI driver: the sound services hand
// it the driver's initialisation and every MIDI message.
#ifndef KLB_MUSIC_H
#define KLB_MUSIC_H

#include <stdint.h>

// MIDI-driver functions 0300h and 0306h; the first call opens the back end.
void music_reset(void);
// One whole MIDI message (status byte first; a system-exclusive message
// starts with F0h, an escaped one is passed without it).
int music_message(const uint8_t *bytes, int length);
// Closes the music recording at exit.
void music_shutdown(void);

#endif
