// The SoundFont synthesizer, rendered for real: the sustain pedal and the
// notes it holds, judged by the output's energy over time with TimGM6mb;
// channel gain, controller resets and program changes with small fonts
// whose every preset is a sine of its own pitch.
#include "devices/synth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/rtest.h"
#include "tests/sf2.h"
#include "tests/testutil.h"

static const char TIMGM6MB[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";
static const int RATE = 44100;

// The size goes in beside the pointer because the font bytes may contain NULs. A null result means
// the font was refused; otherwise the caller ends the synthesizer with synth_close.
static Synth *load(const std::string &bytes) { return synth_load(bytes.data(), bytes.size()); }

static Synth *timgm6mb(void) {
    // Read once and kept for later calls, so each pedal case gets a new synthesizer without
    // reading the file again. Null comes back when the read is empty or the font is refused.
    static std::string bytes = read_text(TIMGM6MB);
    if (bytes.empty()) return nullptr;
    Synth *s = load(bytes);
    if (s) synth_set_output(s, RATE, -6.0f);
    return s;
}

// RMS of the next `ms` milliseconds, both channels.
static double level(Synth *s, int ms, std::vector<float> *keep = nullptr) {
    // Rendering moves the synthesizer forward, so consecutive calls measure consecutive stretches
    // of sound. 20 ms are 44100 * 20 / 1000 = 882 frames, or 1764 interleaved floats. A length
    // that rounds to no frames would divide zero by zero at the end.
    int frames = RATE * ms / 1000;
    std::vector<float> out((size_t)frames * 2);
    synth_render_float(s, out.data(), frames);
    double e = 0;
    for (float x : out) e += (double)x * x;
    // Samples are appended, not replaced, so a caller that wants this stretch alone passes an
    // empty vector.
    if (keep) keep->insert(keep->end(), out.begin(), out.end());
    return sqrt(e / (double)out.size());
}

// Frequency of the left channel from its rising zero crossings.
static double pitch(Synth *s, int ms) {
    std::vector<float> out;
    level(s, ms, &out);
    double first = -1, last = -1;
    int n = 0;
    // Two floats make a frame, so even indices are the left channel. Starting at 2 guarantees a
    // previous frame to compare with.
    for (size_t i = 2; i < out.size(); i += 2) {
        float a = out[i - 2], b = out[i];
        if (a < 0 && b >= 0) {
            // Interpolates the crossing between the two frames: samples -1 and 3 put it 1 / 4 =
            // 0.25 frames after the first. Whole frames would be coarse, since a period of 440 Hz
            // is only about 100 frames long.
            double t = (double)(i / 2 - 1) + (double)(-a / (b - a));
            if (first < 0) first = t;
            last = t;
            n++;
        }
    }
    // n crossings enclose n - 1 whole periods, so the partial periods at the ends do not count.
    // With fewer than two crossings the answer is 0, which makes silence fail a comparison with an
    // expected pitch.
    return n >= 2 ? (n - 1) * (double)RATE / (last - first) : 0;
}

// --- the sustain pedal, with TimGM6mb's organ ---

enum Act { ON, OFF, CC };
// The events of a case must be listed in time order: the player stops at the first one that is not
// due yet.
struct Event {
    int ms;
    Act act;
    int ch, a, b;  // key and velocity, or controller and value
};
enum Level { SILENT, QUIET, LOUD };
// A stretch of the case from from_ms up to but excluding to_ms. The latest to_ms also decides how
// long the case is rendered.
struct Heard {
    int from_ms, to_ms;
    Level level;
};

// Events take effect at the start of a block, so their times should be multiples of BLOCK_MS;
// others would be delayed to the next block.
static const int ORGAN = 16, BLOCK_MS = 20, LOUD_VEL = 127, QUIET_VEL = 40;

// The level of one loud organ note once it has settled.
static double loud_reference(void) {
    Synth *s = timgm6mb();
    synth_program(s, 0, ORGAN, false);
    synth_note_on(s, 0, 60, LOUD_VEL / 127.0f);
    // The first 200 ms are rendered and thrown away so that the start of the note does not colour
    // the reference.
    level(s, 200);
    double ref = level(s, 200);
    synth_close(s);
    return ref;
}

static const char *name_of(Level l) { return l == SILENT ? "silent" : l == QUIET ? "quiet" : "loud"; }

// The bands are relative to one loud note and leave gaps between them, so a level of half the
// reference fits none. LOUD reaches up to 1.5 because some cases have a quiet note sounding beside
// the loud one.
static bool fits(Level l, double rms, double ref) {
    switch (l) {
    case SILENT: return rms < ref * 0.002;
    case QUIET: return rms > ref * 0.02 && rms < ref * 0.35;
    case LOUD: return rms > ref * 0.65 && rms < ref * 1.5;
    }
    return false;
}

TEST(SynthPedal, HoldsAndReleasesAsThePedalSays) {
    if (read_text(TIMGM6MB).empty()) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    double ref = loud_reference();
    // The later checks are ratios to this reference; with a reference near zero they would say
    // nothing.
    ASSERT_GT(ref, 0.01);
    struct Case {
        const char *name;
        std::vector<Event> events;
        std::vector<Heard> heard;  // judged from 150 ms after `from`, when the sound has settled
    } cases[] = {
        {"a note-off releases the note",
         {{0, ON, 0, 60, LOUD_VEL}, {400, OFF, 0, 60, 0}},
         {{0, 400, LOUD}, {400, 1200, SILENT}}},
        {"a note-off while the pedal is down waits for the pedal",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {900, CC, 0, 64, 0}},
         {{0, 900, LOUD}, {900, 1600, SILENT}}},
        {"63 is up, 64 is down, and a second down changes nothing",
         {{0, CC, 0, 64, 64}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {500, CC, 0, 64, 100},
          {700, CC, 0, 64, 63}},
         {{0, 700, LOUD}, {700, 1400, SILENT}}},
        {"a second note of the key sounds beside the first, and the pedal holds both",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {400, ON, 0, 60, QUIET_VEL},
          {600, OFF, 0, 60, 0}, {1000, CC, 0, 64, 0}},
         {{0, 1000, LOUD}, {1000, 1700, SILENT}}},
        {"without the pedal a note-off releases the oldest note of the key",
         {{0, ON, 0, 60, LOUD_VEL}, {300, ON, 0, 60, QUIET_VEL}, {600, OFF, 0, 60, 0}, {1100, OFF, 0, 60, 0}},
         {{0, 600, LOUD}, {600, 1100, QUIET}, {1100, 1800, SILENT}}},
        {"a note whose note-off has not come sounds on after the pedal goes up",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, CC, 0, 64, 0}, {900, OFF, 0, 60, 0}},
         {{0, 900, LOUD}, {900, 1600, SILENT}}},
        {"reset-all-controllers leaves the pedal down",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {400, CC, 0, 121, 0},
          {1000, CC, 0, 64, 0}},
         {{0, 1000, LOUD}, {1000, 1700, SILENT}}},
        {"all-notes-off releases held notes",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {600, CC, 0, 123, 0}},
         {{0, 600, LOUD}, {600, 1300, SILENT}}},
        {"all-sound-off ends held notes",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {300, OFF, 0, 60, 0}, {600, CC, 0, 120, 0}},
         {{0, 600, LOUD}, {600, 1300, SILENT}}},
        {"after all-notes-off the pedal holds new notes again",
         {{0, CC, 0, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {200, CC, 0, 123, 0}, {800, ON, 0, 60, LOUD_VEL},
          {1000, OFF, 0, 60, 0}, {1500, CC, 0, 64, 0}},
         {{0, 200, LOUD}, {200, 800, SILENT}, {800, 1500, LOUD}, {1500, 2200, SILENT}}},
        {"the pedal of one channel holds nothing on another",
         {{0, CC, 1, 64, 127}, {0, ON, 0, 60, LOUD_VEL}, {400, OFF, 0, 60, 0}},
         {{0, 400, LOUD}, {400, 1100, SILENT}}},
    };
    // A new synthesizer for each case, so no pedal position or held note carries over to the next
    // one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Synth *s = timgm6mb();
        ASSERT_NE(s, nullptr);
        // Channel 1 gets the organ as well, because one case puts the pedal down there while the
        // note sounds on channel 0.
        for (int ch = 0; ch < 2; ch++) synth_program(s, ch, ORGAN, false);
        int end = 0;
        for (const Heard &h : c.heard) end = h.to_ms > end ? h.to_ms : end;
        size_t next = 0;
        for (int t = 0; t < end; t += BLOCK_MS) {
            // Events that are due go in before the block is rendered, and those with the same time
            // in list order. That is how a pedal at 0 ms is already down when the note of 0 ms
            // starts.
            for (; next < c.events.size() && c.events[next].ms <= t; next++) {
                const Event &e = c.events[next];
                if (e.act == ON)
                    synth_note_on(s, e.ch, e.a, (float)e.b / 127.0f);
                else if (e.act == OFF)
                    synth_note_off(s, e.ch, e.a);
                else
                    synth_controller(s, e.ch, e.a, e.b);
            }
            double rms = level(s, BLOCK_MS);
            for (const Heard &h : c.heard) {
                // For a stretch from 400 to 1200 the judged blocks start at 560 and end with the
                // one at 1180: the first multiple of 20 not below 550, and the last below 1200.
                if (t >= h.from_ms + 150 && t < h.to_ms) {
                    EXPECT_TRUE(fits(h.level, rms, ref))
                        << "at " << t << " ms: " << rms / ref << " of a loud note, want " << name_of(h.level);
                }
            }
        }
        synth_close(s);
    }
}

// --- channel state, with sine presets ---

static const int A440 = 440;

// Builds the font in memory, so these tests need no installed file. A refused font comes back as
// null for the caller to check.
static Synth *sines(const std::vector<Sf2Preset> &presets) {
    Synth *s = load(sf2_build(presets));
    if (s) synth_set_output(s, RATE, 0.0f);
    return s;
}

// The wheel takes 14-bit values: 0 is fully down, 8192 the centre and 16383 fully up.
struct Ctl {
    int controller, value;  // controller -1: the pitch wheel
};

// The list is sent strictly in order, which matters: 101 and 100 select the parameter that a
// following 6 or 38 sets.
static void send(Synth *s, int ch, const std::vector<Ctl> &ctls) {
    for (const Ctl &c : ctls) {
        if (c.controller < 0)
            synth_pitch_wheel(s, ch, c.value);
        else
            synth_controller(s, ch, c.controller, c.value);
    }
}

// ((volume / 16383) x (expression / 16383))^3 of a sounding note, and pan.
TEST(SynthChannel, GainFollowsVolumeAndExpression) {
    // Both arguments are 14-bit values, high part * 128 + low part. Volume 64 with its low bits at
    // 127 is 8319, and (8319 / 16383)^3 is about 0.131.
    auto g = [](double v14, double e14) { return pow(v14 / 16383 * (e14 / 16383), 3); };
    // gain is the level after the controllers divided by the level before them, which makes the
    // test independent of the font's own loudness.
    struct Case {
        const char *name;
        std::vector<Ctl> ctls;
        double gain;
    } cases[] = {
        {"full volume", {{7, 127}}, 1},
        {"volume 100 keeps the low bits full", {{7, 100}}, g(100 * 128 + 127, 16383)},
        {"volume 64", {{7, 64}}, g(64 * 128 + 127, 16383)},
        {"volume 64 with its low bits 0", {{7, 64}, {39, 0}}, g(64 * 128, 16383)},
        {"the low bits alone", {{39, 0}}, g(16383 - 127, 16383)},
        {"expression 64", {{11, 64}}, g(16383, 64 * 128 + 127)},
        {"expression with its low bits", {{11, 90}, {43, 10}}, g(16383, 90 * 128 + 10)},
        {"volume and expression multiply", {{7, 64}, {11, 64}}, g(64 * 128 + 127, 64 * 128 + 127)},
        {"volume 0 with its low bits 0 is silence", {{7, 0}, {39, 0}}, 0},
        {"reset-all-controllers restores both", {{7, 20}, {11, 30}, {121, 0}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Synth *s = sines({{0, 0, A440}});
        ASSERT_NE(s, nullptr);
        synth_note_on(s, 3, 60, 1.0f);
        level(s, 50);
        double before = level(s, 100);
        send(s, 3, c.ctls);
        // A short stretch is discarded to let the new gain settle before it is measured.
        level(s, 20);
        double after = level(s, 100);
        // Silence needs its own check, since a tolerance of 2% of zero would demand exactly zero.
        // For the other cases 2% is tight enough: the low bits alone give 0.977, and an unchanged
        // level of 1 would still fail.
        if (c.gain == 0)
            EXPECT_LT(after / before, 1e-5);
        else
            EXPECT_NEAR(after / before, c.gain, c.gain * 0.02);
        synth_close(s);
    }
}

// RMS of one channel, 0 for left and 1 for right. It renders new sound on each call, so two sides
// being compared come from different moments; that works because the sine is steady.
static double side(Synth *s, int ms, int channel) {
    std::vector<float> out;
    level(s, ms, &out);
    double e = 0;
    for (size_t i = (size_t)channel; i < out.size(); i += 2) e += (double)out[i] * out[i];
    return sqrt(e / (double)(out.size() / 2));
}

TEST(SynthChannel, PanAndItsReset) {
    Synth *s = sines({{0, 0, A440}});
    ASSERT_NE(s, nullptr);
    synth_note_on(s, 0, 60, 1.0f);
    level(s, 50);
    EXPECT_NEAR(side(s, 100, 0) / side(s, 100, 1), 1.0, 0.01) << "centred";
    synth_controller(s, 0, 10, 0);
    level(s, 20);
    EXPECT_LT(side(s, 100, 1), side(s, 100, 0) * 0.01) << "hard left";
    synth_controller(s, 0, 121, 0);
    level(s, 20);
    EXPECT_NEAR(side(s, 100, 0) / side(s, 100, 1), 1.0, 0.01) << "centred again";
    synth_close(s);
}

// What reset-all-controllers restores of the pitch, and what it keeps.
TEST(SynthChannel, PitchParametersAndReset) {
    // The highest wheel value is 8191 steps above the centre while a full bend is 8192, so the top
    // falls slightly short of the range: 2 * 8191 / 8192 semitones, or about 493.9 Hz from 440.
    const double bend2 = pow(2, 2 * (8191.0 / 8192) / 12), bend12 = pow(2, 12 * (8191.0 / 8192) / 12);
    // Parameter 0,0 is the bend range. Controller 6 sets its semitones and 38 its cents, so 38 is
    // sent as 0 to make the range exactly 12.
    const std::vector<Ctl> range12 = {{101, 0}, {100, 0}, {6, 12}, {38, 0}};
    auto with = [](std::vector<Ctl> a, const std::vector<Ctl> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // factor multiplies 440 Hz. Coarse tuning is centred on 64, so 76 means +12 semitones and a
    // factor of 2. Fine tuning 96,0 is 96 * 128 = 12288, 4096 above the centre of 8192, which is
    // half of 100 cents.
    struct Case {
        const char *name;
        std::vector<Ctl> ctls;
        double factor;
    } cases[] = {
        {"nothing", {}, 1},
        {"the wheel up, range 2", {{-1, 16383}}, bend2},
        {"the wheel down", {{-1, 0}}, pow(2, -2.0 / 12)},
        {"range 12", with(range12, {{-1, 16383}}), bend12},
        {"121 sets range 2 and keeps the wheel", with(range12, {{-1, 16383}, {121, 0}}), bend2},
        {"coarse tuning +12", {{101, 0}, {100, 2}, {6, 76}}, 2},
        {"121 clears the coarse tuning", {{101, 0}, {100, 2}, {6, 76}, {121, 0}}, 1},
        {"fine tuning +50 cents", {{101, 0}, {100, 1}, {6, 96}, {38, 0}}, pow(2, 50.0 / 1200)},
        {"121 clears the fine tuning", {{101, 0}, {100, 1}, {6, 96}, {38, 0}, {121, 0}}, 1},
        {"121 clears the parameter selection", {{101, 0}, {100, 0}, {121, 0}, {6, 12}, {-1, 16383}}, bend2},
        {"a non-registered parameter clears the selection",
         {{101, 0}, {100, 0}, {99, 1}, {98, 2}, {6, 12}, {-1, 16383}}, bend2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Synth *s = sines({{0, 0, A440}});
        ASSERT_NE(s, nullptr);
        // The note starts before the controllers are sent, so the changes have to reach a voice
        // that is already sounding.
        synth_note_on(s, 0, 60, 1.0f);
        send(s, 0, c.ctls);
        level(s, 50);
        // 0.2% is about 3.5 cents, far less than the smallest change in the table, 50 cents.
        EXPECT_NEAR(pitch(s, 500), A440 * c.factor, A440 * c.factor * 0.002);
        synth_close(s);
    }
}

// --- programs and banks ---

TEST(SynthProgram, BanksAndTheDrumFallbacks) {
    // Every preset sounds at a pitch of its own.
    const std::vector<Sf2Preset> kit = {{0, 0, 200},   {0, 5, 300},   {0, 7, 400},  {1, 7, 500},
                                        {128, 0, 600}, {128, 5, 700}, {129, 5, 800}},
                                 no_kit = {{0, 0, 200}, {0, 5, 300}, {2, 5, 900}};
    // Drum lookups go through bank OR 128, bank 128, preset 0 of bank 128, the channel's own bank
    // and bank 0. With kit, bank 1 and program 5 find 129:5 at 800 Hz; bank 2 gives 130, which is
    // absent, so 128:5 plays at 700 Hz.
    struct Case {
        const char *name;
        const std::vector<Sf2Preset> *font;
        int ch;
        std::vector<Ctl> ctls;
        int program;                // -1: none
        int bank, preset, hz;       // what the channel plays then
    } cases[] = {
        {"drums: the program in bank 128", &kit, 9, {}, 5, 128, 5, 700},
        {"drums: the program in bank (channel bank OR 128)", &kit, 9, {{0, 1}}, 5, 129, 5, 800},
        {"drums: then the program in bank 128", &kit, 9, {{0, 2}}, 5, 128, 5, 700},
        {"drums: then preset 0 of bank 128", &kit, 9, {{0, 1}}, 7, 128, 0, 600},
        {"drums: then the channel's bank", &no_kit, 9, {{0, 2}}, 5, 2, 5, 900},
        {"drums: then bank 0", &no_kit, 9, {{0, 3}}, 5, 0, 5, 300},
        {"drums: a kit missing keeps the start preset", &no_kit, 9, {}, -1, 0, 0, 200},
        {"melodic: the channel's bank", &kit, 0, {{0, 1}}, 7, 1, 7, 500},
        {"melodic: then bank 0", &kit, 0, {{0, 1}}, 5, 0, 5, 300},
        {"melodic: none keeps the preset", &kit, 0, {}, 9, 0, 0, 200},
        {"melodic: drum banks are not looked at", &no_kit, 0, {{0, 1}}, 9, 0, 0, 200},
        {"bank select with its low part", &kit, 0, {{0, 0}, {32, 1}}, 7, 1, 7, 500},
        {"bank select 1:0 is bank 128", &kit, 0, {{0, 1}, {32, 0}}, 5, 128, 5, 700},
        {"121 clears the bank", &kit, 0, {{0, 1}, {121, 0}}, 7, 0, 7, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Synth *s = sines(*c.font);
        ASSERT_NE(s, nullptr);
        // Channel 9 is put on the drum kit first, as its starting point for the drum cases. A font
        // without bank 128 has to report false and leave the start preset in place.
        bool kit_found = synth_channel_set_bank_preset(s, 9, 128, 0);
        EXPECT_EQ(kit_found, c.font == &kit);
        // Bank selection goes before the program change, because the program is looked up in the
        // bank selected by then.
        send(s, c.ch, c.ctls);
        if (c.program >= 0) synth_program(s, c.ch, c.program, c.ch == 9);
        // Starting from -1 makes a call that succeeds without filling both values fail the
        // comparisons.
        int bank = -1, preset = -1;
        ASSERT_TRUE(synth_channel_preset(s, c.ch, &bank, &preset));
        EXPECT_EQ(bank, c.bank);
        EXPECT_EQ(preset, c.preset);
        synth_note_on(s, c.ch, 60, 1.0f);
        level(s, 20);
        // Checks by ear what synth_channel_preset reported: the pitch tells which preset really
        // sounds.
        EXPECT_NEAR(pitch(s, 300), c.hz, c.hz * 0.002);
        synth_close(s);
    }
}

// --- loading and reset ---

TEST(SynthLoad, OnlyWholeSoundFontsAndTheBytesMayGo) {
    std::string font = sf2_build({{0, 0, A440}});
    struct Case {
        const char *name;
        std::string bytes;
    } refused[] = {
        {"nothing", ""},
        {"not a SoundFont", std::string(4096, 'x')},
        {"a RIFF WAVE", "RIFF\x24\0\0\0WAVEfmt " + std::string(32, '\0')},
        {"cut in half", font.substr(0, font.size() / 2)},
        {"no presets", sf2_build({})},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Synth *s = nullptr;
        // The engine's complaints go to our log at debug level only.
        std::string err = stderr_of([&] { s = load(c.bytes); });
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, "");
        synth_close(s);
    }
    // The synthesizer keeps what it needs: the buffer may be overwritten.
    std::string bytes = font;
    Synth *s = load(bytes);
    ASSERT_NE(s, nullptr);
    // If the synthesizer still read from this buffer, the note below would no longer be a clean
    // 440 Hz.
    memset(&bytes[0], 0x55, bytes.size());
    synth_note_on(s, 0, 60, 1.0f);
    level(s, 20);
    EXPECT_NEAR(pitch(s, 300), A440, A440 * 0.002);
    synth_close(s);
}

TEST(SynthLoad, ResetEndsEveryVoiceAndEveryChannelState) {
    Synth *s = sines({{0, 0, A440}, {0, 5, 300}});
    ASSERT_NE(s, nullptr);
    synth_program(s, 0, 5, false);
    // Pedal down, low volume and wheel fully down: three channel states that would each show up in
    // the checks after the reset.
    send(s, 0, {{64, 127}, {7, 30}, {-1, 0}});
    synth_note_on(s, 0, 60, 1.0f);
    // A voice on a second channel, so a reset that ended those of channel 0 alone would leave
    // sound behind.
    synth_note_on(s, 1, 60, 1.0f);
    level(s, 100);
    synth_reset(s);
    level(s, 20);
    EXPECT_LT(level(s, 20), 1e-4) << "every voice ends within 20 ms";
    int bank, preset;
    ASSERT_TRUE(synth_channel_preset(s, 0, &bank, &preset));
    EXPECT_EQ(preset, 0);
    synth_note_on(s, 0, 60, 1.0f);
    level(s, 20);
    EXPECT_NEAR(pitch(s, 300), A440, A440 * 0.002) << "start preset, wheel centred";
    // A sine with its peak at 12000 / 32768 has an RMS of about 0.259. The volume of 30 set before
    // the reset would give about 0.004, well outside the tolerance.
    EXPECT_NEAR(level(s, 100), 12000.0 / 32768 / sqrt(2), 0.2 * 12000.0 / 32768) << "full volume";
    // Were the pedal still down, this note-off would leave the note sounding.
    synth_note_off(s, 0, 60);
    level(s, 20);
    EXPECT_LT(level(s, 50), 1e-4) << "the pedal is up";
    synth_close(s);
}

// Many more notes than voices: the pool stays as it is and later notes play.
TEST(SynthLoad, AFixedPoolOfVoices) {
    Synth *s = sines({{0, 0, A440}});
    ASSERT_NE(s, nullptr);
    synth_set_max_voices(s, 8);
    // With the pedal down the note-offs below release nothing, so held notes pile up and the pool
    // of 8 has to give voices to new ones.
    synth_controller(s, 0, 64, 127);
    for (int k = 0; k < 40; k++) {
        synth_note_on(s, 0, 20 + k, 0.2f);
        synth_note_off(s, 0, 20 + k);
        level(s, 5);
    }
    synth_controller(s, 0, 64, 0);
    level(s, 20);
    EXPECT_LT(level(s, 50), 1e-4) << "the held notes, stolen or not, are gone";
    synth_note_on(s, 0, 60, 1.0f);
    level(s, 20);
    EXPECT_NEAR(pitch(s, 300), A440, A440 * 0.002);
    synth_close(s);
}

// The audio thread renders: neither our layer nor the engine may allocate
// there. Every allocation of this program is counted while rendering.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
static bool counting;
static long allocations;
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Defining malloc in the program replaces the C library's for the whole process, including the
// calls made by operator new. The block still comes from the library, so its free can take it
// back.
extern "C" void *malloc(size_t n) {
    if (counting) allocations++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t count, size_t n) {
    if (counting) allocations++;
    return __libc_calloc(count, n);
}
extern "C" void *realloc(void *p, size_t n) {
    if (counting) allocations++;
    return __libc_realloc(p, n);
}

TEST(SynthLoad, RenderingAllocatesNothing) {
    if (read_text(TIMGM6MB).empty()) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    Synth *s = timgm6mb();
    ASSERT_NE(s, nullptr);
    counting = true;
    // The volatile pointer keeps the compiler from removing a malloc whose result is merely freed.
    void *volatile probe = malloc(64);  // the counter counts
    counting = false;
    free(probe);
    // Without this, a count of 0 below could also mean that the replacement functions are not in
    // use.
    ASSERT_EQ(allocations, 1);
    for (int k = 0; k < 40; k++) synth_note_on(s, k % 16, 30 + k, 0.8f);
    // The buffer is allocated before counting starts, and counting stops before the check, so
    // neither adds to the number.
    std::vector<float> out(1024 * 2);
    allocations = 0;
    counting = true;
    // 500 blocks of 1024 frames are about 11.6 seconds at 44100 Hz, with 40 notes started on 16
    // channels.
    for (int i = 0; i < 500; i++) synth_render_float(s, out.data(), 1024);
    counting = false;
    EXPECT_EQ(allocations, 0);
    synth_close(s);
}
#endif
