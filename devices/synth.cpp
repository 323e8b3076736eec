// The synthesizer on FluidSynth. Every note-on gets an id of ours and is
// started with fluid_synth_start, outside the engine's note handling (which
// would release an earlier note of the same key); a note-off picks the oldest
// id of that key among the engine's voices that still sound and are not in
// their release, and stops it with fluid_synth_stop, unless the pedal holds
// it. The held ids are ours. The engine's own volume and expression
// modulators are removed; the channel gain goes to the engine as a channel
// attenuation in centibels, and its pitch-wheel modulator is made to bend the
// whole range.
#include "devices/synth.h"

#include <fluidsynth.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

enum {
    DRUM_CHANNEL = 9,
    FULL_14BIT = 16383,
    PAN_CENTRE = 64,
    RPN_NONE = 127,
    BEND_RANGE = 2,
    VOICES_DEFAULT = 128,
};
static const double ATTENUATION_SILENT_CB = 1440;  // the engine's largest attenuation

struct Channel {
    fluid_preset_t *preset;
    int bank, bank_msb;
    int volume, expression;  // 14-bit
    bool pedal;
};

// A note-on whose note-off came while the pedal was down.
struct Held {
    unsigned id;
    int channel;
};

struct Synth {
    fluid_settings_t *settings;
    fluid_synth_t *fs;
    fluid_sfont_t *font;
    fluid_preset_t *first;  // what a channel plays from the start
    Channel channels[SYNTH_CHANNELS];
    unsigned next_id;
    int voices_max;
    fluid_voice_t **voices;  // voices_max + 1, for the engine's list
    Held *held;              // voices_max entries
    int held_count;
};

// --- the engine's log ---

static thread_local bool rendering;

static void engine_log(int, const char *message, void *) {
    if (rendering) return;  // the audio thread never logs
    rt_log(LOG_DEBUG, "fluidsynth: %s", message);
}

static void quiet_engine(void) {
    static bool done;
    if (done) return;
    done = true;
    for (int level = 0; level < LAST_LOG_LEVEL; level++) fluid_set_log_function(level, engine_log, nullptr);
}

// --- loading from memory: the file name carries the buffer ---

struct MemoryFile {
    const uint8_t *bytes;
    size_t size, pos;
};

static const char MEMORY_NAME[] = "klb-memory:";

static void *memory_open(const char *name) {
    void *p;
    size_t size;
    if (strncmp(name, MEMORY_NAME, sizeof MEMORY_NAME - 1) != 0 ||
        sscanf(name + sizeof MEMORY_NAME - 1, "%p:%zu", &p, &size) != 2)
        return nullptr;
    MemoryFile *f = (MemoryFile *)malloc(sizeof *f);
    if (!f) return nullptr;
    *f = {(const uint8_t *)p, size, 0};
    return f;
}

static int memory_read(void *buf, fluid_long_long_t count, void *handle) {
    MemoryFile *f = (MemoryFile *)handle;
    if (count < 0 || (uint64_t)count > f->size - f->pos) return FLUID_FAILED;
    memcpy(buf, f->bytes + f->pos, (size_t)count);
    f->pos += (size_t)count;
    return FLUID_OK;
}

static int memory_seek(void *handle, fluid_long_long_t offset, int origin) {
    MemoryFile *f = (MemoryFile *)handle;
    long long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? (long long)f->pos : (long long)f->size;
    long long to = base + offset;
    if (to < 0 || (unsigned long long)to > f->size) return FLUID_FAILED;
    f->pos = (size_t)to;
    return FLUID_OK;
}

static fluid_long_long_t memory_tell(void *handle) { return (fluid_long_long_t)((MemoryFile *)handle)->pos; }

static int memory_close(void *handle) {
    free(handle);
    return FLUID_OK;
}

// --- channel state ---

static void apply_gain(Synth *s, int ch) {
    const Channel &c = s->channels[ch];
    double g = pow((double)c.volume / (double)FULL_14BIT * ((double)c.expression / (double)FULL_14BIT), 3.0);
    double cb = g > 0 ? -200.0 * log10(g) : ATTENUATION_SILENT_CB;
    fluid_synth_set_gen(s->fs, ch, GEN_ATTENUATION, (float)(cb < ATTENUATION_SILENT_CB ? cb : ATTENUATION_SILENT_CB));
}

static void select_no_parameter(Synth *s, int ch) {
    fluid_synth_cc(s->fs, ch, 101, RPN_NONE);
    fluid_synth_cc(s->fs, ch, 100, RPN_NONE);
}

// Controller 121: what it restores; the pedal stays as it is.
static void reset_controllers(Synth *s, int ch) {
    Channel &c = s->channels[ch];
    c.volume = c.expression = FULL_14BIT;
    apply_gain(s, ch);
    fluid_synth_cc(s->fs, ch, 10, PAN_CENTRE);
    fluid_synth_cc(s->fs, ch, 42, 0);
    c.bank = c.bank_msb = 0;
    select_no_parameter(s, ch);
    fluid_synth_cc(s->fs, ch, 6, 0);
    fluid_synth_cc(s->fs, ch, 38, 0);
    fluid_synth_pitch_wheel_sens(s->fs, ch, BEND_RANGE);
    fluid_synth_set_gen(s->fs, ch, GEN_FINETUNE, 0);
    fluid_synth_set_gen(s->fs, ch, GEN_COARSETUNE, 0);
}

static void channels_start(Synth *s) {
    s->held_count = 0;
    for (int ch = 0; ch < SYNTH_CHANNELS; ch++) {
        s->channels[ch] = {s->first, 0, 0, FULL_14BIT, FULL_14BIT, false};
        reset_controllers(s, ch);
    }
}

static bool realloc_voices(Synth *s, int voices) {
    fluid_voice_t **list = (fluid_voice_t **)calloc((size_t)voices + 1, sizeof *list);
    Held *held = (Held *)calloc((size_t)voices, sizeof *held);
    if (!list || !held) {
        free(list);
        free(held);
        return false;
    }
    int keep = s->held_count < voices ? s->held_count : voices;
    if (s->held) memcpy(held, s->held, (size_t)keep * sizeof *held);
    free(s->voices);
    free(s->held);
    s->voices = list;
    s->held = held;
    s->held_count = keep;
    s->voices_max = voices;
    return true;
}

static void remove_default_mod(fluid_synth_t *fs, int cc) {
    fluid_mod_t *m = new_fluid_mod();
    if (!m) return;
    fluid_mod_set_source1(m, cc, FLUID_MOD_CC | FLUID_MOD_CONCAVE | FLUID_MOD_UNIPOLAR | FLUID_MOD_NEGATIVE);
    fluid_mod_set_source2(m, 0, 0);
    fluid_mod_set_dest(m, GEN_ATTENUATION);
    fluid_synth_remove_default_mod(fs, m);
    delete_fluid_mod(m);
}

// The engine scales the bend range by 1/128 where it means 1/127 (a range of
// 12 bends 11.9 semitones); its pitch-wheel modulator gets the amount that
// bends the whole range.
static void exact_bend_range(fluid_synth_t *fs) {
    fluid_mod_t *m = new_fluid_mod();
    if (!m) return;
    fluid_mod_set_source1(m, FLUID_MOD_PITCHWHEEL,
                          FLUID_MOD_GC | FLUID_MOD_LINEAR | FLUID_MOD_BIPOLAR | FLUID_MOD_POSITIVE);
    fluid_mod_set_source2(m, FLUID_MOD_PITCHWHEELSENS,
                          FLUID_MOD_GC | FLUID_MOD_LINEAR | FLUID_MOD_UNIPOLAR | FLUID_MOD_POSITIVE);
    fluid_mod_set_dest(m, GEN_FINETUNE);  // where the engine bends
    fluid_mod_set_amount(m, 12800);
    fluid_synth_add_default_mod(fs, m, FLUID_SYNTH_OVERWRITE);
    delete_fluid_mod(m);
}

static fluid_preset_t *first_preset(fluid_sfont_t *font) {
    fluid_preset_t *p = fluid_sfont_get_preset(font, 0, 0);
    if (p) return p;
    fluid_sfont_iteration_start(font);
    return fluid_sfont_iteration_next(font);
}

Synth *synth_load(const void *bytes, size_t size) {
    quiet_engine();
    Synth *s = (Synth *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    fluid_settings_t *st = s->settings = new_fluid_settings();
    if (!st || !realloc_voices(s, VOICES_DEFAULT)) {
        synth_close(s);
        return nullptr;
    }
    fluid_settings_setnum(st, "synth.sample-rate", 44100);
    fluid_settings_setint(st, "synth.polyphony", VOICES_DEFAULT);
    fluid_settings_setnum(st, "synth.gain", 1.0);
    fluid_settings_setint(st, "synth.midi-channels", SYNTH_CHANNELS);
    fluid_settings_setint(st, "synth.reverb.active", 0);
    fluid_settings_setint(st, "synth.chorus.active", 0);
    // Every call is serialised by the caller; no threads, no locked pages,
    // every sample in memory before the bytes go.
    fluid_settings_setint(st, "synth.threadsafe-api", 0);
    fluid_settings_setint(st, "synth.cpu-cores", 1);
    fluid_settings_setint(st, "synth.lock-memory", 0);
    fluid_settings_setint(st, "synth.dynamic-sample-loading", 0);
    s->fs = new_fluid_synth(st);
    fluid_sfloader_t *loader = s->fs ? new_fluid_defsfloader(st) : nullptr;
    if (!loader) {
        synth_close(s);
        return nullptr;
    }
    fluid_sfloader_set_callbacks(loader, memory_open, memory_read, memory_seek, memory_tell, memory_close);
    fluid_synth_add_sfloader(s->fs, loader);  // tried before the file loader
    char name[64];
    snprintf(name, sizeof name, "%s%p:%zu", MEMORY_NAME, bytes, size);
    int id = fluid_synth_sfload(s->fs, name, 0);
    s->font = id >= 0 ? fluid_synth_get_sfont_by_id(s->fs, id) : nullptr;
    s->first = s->font ? first_preset(s->font) : nullptr;
    if (!s->first) {
        synth_close(s);
        return nullptr;
    }
    remove_default_mod(s->fs, 7);
    remove_default_mod(s->fs, 11);
    exact_bend_range(s->fs);
    channels_start(s);
    return s;
}

void synth_set_output(Synth *s, int rate, float gain_db) {
    double have = 0;
    fluid_settings_getnum(s->settings, "synth.sample-rate", &have);
    if ((int)have != rate) {
        fluid_settings_setnum(s->settings, "synth.sample-rate", rate);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        fluid_synth_set_sample_rate(s->fs, (float)rate);
#pragma GCC diagnostic pop
    }
    fluid_synth_set_gain(s->fs, (float)pow(10.0, gain_db / 20.0));
}

void synth_set_max_voices(Synth *s, int voices) {
    if (voices < 1 || voices == s->voices_max || !realloc_voices(s, voices)) return;
    fluid_synth_set_polyphony(s->fs, voices);
}

static bool valid(int channel) { return channel >= 0 && channel < SYNTH_CHANNELS; }

bool synth_channel_set_bank_preset(Synth *s, int channel, int bank, int preset) {
    fluid_preset_t *p = valid(channel) ? fluid_sfont_get_preset(s->font, bank, preset) : nullptr;
    if (!p) return false;
    s->channels[channel].preset = p;
    s->channels[channel].bank = bank;
    return true;
}

bool synth_channel_preset(const Synth *s, int channel, int *bank, int *preset) {
    fluid_preset_t *p = valid(channel) ? s->channels[channel].preset : nullptr;
    if (!p) return false;
    *bank = fluid_preset_get_banknum(p);
    *preset = fluid_preset_get_num(p);
    return true;
}

// --- notes ---

// The engine's voices that still sound; null-terminated.
static fluid_voice_t **sounding(Synth *s) {
    memset(s->voices, 0, ((size_t)s->voices_max + 1) * sizeof *s->voices);
    fluid_synth_get_voicelist(s->fs, s->voices, s->voices_max, -1);
    return s->voices;
}

static int held_index(const Synth *s, unsigned id) {
    for (int i = 0; i < s->held_count; i++)
        if (s->held[i].id == id) return i;
    return -1;
}

// Ids are handed out in order; the comparison survives their wrap.
static bool older(unsigned a, unsigned b) { return (int)(a - b) < 0; }

// Room for one more held note: entries whose voices have all ended go.
static bool held_room(Synth *s) {
    if (s->held_count < s->voices_max) return true;
    fluid_voice_t **v = sounding(s);
    int kept = 0;
    for (int i = 0; i < s->held_count; i++) {
        bool alive = false;
        for (int k = 0; v[k] && !alive; k++) alive = fluid_voice_get_id(v[k]) == s->held[i].id;
        if (alive) s->held[kept++] = s->held[i];
    }
    s->held_count = kept;
    return kept < s->voices_max;
}

void synth_note_on(Synth *s, int channel, int key, float velocity) {
    if (!valid(channel) || key < 0 || key > 127) return;
    if (!(velocity > 0)) {
        synth_note_off(s, channel, key);
        return;
    }
    fluid_preset_t *p = s->channels[channel].preset;
    if (!p) return;
    int vel = (int)lroundf((velocity > 1 ? 1 : velocity) * 127);
    if (vel < 1) vel = 1;
    if (++s->next_id == 0) s->next_id = 1;
    fluid_synth_start(s->fs, s->next_id, p, 0, channel, key, vel);
}

void synth_note_off(Synth *s, int channel, int key) {
    if (!valid(channel)) return;
    fluid_voice_t **v = sounding(s);
    bool found = false;
    unsigned oldest = 0;
    for (int k = 0; v[k]; k++) {
        if (fluid_voice_get_channel(v[k]) != channel || fluid_voice_get_key(v[k]) != key || !fluid_voice_is_on(v[k]))
            continue;
        unsigned id = fluid_voice_get_id(v[k]);
        if (held_index(s, id) >= 0) continue;
        if (!found || older(id, oldest)) oldest = id;
        found = true;
    }
    if (!found) return;
    if (s->channels[channel].pedal && held_room(s))
        s->held[s->held_count++] = {oldest, channel};
    else
        fluid_synth_stop(s->fs, oldest);
}

// The channel's held notes are released (or were ended otherwise) and are
// held no more.
static void release_held(Synth *s, int channel, bool stop) {
    int kept = 0;
    for (int i = 0; i < s->held_count; i++) {
        if (s->held[i].channel != channel)
            s->held[kept++] = s->held[i];
        else if (stop)
            fluid_synth_stop(s->fs, s->held[i].id);
    }
    s->held_count = kept;
}

static void pedal(Synth *s, int channel, int value) {
    Channel &c = s->channels[channel];
    bool down = value >= 64;
    if (down == c.pedal) return;
    c.pedal = down;
    if (!down) release_held(s, channel, true);
}

// --- controllers ---

static int with_msb(int v14, int v) { return (v14 & 0x7F) | v << 7; }
static int with_lsb(int v14, int v) { return (v14 & 0x3F80) | v; }

void synth_controller(Synth *s, int channel, int controller, int value) {
    if (!valid(channel)) return;
    Channel &c = s->channels[channel];
    value &= 0x7F;
    switch (controller) {
    case 0:  // bank select; alone it is the bank number
        c.bank_msb = c.bank = value;
        break;
    case 32: c.bank = c.bank_msb << 7 | value; break;
    case 7: c.volume = with_msb(c.volume, value), apply_gain(s, channel); break;
    case 39: c.volume = with_lsb(c.volume, value), apply_gain(s, channel); break;
    case 11: c.expression = with_msb(c.expression, value), apply_gain(s, channel); break;
    case 43: c.expression = with_lsb(c.expression, value), apply_gain(s, channel); break;
    case 6:    // data entry for the registered parameters
    case 38:
    case 10:   // pan
    case 42:
    case 100:  // registered parameter select
    case 101: fluid_synth_cc(s->fs, channel, controller, value); break;
    case 98:  // a non-registered parameter only clears the selection
    case 99: select_no_parameter(s, channel); break;
    case 64: pedal(s, channel, value); break;
    case 120:  // all sound off
        fluid_synth_all_sounds_off(s->fs, channel);
        release_held(s, channel, false);
        break;
    case 121: reset_controllers(s, channel); break;
    case 123:  // all notes off, held or not
        fluid_synth_all_notes_off(s->fs, channel);
        release_held(s, channel, false);
        break;
    default: break;
    }
}

void synth_program(Synth *s, int channel, int program, bool drums) {
    if (!valid(channel)) return;
    Channel &c = s->channels[channel];
    struct {
        int bank, program;
    } drum[] = {{c.bank | SYNTH_DRUM_BANK, program}, {SYNTH_DRUM_BANK, program}, {SYNTH_DRUM_BANK, 0},
                {c.bank, program},                   {0, program}},
      melodic[] = {{c.bank, program}, {0, program}};
    auto *order = drums ? drum : melodic;
    int n = drums ? 5 : 2;
    for (int i = 0; i < n; i++) {
        if (fluid_preset_t *p = fluid_sfont_get_preset(s->font, order[i].bank, order[i].program)) {
            c.preset = p;
            return;
        }
    }
}

void synth_pitch_wheel(Synth *s, int channel, int value) {
    if (valid(channel)) fluid_synth_pitch_bend(s->fs, channel, value < 0 ? 0 : value > 16383 ? 16383 : value);
}

void synth_render_float(Synth *s, float *out, int frames) {
    rendering = true;
    fluid_synth_write_float(s->fs, frames, out, 0, 2, out, 1, 2);
    rendering = false;
}

void synth_reset(Synth *s) {
    fluid_synth_system_reset(s->fs);
    channels_start(s);
}

void synth_close(Synth *s) {
    if (!s) return;
    if (s->fs) delete_fluid_synth(s->fs);
    if (s->settings) delete_fluid_settings(s->settings);
    free(s->voices);
    free(s->held);
    free(s);
}
