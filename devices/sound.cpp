// The INT 66h services: the driver-chain walk, the route to a recompiled FM
// driver, the emulated function table, the double buffer of the digital
// driver and the MIDI message buffer.
//
// Digital playback: the guest names two adjacent halves of one buffer in the
// DIG state table and starts playback; the stream's callback plays the active
// half, then flips the active-half word so the guest refills the half that
// has just finished. Every guest-side change of that state happens under the
// stream's lock. The "--wav" recording takes the bytes the callback plays, in
// the first format played; sound of a later format is converted to it.
#include "devices/sound.h"

#include <errno.h>
#include <string.h>

#include "cpu.h"
#include "devices/audio.h"
#include "devices/music.h"
#include "devices/opl.h"
#include "devices/wav.h"
#include "image.h"
#include "recomp/le.h"
#include "runtime/dpmi.h"
#include "runtime/hle.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/startup.h"

enum : uint32_t {
    HDR_SERVICE_RATE = 0x2E,
    HDR_NUMBER = 0x32,
    HDR_PREVIOUS = 0x36,
    HDR_NAME = 0xBA,
    HDR_NAME_END = 0x10A,
    HDR_CODE = 0x130,
    DDT_BYTES = 72,
    SILENCE_CHUNK = 512,
    SYSEX_MAX = 256,
    VLQ_BYTES_MAX = 4,
    WAV_CHUNK = 4096,
};

// Guest thread and audio thread, under the digital stream's lock.
static AudioSpec dig_spec = {SAMPLE_S16, 2, 22050};
static AudioStream *dig_stream;
static WavWriter *wav_out;
static bool dig_playing;
static uint32_t dig_half, dig_pos, dig_buf[2], dig_active;
static bool wav_started;
// Sound of another format than the recording's, converted to it.
static AudioStream *wav_convert;
// Guest thread.
SoundMusic sound_music = {music_message, music_reset};

static uint16_t mdi_seg;
static const RmDriver *mdi_fm;

// C800:0000: formats 0 to 3 (bit 0 16-bit, bit 1 stereo) are offered, each
// from 11025 to 44100 Hz.
static void write_dig_table(uint8_t *t) {
    memset(t, 0, DDT_BYTES);
    memset(t, 1, 4);
    for (int f = 0; f < 4; f++) {
        uint8_t *r = t + 0x10 + f * 14;
        le_put16(r, 11025);
        le_put16(r + 2, 22050);
        le_put16(r + 4, 44100);
        le_put16(r + 6, f == 0 ? 128 : 512);
        le_put16(r + 8, 16384);
        le_put16(r + 10, f & 1);
    }
}

static void write_mdi_table(void) {
    uint8_t *t = guest_ptr(SOUND_MDI_TABLE);
    memset(t, 0, 8);  // two null far pointers
    le_put16(t + 8, 0xFFFF);
    le_put16(t + 10, 16);
    le_put16(t + 12, 1);
    le_put16(t + 14, 10);
}

void sound_init(void) {
    if (!audio_init()) {
        rt_log(LOG_WARN, "no audio: %s", audio_error());
        opt_sound = 0;
        return;
    }
    dig_stream = audio_open(&dig_spec, dig_feed, nullptr);
    if (!dig_stream) {
        rt_log(LOG_WARN, "cannot open audio device: %s", audio_error());
        opt_sound = 0;
        return;
    }
    if (opt_wav) {
        wav_out = wav_open(opt_wav, dig_spec.rate, dig_spec.channels, 16);
        if (!wav_out) rt_log(LOG_WARN, "cannot write %s: %s; the sound is not recorded", opt_wav, strerror(errno));
    }
    audio_resume(dig_stream);
    write_dig_table(guest_ptr(SOUND_TABLES));
}

// --- the digital driver ---

static void drain_convert(void) {
    static uint8_t out[WAV_CHUNK];
    for (int got; (got = audio_get(wav_convert, out, sizeof out)) > 0;) wav_write(wav_out, out, (uint32_t)got);
}

static void record(const uint8_t *bytes, uint32_t n) {
    if (!wav_out) return;
    wav_started = true;
    if (!wav_convert) {
        wav_write(wav_out, bytes, n);
        return;
    }
    audio_put(wav_convert, bytes, (int)n);
    drain_convert();
}

// The converter's last frames into the recording (lock held).
static void drop_convert(void) {
    if (!wav_convert) return;
    audio_flush(wav_convert);
    drain_convert();
    audio_destroy(wav_convert);
    wav_convert = nullptr;
}

// After the first recorded byte the file's format stays; a new format is
// converted to it (lock held).
static void record_as(const AudioSpec *next) {
    drop_convert();
    AudioSpec file = {wav_out->bits == 8 ? SAMPLE_U8 : SAMPLE_S16, wav_out->channels, wav_out->rate};
    if (file.format != next->format || file.channels != next->channels || file.rate != next->rate)
        wav_convert = audio_create(next, &file);
}

void dig_feed(void *, AudioStream *stream, int additional, int) {
    static uint8_t silence[SILENCE_CHUNK];
    for (uint32_t want = additional > 0 ? (uint32_t)additional : 0; want > 0;) {
        if (dig_playing && dig_half) {
            uint32_t n = dig_half - dig_pos < want ? dig_half - dig_pos : want;
            const uint8_t *src = guest_ptr(dig_buf[dig_active] + dig_pos);
            audio_put(stream, src, (int)n);
            record(src, n);
            want -= n;
            dig_pos += n;
            if (dig_pos == dig_half) {
                dig_pos = 0;
                dig_active ^= 1;
                WW(SOUND_DIG_ACTIVE, dig_active);
            }
        } else {
            // Pauses are played but not recorded.
            uint32_t n = want < SILENCE_CHUNK ? want : SILENCE_CHUNK;
            memset(silence, audio_silence(dig_spec.format), n);
            audio_put(stream, silence, (int)n);
            want -= n;
        }
    }
}

static uint32_t far_linear(uint32_t at) { return RW(at) + RW(at + 2) * 16u; }

// Function 0401h: CX the rate, DX bit 0 16-bit, bit 1 stereo.
static void dig_start(uint32_t rate, uint32_t flags) {
    if (!dig_stream) return;
    AudioSpec next = {flags & 1 ? SAMPLE_S16 : SAMPLE_U8, flags & 2 ? 2 : 1, (int)rate};
    int bits = flags & 1 ? 16 : 8;
    bool changed = false, refused = false;
    audio_lock(dig_stream);
    uint32_t a = far_linear(SOUND_DIG_STATE), b = far_linear(SOUND_DIG_STATE + 4);
    dig_buf[0] = a;
    dig_buf[1] = b;
    // Halves are taken to be adjacent; both must lie in real-mode memory.
    dig_half = b >= a && 2 * (uint64_t)b - a <= GUEST_LOW_COMMIT ? b - a : 0;
    dig_pos = 0;
    dig_active = 0;
    WW(SOUND_DIG_ACTIVE, 0);
    if (next.format != dig_spec.format || next.channels != dig_spec.channels || next.rate != dig_spec.rate) {
        if (!audio_set_input(dig_stream, &next)) {
            refused = true;
        } else {
            if (wav_started) {
                changed = true;
                record_as(&next);
            } else {
                wav_set_format(wav_out, next.rate, next.channels, bits);
            }
            dig_spec = next;
        }
    }
    dig_playing = !refused;
    uint32_t half = dig_half;
    audio_unlock(dig_stream);
    if (refused) {
        rt_log(LOG_WARN, "cannot play digital audio at %u Hz: %s", rate, audio_error());
        return;
    }
    if (changed) rt_log(LOG_WARN, "audio format changed during --wav recording; the file keeps the first format");
    rt_log(LOG_INFO, "digital audio: %u Hz, %d bit, %s, half buffer %u bytes", rate, bits,
           next.channels == 2 ? "stereo" : "mono", half);
}

void dig_stop(void) {
    if (!dig_stream) return;
    audio_lock(dig_stream);
    dig_playing = false;
    WW(SOUND_DIG_ACTIVE, 0xFFFF);
    audio_unlock(dig_stream);
}

// --- the MIDI driver ---

int mdi_xmit(uint16_t count) {
    int result = 0;
    uint8_t msg[SYSEX_MAX];
    // 64-bit positions: a declared length cannot wrap the position back into the buffer.
    for (uint64_t p = SOUND_MDI_BUFFER; count > 0 && p < SOUND_MDI_END; count--) {
        uint8_t s = RB((uint32_t)p);
        int len;
        if (s == 0xF0 || s == 0xF7) {
            // A variable-length quantity of at most four bytes; reading also
            // stops after the buffer's last byte.
            uint64_t q = p + 1;
            uint32_t declared = 0;
            for (uint32_t i = 0; i < VLQ_BYTES_MAX; i++) {
                uint8_t b = RB((uint32_t)q);
                declared = declared << 7 | (b & 0x7F);
                q++;
                if (!(b & 0x80) || q - 1 >= SOUND_MDI_END - 1) break;
            }
            len = 0;
            if (s == 0xF0) msg[len++] = 0xF0;
            uint32_t take = declared < (uint32_t)(SYSEX_MAX - len) ? declared : (uint32_t)(SYSEX_MAX - len);
            memcpy(msg + len, guest_ptr((uint32_t)q), take);
            len += (int)take;
            p = q + declared;
        } else {
            len = s >= 0xC0 && s <= 0xDF ? 2 : 3;
            memcpy(msg, guest_ptr((uint32_t)p), (size_t)len);
            p += (uint64_t)len;
        }
        result = sound_music.message(msg, len);
    }
    return result;
}

// --- the driver chain ---

// The header of driver `number` in the INT 66h chain: its segment, or 0 for
// none (a null pointer or a header without "AIL3" ends the walk; a driver in
// segment 0 counts as none).
static uint32_t find_driver(uint32_t number) {
    uint32_t ptr = rm_vector_get(0x66);
    for (uint32_t i = 0; i < SOUND_CHAIN_MAX && ptr; i++) {
        uint32_t seg = ptr >> 16, at = seg * 16;
        if (memcmp(guest_ptr(at), "AIL3", 4) != 0) return 0;
        if (RW(at + HDR_NUMBER) == number) return seg;
        ptr = RD(at + HDR_PREVIOUS);
    }
    return 0;
}

// A MIDI driver met in a new segment is compared with the recompiled FM
// drivers once; the route then holds while it stays there.
static void route_mdi(uint32_t seg) {
    if (seg == mdi_seg) return;
    mdi_seg = (uint16_t)seg;
    mdi_fm = nullptr;
    if (opt_music == MUSIC_GM || opt_music == MUSIC_OFF || opt_music == MUSIC_DS) return;
    uint32_t at = seg * 16;
    for (uint32_t i = 0; game && game->drivers && i < game->driver_count && !mdi_fm; i++) {
        const RmDriver *d = game->drivers[i];
        if (!d || d->size <= HDR_CODE || at + (uint64_t)d->size > GUEST_LOW_COMMIT) continue;
        if (memcmp(guest_ptr(at + HDR_CODE), d->image + HDR_CODE, d->size - HDR_CODE) == 0) mdi_fm = d;
    }
    if (mdi_fm)
        rt_log(LOG_INFO, "music: running the recompiled %s", mdi_fm->name);
    else if (opt_music == MUSIC_FM)
        rt_log(LOG_WARN, "--music fm: DRIVERS\\MDI.INI does not name one of the FM drivers recompiled into "
                         "this build, using General MIDI");
}

static void driver_init(uint32_t at, bool dig) {
    WW(at + HDR_SERVICE_RATE, 0xFFFF);
    if (dig) return;
    write_mdi_table();
    sound_music.reset();
}

// Function 0301h: DX:AX the description table, CX:BX the state table.
static void driver_tables(HleRegs *r, bool dig) {
    hle_set16(&r->eax, (dig ? SOUND_TABLES : SOUND_MDI_TABLE) - SOUND_TABLES);
    hle_set16(&r->ebx, (dig ? SOUND_DIG_STATE : SOUND_MDI_STATE) - SOUND_TABLES);
    hle_set16(&r->ecx, SOUND_TABLES >> 4);
    hle_set16(&r->edx, SOUND_TABLES >> 4);
}

static void emulated(HleRegs *r, uint32_t at, bool dig) {
    uint32_t ax = 1;
    switch (r->eax & 0xFFFF) {
    case 0x0300: driver_init(at, dig); break;  // initialise
    case 0x0301: driver_tables(r, dig); return;  // where the tables are
    case 0x0302:                                 // fall through: accepted, nothing to do
    case 0x0304:
    case 0x0305:
    case 0x0400: break;
    case 0x0306: dig ? dig_stop() : sound_music.reset(); break;  // shut down
    case 0x0401: dig_start(r->ecx & 0xFFFF, r->edx & 0xFFFF); break;  // start the double buffer
    case 0x0402: dig_stop(); break;                                    // stop it
    case 0x0502:                                                       // transmit MIDI messages
        if (opt_music != MUSIC_OFF) mdi_xmit((uint16_t)r->ecx);
        break;
    default: ax = 0xFFFF; break;  // unknown, below 0300h, 0303h and 0307h-03FFh
    }
    hle_set16(&r->eax, ax);
}

extern "C" void sound_int66(HleRegs *r) {
    uint32_t fn = r->eax & 0xFFFF, number = r->ebx & 0xFFFF;
    uint32_t seg = find_driver(number);
    if (!seg) {
        rt_log(LOG_WARN, "int 66h function %04x for unknown driver %d", fn, (int)number);
        hle_set16(&r->eax, 0);
        return;
    }
    uint32_t at = seg * 16;
    bool dig = memcmp(guest_ptr(at + 4), "DIG", 3) == 0;
    const char *name = (const char *)guest_ptr(at + HDR_NAME);
    rt_log(LOG_DEBUG, "%s driver %d (%.*s): function %04x cx=%04x dx=%04x", dig ? "DIG" : "MDI", (int)number,
           (int)strnlen(name, HDR_NAME_END - HDR_NAME), name, fn, r->ecx & 0xFFFF, r->edx & 0xFFFF);
    if (!dig) {
        route_mdi(seg);
        if (mdi_fm) {
            rm_driver_call(mdi_fm, seg, r);
            return;
        }
    }
    emulated(r, at, dig);
}

void sound_shutdown(void) {
    music_shutdown();
    opl_shutdown();
    audio_lock(dig_stream);
    if (wav_out) drop_convert();
    wav_close(wav_out);
    wav_out = nullptr;
    audio_unlock(dig_stream);
}
