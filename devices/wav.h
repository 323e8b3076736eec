// WAV recordings of what the system plays: "--wav FILE" takes the digital
// audio, FILE.music.wav the music of whichever back end makes it.
//
// A recording is a 44-byte PCM header with provisional sizes, then the
// sample bytes exactly as the audio callbacks hand them over; the sizes are
// filled in at close. A process that ends without closing leaves RIFF size 36
// and data size 0 in front of the samples.
//
// A writer is used by one audio callback and opened, re-formatted and closed
// by the guest or main thread under that stream's lock; it takes no lock of
// its own. Nothing here logs except wav_open_music and wav_close, which run
// outside the callbacks.
#ifndef KLB_WAV_H
#define KLB_WAV_H

#include <stdint.h>
#include <stdio.h>

enum WavStop { WAV_RECORDING = 0, WAV_FULL = 1, WAV_WRITE_FAILED = 2 };

struct WavWriter {
    FILE *io;             // opened "wb"
    uint32_t data_bytes;  // sample bytes in the file
    int32_t rate;         // frames per second
    int32_t channels;     // 1 or 2
    int32_t bits;         // 16, or 8 for 8-bit digital audio
    WavStop stop;         // once not WAV_RECORDING, later samples are dropped
    int error;            // errno of a failed write
    char *path;           // for the closing warning
};

// The most sample bytes a WAV header can count (RIFF size 36 + data in 32 bits).
enum : uint32_t { WAV_DATA_MAX = 0xFFFFFFFFu - 36 };

// Null when the file cannot be created (no message). The write position is
// left at the end of the provisional header.
WavWriter *wav_open(const char *path, int rate, int channels, int bits);
// Before the first sample byte: new format in the provisional header. After
// it, or with no writer: nothing.
void wav_set_format(WavWriter *w, int rate, int channels, int bits);
// Appends samples. Only bytes that reached the file are counted; a write
// that fails, or one that would take the sizes past what the header can
// hold, ends the recording (what fits of the last write is kept).
void wav_write(WavWriter *w, const void *bytes, uint32_t count);
// Final header, close, free; warns when the recording ended early.
void wav_close(WavWriter *w);
// The companion music recording "FILE.music.wav" of "--wav FILE", 16-bit.
// Null without "--wav"; null with a warning when the name would not fit in
// 1023 bytes, when another music source holds the file already in this run
// (opening it again would truncate that recording), or when it cannot be
// created.
WavWriter *wav_open_music(int rate, int channels);

#endif
