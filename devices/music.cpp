// General MIDI through a SoundFont, or the handheld music's signals.
//
// The back end is chosen once, on the first driver initialisation: the
// handheld music when asked for; else the SoundFont the search finds, loaded
// whole and played on the synthesizer in a stream of its own; without one,
// the handheld music when it is imported, else silence. Every synthesizer
// call of the guest thread is made under the stream's lock, the lock the
// stream's callback runs under, so messages land between rendered chunks.
#include "devices/music.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "devices/audio.h"
#include "devices/dsmusic.h"
#include "devices/synth.h"
#include "devices/wav.h"
#include "recomp/util.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"

enum {
    RENDER_FRAMES = 1024,
    VOICES = 128,
    DRUM_CHANNEL = 9,
    BURST_US = 2000,
    BURST_CALLS_FROM = 3,
};
static const float GAIN_DB = -6.0f;
// A file this large is refused, as one that cannot be read.
static const uint64_t SOUNDFONT_TOO_LARGE = 1ull << 31;

MusicFolders music_folders = {user_dir, platform_base_dir, {"/usr/share/soundfonts", "/usr/share/sounds/sf2"}};
uint64_t (*music_clock)(void) = host_time_us;

// Guest thread.
static bool tried;
static struct {
    uint64_t last;
    uint16_t seen;
    int32_t count, loudest;
} ds_volume;
// Under the stream's lock once the stream exists.
static Synth *synth;
static AudioStream *stream;
static WavWriter *wav;

// --- finding the SoundFont ---

static bool sf2_name(const char *name) {
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".sf2") == 0;
}

// "%s/%s" of the folder and its first "*.sf2" entry as listed; null when the
// folder is missing or holds none.
static char *first_sf2(const char *folder) {
    DIR *d = opendir(folder);
    if (!d) return nullptr;
    StrBuf found = {};
    for (struct dirent *e; !found.data && (e = readdir(d));) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && sf2_name(e->d_name))
            buf_addf(&found, "%s/%s", folder, e->d_name);
    }
    closedir(d);
    return found.data;
}

static char *in_folder(const char *prefix, const char *folder) {
    if (!prefix) return nullptr;
    StrBuf path = {};
    buf_addf(&path, "%s%s", prefix, folder);
    char *found = first_sf2(path.data);
    buf_free(&path);
    return found;
}

// The full path in a new string, or null.
static char *find_soundfont(const char *game_folder) {
    if (opt_soundfont) return xstrdup(opt_soundfont);
    const char *env = getenv("KLB_SOUNDFONT");
    if (env && *env) return xstrdup(env);
    char *p;
    if ((p = in_folder(music_folders.data_dir ? music_folders.data_dir() : nullptr, "soundfonts"))) return p;
    if (game_folder && (p = first_sf2(game_folder))) return p;
    if ((p = in_folder(music_folders.base_dir ? music_folders.base_dir() : nullptr, "soundfonts"))) return p;
    const char *xdg = getenv("XDG_DATA_HOME"), *home = getenv("HOME");
    if ((p = xdg && *xdg ? in_folder(xdg, "/soundfonts") : in_folder(home, "/.local/share/soundfonts"))) return p;
    for (const char *folder : music_folders.system)
        if (folder && (p = first_sf2(folder))) return p;
    return nullptr;
}

bool music_soundfont(const char *game_folder, char *out, size_t out_size) {
    char *p = find_soundfont(game_folder);
    if (!p) return false;
    if (out_size > 0) snprintf(out, out_size, "%s", p);
    free(p);
    return true;
}

// --- opening ---

// The synthesizer of the whole file; null when it cannot be read, is too
// large or is no SoundFont.
static Synth *load_soundfont(const char *path) {
    uint8_t *bytes;
    size_t size;
    if (!path_read(path, SOUNDFONT_TOO_LARGE, &bytes, &size)) return nullptr;
    Synth *s = synth_load(bytes, size);
    free(bytes);
    return s;
}

static void play_ds_instead(const char *why) {
    rt_log(LOG_INFO, "%s, playing the music of Die Hollmer DS instead", why);
    opt_music = MUSIC_DS;
    dsmusic_open();
}

static void render(void *, AudioStream *s, int additional, int);

static void open_synth(const char *path) {
    // A cut path would name another file.
    synth = strlen(path) <= MUSIC_PATH_MAX ? load_soundfont(path) : nullptr;
    if (!synth) {
        if (dsmusic_imported())
            play_ds_instead("cannot load the SoundFont");
        else
            rt_log(LOG_WARN, "cannot load SoundFont %s, music is off", path);
        return;
    }
    synth_set_output(synth, MUSIC_RATE, GAIN_DB);
    synth_set_max_voices(synth, VOICES);
    synth_channel_set_bank_preset(synth, DRUM_CHANNEL, SYNTH_DRUM_BANK, 0);
    AudioSpec spec = {SAMPLE_F32, 2, MUSIC_RATE};
    stream = audio_open(&spec, render, nullptr);
    if (!stream) {
        rt_log(LOG_WARN, "cannot open audio for music: %s", audio_error());
        synth_close(synth);
        synth = nullptr;
        return;
    }
    wav = wav_open_music(MUSIC_RATE, 2);
    audio_resume(stream);
    rt_log(LOG_INFO, "music: SoundFont %s", path);
}

bool music_available(void) {
    if (tried) return synth || opt_music == MUSIC_DS;
    tried = true;
    if (opt_music == MUSIC_OFF) return false;
    if (opt_music == MUSIC_DS) {
        dsmusic_open();
        return true;
    }
    char *path = find_soundfont(game_dir);
    if (path)
        open_synth(path);
    else if (dsmusic_imported())
        play_ds_instead("no SoundFont found");
    else
        rt_log(LOG_WARN, "no SoundFont found, music is off; choose one in the launcher's Settings, use --soundfont "
                         "FILE.sf2 or put one into ~/.local/share/soundfonts");
    free(path);
    return synth || opt_music == MUSIC_DS;
}

void music_reset(void) {
    if (!music_available() || !synth) return;
    audio_lock(stream);
    synth_reset(synth);
    synth_channel_set_bank_preset(synth, DRUM_CHANNEL, SYNTH_DRUM_BANK, 0);
    audio_unlock(stream);
}

// --- messages ---

// A burst is the game setting the volume of its channels one after another:
// from its third message on, the loudest so far is the piece's volume.
static void volume_burst(int channel, int value) {
    uint64_t now = music_clock();
    uint16_t m = (uint16_t)(1u << channel);
    if (now - ds_volume.last > BURST_US || (ds_volume.seen & m)) {
        ds_volume.seen = 0;
        ds_volume.loudest = 0;
        ds_volume.count = 1;
    } else {
        ds_volume.count++;
    }
    ds_volume.last = now;
    ds_volume.seen |= m;
    if (value > ds_volume.loudest) ds_volume.loudest = value;
    if (ds_volume.count >= BURST_CALLS_FROM) dsmusic_volume(ds_volume.loudest);
}

static int ds_message(const uint8_t *b, int length) {
    if (length != 3) return 0;
    if ((b[0] & 0xF0) == 0x90 && b[2] != 0) {
        dsmusic_note();
        return 1;
    }
    if ((b[0] & 0xF0) == 0xB0 && b[1] == 7) {
        // A guest byte of 80h or more is still a 7-bit volume.
        volume_burst(b[0] & 0x0F, b[2] & 0x7F);
        return 1;
    }
    return 0;
}

static void channel_message(uint8_t status, int d1, int d2) {
    int ch = status & 0x0F;
    switch (status & 0xF0) {
    case 0x80: synth_note_off(synth, ch, d1); break;
    case 0x90:
        if (d2 == 0)
            synth_note_off(synth, ch, d1);
        else
            synth_note_on(synth, ch, d1, (float)d2 / 127.0f);
        break;
    case 0xB0: synth_controller(synth, ch, d1, d2); break;
    case 0xC0: synth_program(synth, ch, d1, ch == DRUM_CHANNEL); break;
    case 0xE0: synth_pitch_wheel(synth, ch, d2 * 128 + d1); break;
    default: break;  // aftertouch and channel pressure
    }
}

int music_message(const uint8_t *bytes, int length) {
    if (opt_music == MUSIC_DS) return ds_message(bytes, length);
    if (length < 2 || !synth || bytes[0] < 0x80 || bytes[0] >= 0xF0) return 0;
    // A two-byte note-on (an escaped message) has velocity 0: a note-off.
    int d2 = length >= 3 ? bytes[2] & 0x7F : 0;
    audio_lock(stream);
    channel_message(bytes[0], bytes[1] & 0x7F, d2);
    audio_unlock(stream);
    return 1;
}

// --- the audio thread ---

// The 16-bit copy clips; the stream keeps what the synthesizer made.
static int16_t to_s16(float x) {
    float v = x * 32767.0f;
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    return v >= 32767.0f ? 32767 : (int16_t)v;
}

static void render(void *, AudioStream *s, int additional, int) {
    static float out[RENDER_FRAMES * 2];
    static int16_t copy[RENDER_FRAMES * 2];
    while (additional > 0) {
        int frames = additional <= 7 ? 1 : additional / 8 < RENDER_FRAMES ? additional / 8 : RENDER_FRAMES;
        synth_render_float(synth, out, frames);
        audio_put(s, out, frames * 8);
        if (wav) {
            for (int i = 0; i < frames * 2; i++) copy[i] = to_s16(out[i]);
            wav_write(wav, copy, (uint32_t)frames * 4);
        }
        additional -= frames * 8;
    }
}

void music_shutdown(void) {
    dsmusic_close();
    if (!stream) return;
    audio_lock(stream);
    wav_close(wav);
    wav = nullptr;
    audio_unlock(stream);
}
