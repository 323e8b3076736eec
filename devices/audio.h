// Audio streams on one playback device: the only module that calls SDL audio.
//
// The sound sources (digital audio, the FM chip, the General MIDI synthesizer,
// the handheld edition's music) each own one stream and write it in their own
// format; the layer converts every stream to the device's format and mixes
// them in float, clipping once at the end. The model is that of SDL 3's audio
// streams, built on SDL 2:
//
// - `audio_open` opens a stream on the default playback device with the
//   source's input format and a callback. The stream starts paused;
//   `audio_resume` lets the device pull it.
// - The device pulls: when a stream holds less than the device needs, its
//   callback is told how many more bytes of input it should put now
//   (`additional`, whole frames of the input format) and how many the request
//   is in all (`total`, the additional bytes plus what is queued already,
//   counted in input bytes). The callback puts what it can with `audio_put`;
//   what is still missing plays as silence. A callback may be called more
//   than once per device period (the resampler keeps a few frames back).
// - Every bound stream shares one lock, the device lock. Callbacks run with
//   it held; guest-side changes to a stream's source (its format, the state
//   its callback reads, a recording it writes) are made between
//   `audio_lock` and `audio_unlock`, so a callback never sees half a set-up.
//   The lock is recursive: holding it across calls that lock again is fine.
// - `audio_set_input` changes the input format; what was put before still
//   plays, converted as it was put. The device side never changes.
// - `audio_create` makes an unbound stream (no device, no callback, no lock):
//   a converter from one format to another, used with `audio_put`,
//   `audio_flush` and `audio_get` by whoever owns it.
//
// Callbacks run on SDL's audio thread. They must not allocate, log or take
// other locks; the layer's own mixing works on fixed buffers and keeps its
// conversions primed to the device period, so a steady stream allocates
// nothing either.
//
// SDL 2 resamples a stream whose rate is not the device's in blocks of about
// 512 input frames and holds as many back: such a stream plays that much
// later than it is put (23 ms at 22050 Hz), and its callback is asked for at
// least one block at a time.
//
// Device period: 1024 frames (about 21 ms at 48 kHz). The environment
// variable SDL_AUDIO_DEVICE_SAMPLE_FRAMES (64 to 8192), which SDL 3 reads the
// same way, sets another.
#ifndef KLB_AUDIO_H
#define KLB_AUDIO_H

#include <stdint.h>

enum AudioSample { SAMPLE_U8 = 1, SAMPLE_S16 = 2, SAMPLE_F32 = 3 };  // little-endian

struct AudioSpec {
    AudioSample format;
    int channels;  // 1 or 2
    int rate;      // frames per second
};

struct AudioStream;
typedef void (*AudioCallback)(void *userdata, AudioStream *stream, int additional, int total);

enum { AUDIO_FRAMES_DEFAULT = 1024, AUDIO_FRAMES_MIN = 64, AUDIO_FRAMES_MAX = 8192, AUDIO_STREAMS_MAX = 8 };

// Starts SDL's audio subsystem (once; later calls only report). False with
// the reason in audio_error().
bool audio_init(void);
// SDL's text for the last failure.
const char *audio_error(void);

// A paused stream on the default playback device, which opens with the
// first stream. Null when the subsystem is not started, the device cannot
// open, the format is invalid or AUDIO_STREAMS_MAX streams exist; the reason
// is in audio_error().
AudioStream *audio_open(const AudioSpec *in, AudioCallback callback, void *userdata);
// Lets the device pull the stream. False for an unbound stream.
bool audio_resume(AudioStream *s);
void audio_lock(AudioStream *s);
void audio_unlock(AudioStream *s);
// Appends input bytes (whole frames of the input format).
bool audio_put(AudioStream *s, const void *bytes, int count);
// New input format for what is put from now on; false (the old one kept)
// when the format is invalid.
bool audio_set_input(AudioStream *s, const AudioSpec *in);
// Unbinds and frees the stream; no callback runs for it after this returns.
void audio_destroy(AudioStream *s);

// An unbound converter stream from `in` to `out`.
AudioStream *audio_create(const AudioSpec *in, const AudioSpec *out);
// Converted bytes ready to be taken.
int audio_available(AudioStream *s);
// Takes up to `count` converted bytes; the number taken, 0 when none.
int audio_get(AudioStream *s, void *bytes, int count);
// Converts what the resampler still holds back, so that audio_get takes the
// end of the input too.
void audio_flush(AudioStream *s);

// The device's work for one period: `frames` stereo float frames of every
// running stream, summed and clipped to -1..1. The device thread calls it
// with the lock held; a test may call it while holding the lock itself.
void audio_mix(float *out, int frames);
// The device's format once it is open (float stereo at its own rate).
bool audio_device_spec(AudioSpec *out);

// The byte that is silence in a format (80h for 8-bit unsigned, else 0).
uint8_t audio_silence(AudioSample format);
// Bytes per frame of a format.
int audio_frame_bytes(const AudioSpec *spec);

#endif
