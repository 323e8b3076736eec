// The Miles AIL 3 driver services behind INT 66h.
//
// The game loads a digital driver ("AIL3DIG") and a MIDI driver ("AIL3MDI")
// into conventional memory, chains each into the real-mode INT 66h vector and
// calls them with the function in AX and the driver number in BX. Each call
// finds its driver by walking that chain. A MIDI driver that is one of the FM
// drivers recompiled into the game module runs as such (its port writes reach
// the OPL3 chip); everything else is emulated here: the digital driver plays
// the guest's double buffer through an audio stream, and the MIDI driver hands
// its messages to the music back end.
//
// Tables the guest reads at segment C800h (linear C8000h):
//   C800:0000  digital driver description: format flags and four format records
//   C800:0100  DIG state: halves A and B as offset:segment, the active-half word
//   C800:0200  MIDI description: voices and channels
//   C800:0300  MIDI state: 0300h-03FFh the guest's, 0400h-05FFh the message buffer
#ifndef KLB_SOUND_H
#define KLB_SOUND_H

#include <stdint.h>

struct AudioStream;

enum : uint32_t {
    SOUND_TABLES = 0xC8000,
    SOUND_DIG_STATE = 0xC8100,
    SOUND_DIG_ACTIVE = 0xC8108,
    SOUND_MDI_TABLE = 0xC8200,
    SOUND_MDI_STATE = 0xC8300,
    SOUND_MDI_BUFFER = 0xC8400,
    SOUND_MDI_END = 0xC8600,
    SOUND_CHAIN_MAX = 8,
};

// Opens the digital stream and the "--wav" recording and writes the
// description table; without audio, warns and clears opt_sound.
void sound_init(void);
// The digital stream's callback (SDL's audio thread, lock held): plays the
// active half and flips to the other when it is done, else silence.
void dig_feed(void *userdata, AudioStream *stream, int additional, int total);
// Stops digital playback; the active-half word reads FFFFh.
void dig_stop(void);
// Where the MIDI driver's messages and resets go: the music module, unless
// a test or a harness puts its own recorder in its place.
struct SoundMusic {
    int (*message)(const uint8_t *bytes, int length);
    void (*reset)(void);
};
extern SoundMusic sound_music;
// Hands up to `count` messages of the MIDI buffer to sound_music.message;
// returns what the last one returned.
int mdi_xmit(uint16_t count);
// Closes the music back end, the FM chip's recording and the digital one.
void sound_shutdown(void);

#endif
