// The OPL3 chip: ports, timers on a frozen clock, the lazily opened stream
// and the pitch of its tones in the music recording.
#include "devices/opl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/audio.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/ports.h"
#include "runtime/startup.h"
#include "tests/testutil.h"
#include "tests/wavread.h"

static uint64_t frozen(void) { return 5000000; }

static uint8_t in(uint16_t port) {
    uint8_t v = 0x55;
    EXPECT_EQ(opl_port_in(port, &v), 1) << std::hex << port;
    return v;
}

static void out(uint16_t port, uint8_t v) { EXPECT_EQ(opl_port_out(port, v), 1) << std::hex << port; }

// A register of the first set through 388h/389h.
static void reg(uint8_t r, uint8_t v) {
    out(0x388, r);
    out(0x389, v);
}

// Timers stopped, masked and their flags clear.
static void timers_reset(void) {
    reg(4, 0x60);
    reg(4, 0x80);
}

class Opl : public testing::Test {
protected:
    void SetUp() override {
        opl_clock = frozen;
        timers_reset();
    }
    void TearDown() override { opl_clock = host_time_us; }
};

// The detection of an AdLib-compatible card, as sound drivers run it.
TEST_F(Opl, DetectionThroughTheTimersOnAFrozenClock) {
    EXPECT_EQ(in(0x388) & 0xE0, 0x00);
    reg(2, 0xFF);  // timer 1 runs out after one unit of 80 microseconds
    reg(4, 0x21);  // start timer 1, mask timer 2
    // Each read advances the emulated clock by a microsecond: the 80th read
    // after the start is the first to see the flag.
    for (int i = 1; i < 80; i++) ASSERT_EQ(in(0x388), 0x00) << "read " << i;
    EXPECT_EQ(in(0x388), 0xC0);
    EXPECT_EQ(in(0x388), 0xC0) << "the flag stays";
    timers_reset();
    EXPECT_EQ(in(0x388), 0x00);
}

TEST_F(Opl, TimerControlCases) {
    struct Step {
        uint8_t r, v;  // register 2, 3 or 4 and its value; r 0: read the status
        int polls;     // reads before the status is checked
        uint8_t status;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"timer 2 counts units of 320 microseconds",
         {{3, 0xFE, 0, 0}, {4, 0x42, 0, 0}, {0, 0, 638, 0x00}, {0, 0, 0, 0xA0}}},
        {"a masked timer never sets its flag", {{2, 0xFF, 0, 0}, {4, 0x41, 0, 0}, {0, 0, 500, 0x00}}},
        {"bit 7 clears the flags but a running timer sets its flag again",
         {{2, 0xFF, 0, 0}, {4, 0x01, 0, 0}, {0, 0, 80, 0xC0}, {4, 0x80, 0, 0}, {0, 0, 0, 0xC0}}},
        {"a mask bit clears its flag and stops the timer",
         {{2, 0xFF, 0, 0}, {4, 0x01, 0, 0}, {0, 0, 80, 0xC0}, {4, 0x40, 0, 0}, {0, 0, 200, 0x00}}},
        {"starting a running timer does not restart it",
         {{2, 0xF0, 0, 0}, {4, 0x01, 0, 0}, {0, 0, 700, 0x00}, {4, 0x01, 0, 0}, {0, 0, 577, 0x00},
          {0, 0, 0, 0xC0}}},
        {"both timers", {{2, 0xFF, 0, 0}, {3, 0xFF, 0, 0}, {4, 0x03, 0, 0}, {0, 0, 400, 0xE0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timers_reset();
        for (const Step &s : c.steps) {
            if (s.r) {
                reg(s.r, s.v);
                continue;
            }
            for (int i = 0; i < s.polls; i++) in(0x388);
            EXPECT_EQ(in(0x388), s.status);
        }
    }
}

TEST_F(Opl, PortsAndTheirRegisterSets) {
    // Status ports, data ports and ports that belong to another device.
    for (uint16_t p : {0x388, 0x220, 0x228}) EXPECT_EQ(in(p), 0x00) << std::hex << p;
    for (uint16_t p : {0x389, 0x38A, 0x38B, 0x221, 0x222, 0x223, 0x229}) EXPECT_EQ(in(p), 0xFF) << std::hex << p;
    uint8_t v;
    for (uint16_t p : {0x387, 0x38C, 0x224, 0x227, 0x22A, 0x330}) {
        EXPECT_EQ(opl_port_in(p, &v), 0) << std::hex << p;
        EXPECT_EQ(opl_port_out(p, 0), 0) << std::hex << p;
    }
    // Register 4 of the first set runs the timers through each address port
    // of that set; through the second set's it is chip register 104h.
    struct Case {
        uint16_t address, data;
        bool timers;
    } cases[] = {
        {0x388, 0x389, true}, {0x220, 0x221, true}, {0x228, 0x229, true}, {0x38A, 0x38B, false}, {0x222, 0x223, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // The second set's writes reach the chip, which opens audio: in a child.
        std::string log;
        int status = run_forked(
            [](void *arg) {
                const Case &c = *(const Case *)arg;
                setenv("SDL_AUDIODRIVER", "dummy", 1);
                audio_init();
                timers_reset();
                reg(2, 0xFF);
                out(c.address, 4);
                out(c.data, 0x01);
                for (int i = 0; i < 100; i++) in(0x388);
                _exit(in(0x388) == 0xC0 ? 1 : 0);
            },
            (void *)&c, &log);
        EXPECT_EQ(status, c.timers ? 1 : 0) << log;
    }
}

struct Tone {
    const char *name;
    uint16_t fnum;
    uint8_t block;
    bool second_set;  // channel 9 in OPL3 mode, left output only
};

// A sine on one channel: the modulator fully attenuated, the carrier loud
// and sustained.
static void key_tone(const Tone &t) {
    uint16_t a = t.second_set ? 0x222 : 0x388, d = a + 1;
    auto w = [&](uint8_t r, uint8_t v) {
        out(a, r);
        out(d, v);
    };
    if (t.second_set) {
        out(0x222, 0x05);
        out(0x223, 0x01);  // OPL3 mode
    }
    w(0x20, 0x21);
    w(0x23, 0x21);
    w(0x40, 0x3F);
    w(0x43, 0x00);
    w(0x60, 0xF0);
    w(0x63, 0xF0);
    w(0x80, 0x00);
    w(0x83, 0x0F);
    w(0xE0, 0x00);
    w(0xE3, 0x00);
    w(0xC0, t.second_set ? 0x10 : 0x00);
    w(0xA0, (uint8_t)t.fnum);
    w(0xB0, (uint8_t)(0x20 | t.block << 2 | t.fnum >> 8));
}

struct ToneRun {
    Tone tone;
    std::string wav;
};

TEST(OplSound, TonesAtTheChipsPitchInTheMusicRecording) {
    std::string dir = test_tmpdir("opltone");
    Tone tones[] = {
        {"A4", 0x244, 4, false},
        {"low", 0x2AE, 2, false},
        {"high", 343, 6, false},
        {"second set, left only", 0x244, 5, true},
    };
    for (const Tone &t : tones) {
        SCOPED_TRACE(t.name);
        ToneRun run = {t, dir + "/" + t.name + ".wav"};
        std::string log;
        ASSERT_EQ(run_forked(
                      [](void *arg) {
                          ToneRun *r = (ToneRun *)arg;
                          setenv("SDL_AUDIODRIVER", "dummy", 1);
                          audio_init();
                          opt_wav = r->wav.c_str();
                          key_tone(r->tone);
                          usleep(200000);  // the dummy device pulls in real time
                          opl_shutdown();
                          _exit(0);
                      },
                      &run, &log),
                  0)
            << log;
        WavData w;
        std::string error;
        ASSERT_TRUE(wav_read(run.wav + ".music.wav", &w, &error)) << error << log;
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.width, 2);
        EXPECT_EQ(w.rate, OPL_RATE);
        ASSERT_GT(w.frames, OPL_RATE / 10);
        // The YMF262's formula: f = F-number x 49716 / 2^(20 - block).
        double want = t.fnum * 49716.0 / (double)(1 << (20 - t.block));
        std::vector<int16_t> left = wav_channel(w, 0), right = wav_channel(w, 1);
        std::vector<int16_t> steady(left.begin() + left.size() / 2, left.end());
        EXPECT_NEAR(tone_hz(steady, w.rate), want, want * 0.002);
        int peak = 0;
        for (int16_t v : right) peak = abs(v) > peak ? abs(v) : peak;
        if (t.second_set)
            EXPECT_LT(peak, 8);
        else
            EXPECT_NEAR(tone_hz(std::vector<int16_t>(right.begin() + right.size() / 2, right.end()), w.rate), want,
                        want * 0.002);
    }
}

TEST(OplSound, TheStreamOpensOnTheFirstChipRegister) {
    std::string dir = test_tmpdir("oplopen");
    std::string rec = dir + "/rec.wav";
    std::string log;
    int status = run_forked(
        [](void *arg) {
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            audio_init();
            log_level = LOG_INFO;
            opt_wav = ((std::string *)arg)->c_str();
            std::string music = *(std::string *)arg + ".music.wav";
            struct stat st;
            reg(2, 0x80);
            reg(3, 0x80);
            reg(4, 0x03);
            if (stat(music.c_str(), &st) == 0) _exit(2);  // timers alone open nothing
            reg(0x20, 0x01);
            if (stat(music.c_str(), &st) != 0) _exit(3);
            _exit(0);
        },
        &rec, &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[info] music: OPL3 FM synthesis"), std::string::npos) << log;
}

TEST(OplSound, WithoutAudioOneWarningAndTheTimersStillWork) {
    std::string log;
    int status = run_forked(
        [](void *) {
            opl_clock = frozen;
            reg(0x20, 0x01);  // no audio subsystem: the stream cannot open
            reg(0x40, 0x10);
            timers_reset();
            reg(2, 0xFF);
            reg(4, 0x21);
            for (int i = 0; i < 80; i++) in(0x388);
            _exit(in(0x388) == 0xC0 ? 0 : 1);
        },
        nullptr, &log);
    EXPECT_EQ(status, 0) << log;
    size_t first = log.find("[warn] cannot open audio for FM music: Audio subsystem is not initialized");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("cannot open audio", first + 20), std::string::npos) << log;
}
