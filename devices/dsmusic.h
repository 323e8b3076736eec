// The music of the game's handheld edition: two recorded pieces, MENU.WAV
// (piece 0) and GAME.WAV (piece 1) in the data folder's "dsmusic" folder,
// played in place of the game's MIDI music.
//
// The game still steers them. The patch code names the scene (1 the menus,
// 2 play, anything else none); every note-on of the game's music keeps the
// piece audible for 4 seconds; the loudest channel of a burst of volume
// controllers sets its loudness (level = (volume / 127)^2). Only the piece
// the scene asks for sounds; it fades in and out over 1.5 s, and a change of
// piece waits for the fade-out. A piece keeps its place while it is silent
// and continues from there; a different piece starts from its beginning.
// Both play at the menu piece's rate into one mono stream, looping.
//
// The signals are atomic words written by the guest thread and read by the
// audio thread; the fade and the place belong to the audio thread.
#ifndef KLB_DSMUSIC_H
#define KLB_DSMUSIC_H

#include <stdint.h>

struct DsPiece {
    int16_t *samples;  // 16-bit signed mono PCM, owned
    uint64_t sample_count;
    int32_t rate;  // Hz
};

// The clock of the note window; tests freeze it.
extern uint64_t (*dsmusic_clock)(void);

// Both files exist (any kind of entry). Exported to patch code.
extern "C" bool dsmusic_imported(void);
// Loads the pieces and opens the stream, on the first call only; whether the
// stream is open.
bool dsmusic_open(void);
// Exported to patch code: 1 asks for the menu piece, 2 for the game piece,
// any other value for none.
extern "C" void dsmusic_scene(int scene);
// A note-on was played.
void dsmusic_note(void);
// The loudness from the game's volume controllers, 0..127.
void dsmusic_volume(int volume);
// Destroys the stream, then closes the recording; nothing opens again.
void dsmusic_close(void);

// One piece file: a RIFF WAVE of 16-bit mono PCM. False, with a warning when
// the file is there but no such WAV, when it is not.
bool dsmusic_load(const char *path, DsPiece *piece);
// The next n samples of the mix, from the signals as they are now: what the
// stream's callback puts. The audio thread calls it under the stream's lock;
// without a stream, anyone.
void dsmusic_render(int16_t *out, int n);

#endif
