// The WAV writer. Every header write seeks to 0, writes all 44 bytes and
// seeks back to the end; the samples are never moved.
#include "devices/wav.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/le.h"
#include "recomp/util.h"
#include "runtime/log.h"
#include "runtime/startup.h"

enum { WAV_HEADER = 44, MUSIC_NAME_MAX = 1024 };

static int block_bytes(const WavWriter *w) { return w->channels * w->bits / 8; }

static void write_header(WavWriter *w, uint32_t data_bytes) {
    uint8_t h[WAV_HEADER];
    memcpy(h, "RIFF", 4);
    le_put32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    le_put32(h + 16, 16);
    le_put16(h + 20, 1);
    le_put16(h + 22, (uint32_t)w->channels);
    le_put32(h + 24, (uint32_t)w->rate);
    le_put32(h + 28, (uint32_t)(int32_t)((int64_t)w->channels * w->bits * w->rate / 8));
    le_put16(h + 32, (uint32_t)block_bytes(w));
    le_put16(h + 34, (uint32_t)w->bits);
    memcpy(h + 36, "data", 4);
    le_put32(h + 40, data_bytes);
    fseek(w->io, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, w->io);
    fseek(w->io, 0, SEEK_END);
}

WavWriter *wav_open(const char *path, int rate, int channels, int bits) {
    FILE *f = fopen(path, "wb");
    if (!f) return nullptr;
    // Unbuffered: a write that fails is seen at once, so the header counts
    // only bytes that are in the file.
    setvbuf(f, nullptr, _IONBF, 0);
    WavWriter *w = (WavWriter *)xcalloc(1, sizeof *w);
    w->io = f;
    w->rate = rate;
    w->channels = channels;
    w->bits = bits;
    w->path = xstrdup(path);
    write_header(w, 0);
    return w;
}

void wav_set_format(WavWriter *w, int rate, int channels, int bits) {
    if (!w || w->data_bytes > 0) return;
    w->rate = rate;
    w->channels = channels;
    w->bits = bits;
    write_header(w, 0);
}

void wav_write(WavWriter *w, const void *bytes, uint32_t count) {
    if (!w || w->stop != WAV_RECORDING || count == 0) return;
    // The recording ends on a whole frame at the header's limit.
    uint32_t block = (uint32_t)(block_bytes(w) > 0 ? block_bytes(w) : 1);
    uint32_t limit = WAV_DATA_MAX - WAV_DATA_MAX % block;
    uint32_t room = limit > w->data_bytes ? limit - w->data_bytes : 0;
    bool last = count > room;
    if (last) count = room;
    size_t put = count ? fwrite(bytes, 1, count, w->io) : 0;
    w->data_bytes += (uint32_t)put;
    if (put < count) {
        w->stop = WAV_WRITE_FAILED;
        w->error = errno;
    } else if (last) {
        w->stop = WAV_FULL;
    }
}

void wav_close(WavWriter *w) {
    if (!w) return;
    write_header(w, w->data_bytes);
    if ((fflush(w->io) != 0 || ferror(w->io)) && w->stop == WAV_RECORDING) {
        w->stop = WAV_WRITE_FAILED;
        w->error = errno;
    }
    fclose(w->io);
    if (w->stop == WAV_FULL)
        rt_log(LOG_WARN, "%s: the recording stopped at %u bytes, the most a WAV file can hold", w->path,
               w->data_bytes);
    else if (w->stop == WAV_WRITE_FAILED)
        rt_log(LOG_WARN, "cannot write %s: %s; the recording holds its first %u bytes of sound", w->path,
               strerror(w->error), w->data_bytes);
    free(w->path);
    free(w);
}

// The companion file of this run, once opened: a second music source would
// truncate it.
static char music_taken[MUSIC_NAME_MAX];

WavWriter *wav_open_music(int rate, int channels) {
    if (!opt_wav) return nullptr;
    char name[MUSIC_NAME_MAX];
    int n = snprintf(name, sizeof name, "%s.music.wav", opt_wav);
    // A cut name would be some other file.
    if (n < 0 || (size_t)n >= sizeof name) {
        rt_log(LOG_WARN, "the music is not recorded: %s.music.wav is longer than %d bytes", opt_wav,
               MUSIC_NAME_MAX - 1);
        return nullptr;
    }
    if (strcmp(name, music_taken) == 0) {
        rt_log(LOG_WARN, "%s records other music already; this music is not recorded", name);
        return nullptr;
    }
    WavWriter *w = wav_open(name, rate, channels, 16);
    if (!w) {
        rt_log(LOG_WARN, "cannot write %s: %s; the music is not recorded", name, strerror(errno));
        return nullptr;
    }
    memcpy(music_taken, name, (size_t)n + 1);
    return w;
}
