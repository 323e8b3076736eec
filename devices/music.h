// The music back end behind an emulated MIDI driver: the sound services hand
// it the driver's initialisation and every MIDI message.
//
// In the General MIDI modes the messages play on a SoundFont synthesizer
// (devices/synth.h) into a float stereo stream at 44100 Hz, copied to
// FILE.music.wav with "--wav FILE". In the handheld music mode they become
// the two signals of the recorded pieces (devices/dsmusic.h): a note-on
// keeps the piece audible, and a burst of volume controllers over three or
// more channels sets its loudness. Nothing opens before the first driver
// initialisation; without a usable SoundFont the handheld music plays when
// it is imported, else there is no music.
#ifndef KLB_MUSIC_H
#define KLB_MUSIC_H

#include <stddef.h>
#include <stdint.h>

enum { MUSIC_RATE = 44100, MUSIC_PATH_MAX = 1023 };

// Folders the SoundFont search lists besides the game folder and those named
// by the environment; tests point them elsewhere.
struct MusicFolders {
    const char *(*data_dir)(void);  // the data folder ending in "/", or null
    const char *(*base_dir)(void);  // the application folder ending in "/", or null
    const char *system[2];          // listed last, in this order; null skips
};
extern MusicFolders music_folders;
// The clock of the volume bursts; tests freeze it.
extern uint64_t (*music_clock)(void);

// The SoundFont to play, the first of: "--soundfont" as given, KLB_SOUNDFONT
// when not empty, the first "*.sf2" (any letter case) listed in the data
// folder's "soundfonts", the game folder (when given), the application
// folder's "soundfonts", $XDG_DATA_HOME/soundfonts (else
// $HOME/.local/share/soundfonts), /usr/share/soundfonts and
// /usr/share/sounds/sf2. False when there is none; a path longer than
// out_size - 1 bytes is cut in `out`.
bool music_soundfont(const char *game_folder, char *out, size_t out_size);
// Whether music will sound. The first call chooses and opens the back end.
bool music_available(void);
// MIDI-driver functions 0300h and 0306h; the first call opens the back end.
void music_reset(void);
// One whole MIDI message (status byte first; a system-exclusive message
// starts with F0h, an escaped one is passed without it). 1 when a back end
// took it, else 0.
int music_message(const uint8_t *bytes, int length);
// Closes the music recording at exit.
void music_shutdown(void);

#endif
