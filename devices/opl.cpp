// The OPL3 chip. Address ports latch a register number (plus 100h through
// the second address port), data ports write it. Registers 2, 3 and 4 of the
// first set are the timers, emulated here against a clock that also advances
// one microsecond per port read, so that a driver polling the status port a
// fixed number of times sees its timer run out whatever the host's speed.
// Every other register goes to Nuked OPL3, whose output the audio stream's
// callback pulls.
#include "devices/opl.h"

#include "devices/audio.h"
#include "devices/wav.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/ports.h"

extern "C" {
#include <adplug/nukedopl.h>
}

enum {
    TIMER1_UNIT_US = 80,
    TIMER2_UNIT_US = 320,
    FLAG_TIMER1 = 0x40,
    FLAG_TIMER2 = 0x20,
    FLAG_ANY = 0x80,
    RENDER_FRAMES = 512,
};

uint64_t (*opl_clock)(void) = host_time_us;

// Guest thread: the latch and the timers.
static uint16_t reg;
static uint8_t timer_val[2], timer_ctrl, timer_flags;
static uint64_t timer_start[2], reads;
// Shared with the audio thread under the stream's lock.
static opl3_chip chip;
static AudioStream *stream;
static WavWriter *wav;
static bool opened, failed;

static uint64_t emulated_us(void) { return opl_clock() + reads; }

// Port index (even: address, odd: data; 2 and 3 the second set), or -1.
static int port_index(uint16_t port) {
    if ((port >= 0x388 && port <= 0x38B) || (port >= 0x220 && port <= 0x223)) return port & 3;
    if (port == 0x228 || port == 0x229) return port & 1;
    return -1;
}

static uint8_t status(void) {
    uint64_t t = emulated_us();
    if ((timer_ctrl & 0x41) == 0x01 && t - timer_start[0] >= (uint64_t)(256 - timer_val[0]) * TIMER1_UNIT_US)
        timer_flags |= FLAG_TIMER1;
    if ((timer_ctrl & 0x22) == 0x02 && t - timer_start[1] >= (uint64_t)(256 - timer_val[1]) * TIMER2_UNIT_US)
        timer_flags |= FLAG_TIMER2;
    return timer_flags ? (uint8_t)(timer_flags | FLAG_ANY) : 0;
}

extern "C" int opl_port_in(uint16_t port, uint8_t *value) {
    int index = port_index(port);
    if (index < 0) return 0;
    reads++;
    *value = index == 0 ? status() : 0xFF;
    return 1;
}

// Register 4: bit 7 resets the flags alone; otherwise a start bit that was
// clear starts its timer, the mask bits clear their flags.
static void timer_control(uint8_t value) {
    if (value & 0x80) {
        timer_flags = 0;
        return;
    }
    uint64_t t = emulated_us();
    if ((value & 0x01) && !(timer_ctrl & 0x01)) timer_start[0] = t;
    if ((value & 0x02) && !(timer_ctrl & 0x02)) timer_start[1] = t;
    if (value & 0x40) timer_flags &= (uint8_t)~FLAG_TIMER1;
    if (value & 0x20) timer_flags &= (uint8_t)~FLAG_TIMER2;
    timer_ctrl = value;
}

static void render(void *, AudioStream *s, int additional, int) {
    static int16_t buf[RENDER_FRAMES * 2];
    while (additional > 0) {
        int frames = additional < 4 ? 1 : additional / 4 < RENDER_FRAMES ? additional / 4 : RENDER_FRAMES;
        OPL3_GenerateStream(&chip, buf, (uint32_t)frames);
        audio_put(s, buf, frames * 4);
        wav_write(wav, buf, (uint32_t)frames * 4);
        additional -= frames * 4;
    }
}

// The stream opens on the first chip register write; a failure is final.
static bool open_stream(void) {
    if (opened) return true;
    if (failed) return false;
    OPL3_Reset(&chip, OPL_RATE);
    AudioSpec spec = {SAMPLE_S16, 2, OPL_RATE};
    stream = audio_open(&spec, render, nullptr);
    if (!stream) {
        rt_log(LOG_WARN, "cannot open audio for FM music: %s", audio_error());
        failed = true;
        return false;
    }
    wav = wav_open_music(OPL_RATE, 2);
    audio_resume(stream);
    opened = true;
    rt_log(LOG_INFO, "music: OPL3 FM synthesis");
    return true;
}

static void chip_write(uint16_t r, uint8_t value) {
    if (!open_stream()) return;
    audio_lock(stream);
    OPL3_WriteRegBuffered(&chip, r, value);
    audio_unlock(stream);
}

extern "C" int opl_port_out(uint16_t port, uint8_t value) {
    int index = port_index(port);
    if (index < 0) return 0;
    if (!(index & 1)) {
        reg = (uint16_t)(value + (index == 2 ? 0x100 : 0));
        return 1;
    }
    switch (reg) {
    case 2: timer_val[0] = value; break;
    case 3: timer_val[1] = value; break;
    case 4: timer_control(value); break;
    default: chip_write(reg, value); break;
    }
    return 1;
}

void opl_shutdown(void) {
    if (!stream) return;
    audio_lock(stream);
    wav_close(wav);
    wav = nullptr;
    audio_unlock(stream);
}
