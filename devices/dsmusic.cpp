// The handheld edition's pieces: loading, the signals and the mix.
#include "devices/dsmusic.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "devices/audio.h"
#include "devices/wav.h"
#include "recomp/le.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/userdata.h"

// Loops one of two 16-bit mono pieces, held whole in memory, through a stream of the shared audio
// layer. The guest side only stores three atomics: wanted piece, time of the last note, volume.
// The audio callback takes one snapshot of them per request and moves its own gain, piece and
// position sample by sample, so a change of piece fades the old one out first. A piece sounds only
// while notes keep arriving. dsmusic_open loads both pieces before it opens the stream, so the
// callback reads them without a lock.
enum { PATH_SIZE = 1200, MIX_CHUNK = 1024, NOTE_WINDOW_MS = 4000, QUIET_NOTE_MS = -4000000 };

uint64_t (*dsmusic_clock)(void) = host_time_us;

static const char *const FILES[2] = {"MENU.WAV", "GAME.WAV"};

// Guest thread writes, audio thread reads.
static std::atomic<int> want, last_note_ms, volume;
// Audio thread.
static int playing = -1;
static int kept = -1;  // the piece whose place `pos` holds
static float gain;
static uint64_t pos;
// Loaded before the stream exists, never changed afterwards.
static DsPiece pieces[2];
static AudioStream *stream;
static WavWriter *wav;
static bool opened;
static int last_scene = -1;

// "%sdsmusic/%s" of the data folder; false when it does not fit.
static bool piece_path(char *out, const char *file) {
    const char *data = user_dir();
    return path_format(out, PATH_SIZE, "%sdsmusic/%s", data ? data : "", file);
}

// Checks only that both files exist; their content is judged by parse when dsmusic_open loads
// them.
extern "C" bool dsmusic_imported(void) {
    char path[PATH_SIZE];
    struct stat st;
    for (const char *f : FILES)
        if (!piece_path(path, f) || stat(path, &st) != 0) return false;
    return true;
}

static bool not_a_piece(const char *path) {
    rt_log(LOG_WARN, "%s is not a WAV file of the DS music", path);
    return false;
}

// The chunk walk: the first "data" after a "fmt " with a rate holds the
// samples. Sizes are cut to what the file holds.
static bool parse(const char *path, const uint8_t *b, size_t size, DsPiece *piece) {
    if (size < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0 || size < 20)
        return not_a_piece(path);
    uint32_t rate = 0;
    for (size_t at = 12;;) {
        // `at` never exceeds `size` here, as `next` is checked below, so the unsigned subtraction
        // cannot wrap.
        if (size - at < 8) return not_a_piece(path);
        uint64_t len = le_get32(b + at + 4);
        if (len > size - at - 8) len = size - at - 8;
        const uint8_t *body = b + at + 8;
        if (memcmp(b + at, "fmt ", 4) == 0 && len >= 16) {
            // Only uncompressed PCM, one channel, 16 bits passes, the layout next_sample and the
            // stream's format rely on.
            if (le_get16(body) != 1 || le_get16(body + 2) != 1 || le_get16(body + 14) != 16) return not_a_piece(path);
            rate = le_get32(body + 4);
        } else if (memcmp(b + at, "data", 4) == 0 && rate > 0) {
            if (len < 2) return not_a_piece(path);
            int16_t *samples = (int16_t *)malloc((size_t)len);
            if (!samples) return not_a_piece(path);
            memcpy(samples, body, (size_t)len);
            *piece = {samples, len / 2, (int32_t)rate};
            return true;
        }
        uint64_t next = at + 8 + len + (len & 1);
        if (next > size) return not_a_piece(path);
        at = (size_t)next;
    }
}

// On success the piece owns its own malloc'd copy of the samples, so the file's bytes are freed
// either way.
bool dsmusic_load(const char *path, DsPiece *piece) {
    uint8_t *bytes;
    size_t size;
    if (!path_read(path, UINT64_MAX, &bytes, &size)) return false;  // no message of its own
    bool ok = parse(path, bytes, size, piece);
    free(bytes);
    return ok;
}

static bool load_piece(int i) {
    char path[PATH_SIZE];
    return piece_path(path, FILES[i]) && dsmusic_load(path, &pieces[i]);
}

// --- the mix ---

struct Signals {
    int want;
    uint32_t elapsed_ms;
    float step, loud;
};

static Signals signals(void) {
    uint32_t now_ms = (uint32_t)(dsmusic_clock() / 1000);
    float v = (float)volume.load() / 127.0f;
    int rate = pieces[0].rate;
    // The step takes a full fade 1.5 seconds: 48000 samples at 32000 Hz. The elapsed time is an
    // unsigned difference, right even when the millisecond count wraps.
    return {want.load(), now_ms - (uint32_t)last_note_ms.load(), rate > 0 ? 1.0f / ((float)rate * 1.5f) : 0.0f,
            v * v};
}

static int16_t next_sample(const Signals &g) {
    // Switching waits for silence. Going from piece 0 to -1 and back resumes at `pos`, since
    // `kept` is still 0; going by way of piece 1 restarts it.
    if (playing != g.want && gain <= 0) {
        if (g.want >= 0 && g.want != kept) {
            pos = 0;
            kept = g.want;
        }
        playing = g.want;
    }
    float target = g.elapsed_ms < NOTE_WINDOW_MS && (playing == 0 || playing == 1) && playing == g.want ? 1.0f : 0.0f;
    if (gain < target)
        gain += g.step;
    else if (gain > target)
        gain -= g.step;
    // The clamp turns an overshoot into exactly 0 or 1, so a fade-out reaches the `gain <= 0` that
    // lets the piece change.
    gain = gain < 0 ? 0 : gain > 1 ? 1 : gain;
    if (playing < 0 || pieces[playing].sample_count == 0) return 0;
    const DsPiece &p = pieces[playing];
    int16_t out = (int16_t)(g.loud * (gain * (float)p.samples[pos]));
    // A silent piece holds its place.
    if (gain > 0 && ++pos >= p.sample_count) pos = 0;
    return out;
}

static void mix(const Signals &g, int16_t *out, int n) {
    for (int i = 0; i < n; i++) out[i] = next_sample(g);
}

void dsmusic_render(int16_t *out, int n) { mix(signals(), out, n); }

static void render(void *, AudioStream *s, int additional, int) {
    static int16_t buf[MIX_CHUNK];
    Signals g = signals();
    while (additional > 0) {
        // Two bytes make a sample; a lone byte still yields one, so the loop always advances and
        // ends.
        int n = additional == 1 ? 1 : additional / 2 < MIX_CHUNK ? additional / 2 : MIX_CHUNK;
        mix(g, buf, n);
        audio_put(s, buf, n * 2);
        wav_write(wav, buf, (uint32_t)n * 2);
        additional -= n * 2;
    }
}

// --- the guest side ---

bool dsmusic_open(void) {
    if (opened) return stream != nullptr;
    // Set before loading, so a failed open is not tried again; later calls just report whether a
    // stream exists.
    opened = true;
    want = -1;
    // Read as unsigned, this lies 4000000 ms before clock zero, far outside the 4000 ms window, so
    // the music starts silent.
    last_note_ms = QUIET_NOTE_MS;
    volume = 127;
    if (!load_piece(0) || !load_piece(1)) {
        rt_log(LOG_WARN, "the music of Die Hollmer DS is not in the data folder; import the cartridge image again in "
                         "the launcher (Maps)");
        return false;
    }
    int rate = pieces[0].rate;
    if (pieces[1].rate != rate)
        rt_log(LOG_WARN, "the two DS pieces differ in rate, the game piece plays at %d Hz", rate);
    AudioSpec spec = {SAMPLE_S16, 1, rate};
    stream = audio_open(&spec, render, nullptr);
    if (!stream) {
        rt_log(LOG_WARN, "cannot open audio for the DS music: %s", audio_error());
        return false;
    }
    // Opened while the stream is still paused, so render cannot run before `wav` is set.
    wav = wav_open_music(rate, 1);
    audio_resume(stream);
    rt_log(LOG_INFO, "music: Die Hollmer DS");
    return true;
}

extern "C" void dsmusic_scene(int scene) {
    if (scene != last_scene) rt_log(LOG_DEBUG, "DS music: scene %d", scene);
    last_scene = scene;
    want = scene == 1 ? 0 : scene == 2 ? 1 : -1;
}

void dsmusic_note(void) { last_note_ms = (int)(uint32_t)(dsmusic_clock() / 1000); }

void dsmusic_volume(int v) {
    if (v != volume.load()) rt_log(LOG_DEBUG, "DS music: volume %d", v);
    volume = v;
}

void dsmusic_close(void) {
    // The stream goes first: once audio_destroy returns, render no longer runs and cannot write to
    // the closed `wav`.
    if (stream) audio_destroy(stream);
    stream = nullptr;
    wav_close(wav);
    wav = nullptr;
}
