// Audio streams on one SDL 2 playback device (model in audio.h). Each stream
// is an SDL_AudioStream from its input format to the device's float stereo;
// the device callback tops every running stream up through its own callback,
// takes one period from each, adds them in float and clips once.
#include "devices/audio.h"

#include <SDL2/SDL.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

struct AudioStream {
    SDL_AudioStream *cvt;
    AudioSpec in, out;
    AudioCallback callback;
    void *userdata;
    bool bound, running;
    uint32_t puts;  // counts audio_put, so a callback that put nothing is seen
    int smallest;   // input frames a put needs to be converted at once
    // Device-format output of an earlier input format, played first.
    uint8_t *carry;
    int carry_len, carry_pos;
};

static const int DEVICE_RATE = 48000, DEVICE_CHANNELS = 2, FILL_ROUNDS = 16;
static const int MIX_SAMPLES = AUDIO_FRAMES_MAX * DEVICE_CHANNELS;
// SDL 2 converts a resampled stream's input in blocks of about 512 frames.
static const int SMALLEST_PUT_MAX = 2048;

static SDL_AudioDeviceID dev;
static SDL_AudioSpec have;
static AudioStream *streams[AUDIO_STREAMS_MAX];
// Device thread only: the sum of all streams and one stream's period.
static float mix[MIX_SAMPLES];
static float part[MIX_SAMPLES];

static SDL_AudioFormat sdl_format(AudioSample f) {
    switch (f) {
    case SAMPLE_U8: return AUDIO_U8;
    case SAMPLE_S16: return AUDIO_S16LSB;
    case SAMPLE_F32: return AUDIO_F32LSB;
    }
    return 0;
}

static bool spec_valid(const AudioSpec *s) {
    return s && sdl_format(s->format) && (s->channels == 1 || s->channels == 2) && s->rate > 0 &&
           s->rate <= 384000;
}

int audio_frame_bytes(const AudioSpec *s) {
    int sample = s->format == SAMPLE_U8 ? 1 : s->format == SAMPLE_S16 ? 2 : 4;
    return sample * s->channels;
}

uint8_t audio_silence(AudioSample format) { return format == SAMPLE_U8 ? 0x80 : 0; }

const char *audio_error(void) { return SDL_GetError(); }

bool audio_init(void) {
    if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

static int device_frames(void) {
    const char *e = getenv("SDL_AUDIO_DEVICE_SAMPLE_FRAMES");
    int n = e ? atoi(e) : 0;
    return n >= AUDIO_FRAMES_MIN && n <= AUDIO_FRAMES_MAX ? n : AUDIO_FRAMES_DEFAULT;
}

// --- the device thread ---

// Asks the stream's source for the input that gives the missing output, at
// least the smallest put SDL 2 converts at once; should a source put less and
// SDL stage it, the request doubles until the block is complete.
static void fill(AudioStream *s, int need) {
    if (!s->callback) return;
    int in_frame = audio_frame_bytes(&s->in), out_frame = audio_frame_bytes(&s->out);
    int staged = 0;
    for (int round = 0; round < FILL_ROUNDS; round++) {
        int avail = SDL_AudioStreamAvailable(s->cvt);
        if (avail >= need) return;
        int64_t missing = (need - avail + out_frame - 1) / out_frame;
        int64_t frames = (missing * s->in.rate + s->out.rate - 1) / s->out.rate;
        if (frames < s->smallest) frames = s->smallest;
        frames <<= staged;
        if (frames > AUDIO_FRAMES_MAX) frames = AUDIO_FRAMES_MAX;
        int64_t queued = (int64_t)avail / out_frame * s->in.rate / s->out.rate;
        int additional = (int)(frames < 1 ? 1 : frames) * in_frame;
        uint32_t puts = s->puts;
        s->callback(s->userdata, s, additional, additional + (int)queued * in_frame);
        if (s->puts == puts) return;
        if (SDL_AudioStreamAvailable(s->cvt) == avail) staged++;
    }
}

// Up to `need` bytes of device-format output: the carried part first.
static int take(AudioStream *s, uint8_t *dst, int need) {
    int got = 0;
    if (s->carry_pos < s->carry_len) {
        got = s->carry_len - s->carry_pos < need ? s->carry_len - s->carry_pos : need;
        memcpy(dst, s->carry + s->carry_pos, (size_t)got);
        s->carry_pos += got;
    }
    if (got == need) return got;
    fill(s, need - got);
    int r = SDL_AudioStreamGet(s->cvt, dst + got, need - got);
    return r > 0 ? got + r : got;
}

void audio_mix(float *out, int frames) {
    int samples = frames * DEVICE_CHANNELS;
    if (samples > MIX_SAMPLES) samples = MIX_SAMPLES;
    memset(mix, 0, (size_t)samples * sizeof(float));
    for (AudioStream *s : streams) {
        if (!s || !s->running) continue;
        int got = take(s, (uint8_t *)part, samples * (int)sizeof(float)) / (int)sizeof(float);
        for (int i = 0; i < got; i++) mix[i] += part[i];
    }
    for (int i = 0; i < samples; i++) out[i] = mix[i] > 1.0f ? 1.0f : mix[i] < -1.0f ? -1.0f : mix[i];
}

static void device_callback(void *, Uint8 *out, int len) {
    audio_mix((float *)out, len / (int)(sizeof(float) * DEVICE_CHANNELS));
}

// --- the guest and main threads ---

static bool device_open(void) {
    SDL_AudioSpec want;
    memset(&want, 0, sizeof want);
    want.freq = DEVICE_RATE;
    want.format = AUDIO_F32LSB;
    want.channels = DEVICE_CHANNELS;
    want.samples = (Uint16)device_frames();
    want.callback = device_callback;
    // The device keeps float stereo and the period asked for; its own rate
    // saves a second resampling.
    dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!dev) return false;
    SDL_PauseAudioDevice(dev, 0);
    return true;
}

// The fewest input frames a put must hold to be converted at once: SDL 2
// stages smaller puts of a resampled stream until a block is complete.
static int smallest_put(SDL_AudioStream *cvt, const uint8_t *zero, int frame) {
    int lo = 1, hi = SMALLEST_PUT_MAX;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        SDL_AudioStreamClear(cvt);
        SDL_AudioStreamPut(cvt, zero, mid * frame);
        if (SDL_AudioStreamAvailable(cvt) > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Runs a period of silence through a new converter and forgets it, so its
// work buffers are sized before a callback uses them; learns its smallest put.
static int prime(SDL_AudioStream *cvt, const AudioSpec *in, const AudioSpec *out) {
    int period = dev ? (int)have.samples : (int)AUDIO_FRAMES_DEFAULT;
    // A period's input and a block more: the most a callback round asks for
    // unless a source keeps putting too little.
    int64_t frames = (int64_t)period * in->rate / out->rate + 2 * SMALLEST_PUT_MAX;
    int frame = audio_frame_bytes(in);
    size_t bytes = (size_t)frames * (size_t)frame;
    uint8_t *zero = (uint8_t *)xmalloc(bytes);
    memset(zero, audio_silence(in->format), bytes);
    int smallest = in->rate == out->rate ? 1 : smallest_put(cvt, zero, frame);
    SDL_AudioStreamClear(cvt);
    SDL_AudioStreamPut(cvt, zero, (int)bytes);
    SDL_AudioStreamFlush(cvt);
    while (SDL_AudioStreamGet(cvt, zero, (int)bytes) > 0) {
    }
    SDL_AudioStreamClear(cvt);
    free(zero);
    return smallest;
}

static SDL_AudioStream *converter(const AudioSpec *in, const AudioSpec *out, int *smallest) {
    if (!spec_valid(in) || !spec_valid(out)) {
        SDL_SetError("unsupported audio format");
        return nullptr;
    }
    SDL_AudioStream *cvt = SDL_NewAudioStream(sdl_format(in->format), (Uint8)in->channels, in->rate,
                                              sdl_format(out->format), (Uint8)out->channels, out->rate);
    if (cvt) *smallest = prime(cvt, in, out);
    return cvt;
}

static AudioStream *stream_new(const AudioSpec *in, const AudioSpec *out) {
    int smallest = 1;
    SDL_AudioStream *cvt = converter(in, out, &smallest);
    if (!cvt) return nullptr;
    AudioStream *s = (AudioStream *)xcalloc(1, sizeof *s);
    s->cvt = cvt;
    s->smallest = smallest;
    s->in = *in;
    s->out = *out;
    return s;
}

AudioStream *audio_open(const AudioSpec *in, AudioCallback callback, void *userdata) {
    if (!SDL_WasInit(SDL_INIT_AUDIO)) {
        SDL_SetError("Audio subsystem is not initialized");
        return nullptr;
    }
    if (!dev && !device_open()) return nullptr;
    int slot = 0;
    while (slot < AUDIO_STREAMS_MAX && streams[slot]) slot++;
    if (slot == AUDIO_STREAMS_MAX) {
        SDL_SetError("too many audio streams");
        return nullptr;
    }
    AudioSpec out = {SAMPLE_F32, have.channels, have.freq};
    AudioStream *s = stream_new(in, &out);
    if (!s) return nullptr;
    s->callback = callback;
    s->userdata = userdata;
    s->bound = true;
    SDL_LockAudioDevice(dev);
    streams[slot] = s;
    SDL_UnlockAudioDevice(dev);
    return s;
}

AudioStream *audio_create(const AudioSpec *in, const AudioSpec *out) { return stream_new(in, out); }

bool audio_resume(AudioStream *s) {
    if (!s || !s->bound) return false;
    SDL_LockAudioDevice(dev);
    s->running = true;
    SDL_UnlockAudioDevice(dev);
    return true;
}

void audio_lock(AudioStream *s) {
    if (s && s->bound) SDL_LockAudioDevice(dev);
}

void audio_unlock(AudioStream *s) {
    if (s && s->bound) SDL_UnlockAudioDevice(dev);
}

bool audio_put(AudioStream *s, const void *bytes, int count) {
    if (!s || count < 0) return false;
    s->puts++;
    return count == 0 || SDL_AudioStreamPut(s->cvt, bytes, count) == 0;
}

bool audio_set_input(AudioStream *s, const AudioSpec *in) {
    if (!s) return false;
    int smallest = 1;
    SDL_AudioStream *next = converter(in, &s->out, &smallest);
    if (!next) return false;
    audio_lock(s);
    // What the old format still holds plays before the new format's output.
    SDL_AudioStreamFlush(s->cvt);
    int rest = s->carry_len - s->carry_pos;
    int left = rest + SDL_AudioStreamAvailable(s->cvt);
    uint8_t *carry = left > 0 ? (uint8_t *)xmalloc((size_t)left) : nullptr;
    if (rest > 0) memcpy(carry, s->carry + s->carry_pos, (size_t)rest);
    int got = left > rest ? SDL_AudioStreamGet(s->cvt, carry + rest, left - rest) : 0;
    free(s->carry);
    s->carry = carry;
    s->carry_len = rest + (got > 0 ? got : 0);
    s->carry_pos = 0;
    SDL_FreeAudioStream(s->cvt);
    s->cvt = next;
    s->smallest = smallest;
    s->in = *in;
    audio_unlock(s);
    return true;
}

void audio_destroy(AudioStream *s) {
    if (!s) return;
    if (s->bound) {
        SDL_LockAudioDevice(dev);
        for (AudioStream *&slot : streams)
            if (slot == s) slot = nullptr;
        SDL_UnlockAudioDevice(dev);
    }
    SDL_FreeAudioStream(s->cvt);
    free(s->carry);
    free(s);
}

int audio_available(AudioStream *s) {
    if (!s) return 0;
    int n = SDL_AudioStreamAvailable(s->cvt);
    return n > 0 ? n : 0;
}

int audio_get(AudioStream *s, void *bytes, int count) {
    if (!s || count <= 0) return 0;
    int n = SDL_AudioStreamGet(s->cvt, bytes, count);
    return n > 0 ? n : 0;
}

void audio_flush(AudioStream *s) {
    if (s) SDL_AudioStreamFlush(s->cvt);
}

bool audio_device_spec(AudioSpec *out) {
    if (!dev) return false;
    *out = {SAMPLE_F32, have.channels, have.freq};
    return true;
}
