// The INT 66h services: the chain walk, the emulated function table, the
// route to a recompiled FM driver, MIDI transmission, the double buffer and
// the "--wav" recording of what it plays.
#include "devices/sound.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpu.h"
#include "devices/audio.h"
#include "devices/music.h"
#include "image.h"
#include "module.h"
#include "rm.h"
#include "runtime/dpmi.h"
#include "runtime/hle.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"
#include "tests/wavread.h"

// The music back end as the services see it.
static std::vector<std::string> messages;
static int resets;
static void count_reset(void) { resets++; }
// Copies by length, because messages may contain zero bytes, and reports the whole message as
// taken.
static int keep_message(const uint8_t *bytes, int length) {
    messages.emplace_back((const char *)bytes, (size_t)length);
    return length;
}

// A driver header at seg:0000 whose previous-handler field points at `previous`.
static void header(uint32_t seg, const char *kind, uint32_t number, uint32_t previous = 0,
                   const char *name = "Test driver") {
    // Fields used by the services: "AIL3" at 0, the kind at 4 to 6, the driver number at 32h, the
    // previous handler at 36h and the name at BAh. The previous handler is a far pointer with its
    // segment in the upper half, so 2100:0000 is passed as 0x2100 << 16.
    uint8_t *h = guest_ptr(seg * 16);
    memset(h, 0, 0x130);
    memcpy(h, "AIL3", 4);
    memcpy(h + 4, kind, 3);
    WW(seg * 16 + 0x32, number);
    WD(seg * 16 + 0x36, previous);
    strcpy((char *)h + 0xBA, name);
}

// Makes a request as real-mode code would. The upper halves hold marks such as ABCDh, so a test
// can see that a service changes the 16-bit registers and leaves the rest alone.
static HleRegs call(uint32_t ax, uint32_t bx, uint32_t cx = 0, uint32_t dx = 0) {
    HleRegs r = {};
    r.eax = 0xABCD0000 | ax;
    r.ebx = 0x12340000 | bx;
    r.ecx = 0x56780000 | cx;
    r.edx = 0x9ABC0000 | dx;
    r.real_mode = 1;
    sound_int66(&r);
    return r;
}

// --- the recording, each run in a child with a device of its own ---
// These come first: a child forked after the in-process tests started sound
// would inherit a stream without its audio thread.

// Frame k of the test sound: the channels differ, so a swap shows.
static void pattern(uint32_t k, int16_t out[2]) {
    // Left runs from -15000 to 14999 and right from 12000 down to -11999, both within 16 bits.
    out[0] = (int16_t)((int32_t)(k * 97 % 30000) - 15000);
    out[1] = (int16_t)(12000 - (int32_t)(k * 31 % 24000));
}

// Halves of 186 ms: time enough for the refill on a busy machine.
enum : uint32_t { HALF_A = 0x30000, HALF_FRAMES = 4096, HALF_BYTES = HALF_FRAMES * 4 };

// Writes HALF_FRAMES frames of four bytes, left sample first. Half 1 starts 4000h bytes after half
// 0, at 34000h.
static void fill_half(int half, uint32_t first_frame) {
    for (uint32_t i = 0; i < HALF_FRAMES; i++) {
        int16_t f[2];
        pattern(first_frame + i, f);
        memcpy(guest_ptr(HALF_A + half * HALF_BYTES + i * 4), f, 4);
    }
}

// Stores both addresses as offset and segment words, offset first. 20400h becomes offset 0 and
// segment 2040h, which is 2040:0000.
static void set_halves(uint32_t a, uint32_t b) {
    WW(SOUND_DIG_STATE, a & 15);
    WW(SOUND_DIG_STATE + 2, a >> 4);
    WW(SOUND_DIG_STATE + 4, b & 15);
    WW(SOUND_DIG_STATE + 6, b >> 4);
}

// Plays the pattern as a game does: refills the half that has just finished
// each time the active-half word flips, until `flips` flips.
static bool play_pattern(int flips, uint32_t *next_frame) {
    // Gives up after three seconds, so a device that has stopped asking for sound fails the test
    // instead of hanging it.
    uint64_t end = host_time_us() + 3000000;
    uint16_t seen = 0;
    for (int n = 0; n < flips;) {
        if (host_time_us() > end) return false;
        uint16_t w = (uint16_t)RW(SOUND_DIG_ACTIVE);
        if (w == seen) {
            usleep(1000);
            continue;
        }
        // The word now names the other half, so `seen` is the one that has finished and may be
        // overwritten. next_frame runs on across refills, which keeps the pattern unbroken in the
        // recording.
        fill_half(seen, *next_frame);
        *next_frame += HALF_FRAMES;
        seen = w;
        n++;
    }
    return true;
}

// What the parent hands to the child: where the recording goes and which of the three sequences in
// record_child to play.
struct Recording {
    std::string wav;
    int mode;
};

static void record_child(void *arg) {
    Recording *r = (Recording *)arg;
    // The driver and the recording path must be set before sound_init, which opens the device. The
    // dummy driver needs no sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    log_level = LOG_INFO;
    test_guest_memory();
    // The vector's segment is where the search for a driver header begins, so header() has to fill
    // that same segment.
    rmvec[0x66] = 0x2000u << 16;
    header(0x2000, "DIG", 1);
    opt_wav = r->wav.c_str();
    sound_init();
    set_halves(HALF_A, HALF_A + HALF_BYTES);
    uint32_t next = 0;
    bool ok = true;
    if (r->mode == 0) {  // 16-bit stereo at 22050 Hz
        fill_half(0, 0);
        fill_half(1, HALF_FRAMES);
        next = 2 * HALF_FRAMES;
        // Function 0401h starts playback with the rate in CX and the format in DX: bit 0 means
        // 16-bit, bit 1 stereo. Both halves are filled beforehand with frames 0 to 8191, so
        // refilling goes on at 8192.
        call(0x0401, 1, 22050, 3);
        ok = play_pattern(3, &next);
    } else if (r->mode == 1) {  // the same, then 8-bit mono at 11025 Hz
        fill_half(0, 0);
        fill_half(1, HALF_FRAMES);
        next = 2 * HALF_FRAMES;
        call(0x0401, 1, 22050, 3);
        ok = play_pattern(1, &next);
        // One constant level fills two halves of 100h bytes. They can repeat for the whole quarter
        // second without a refill, because no seam is audible in a constant.
        memset(guest_ptr(0x50000), 0xC0, 0x200);
        set_halves(0x50000, 0x50100);
        call(0x0401, 1, 11025, 0);
        usleep(250000);
    } else {  // 8-bit mono at 11025 Hz from the start, halves of 512 bytes
        // The two halves together last 1024 / 11025 s, about 93 ms, so both are through well
        // before the 150 ms are over.
        for (uint32_t i = 0; i < 1024; i++) *guest_ptr(HALF_A + i) = (uint8_t)(i * 3);
        set_halves(HALF_A, HALF_A + 512);
        call(0x0401, 1, 11025, 0);
        usleep(150000);
    }
    call(0x0402, 1);
    // Shuts sound down before leaving, since _exit runs no cleanup and the parent reads the
    // recording next. Buffered log text needs the flush for the same reason.
    sound_shutdown();
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(SoundRecording, HoldsExactlyTheFramesPlayedWhileTheHalvesFlip) {
    Recording r = {test_tmpdir("sndrec") + "/rec.wav", 0};
    std::string log;
    ASSERT_EQ(run_forked(record_child, &r, &log), 0) << log;
    EXPECT_NE(log.find("[info] digital audio: 22050 Hz, 16 bit, stereo, half buffer 16384 bytes"), std::string::npos)
        << log;
    WavData w;
    std::string error;
    ASSERT_TRUE(wav_read(r.wav, &w, &error)) << error;
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.width, 2);
    EXPECT_EQ(w.rate, 22050);
    // Three flips played three halves at least; silence after the stop is not recorded.
    ASSERT_GE(w.frames, 3 * (long)HALF_FRAMES);
    // The position of the first difference equals the frame count when there is none, so this
    // compares the whole file.
    EXPECT_EQ(wav_first_difference(w, pattern), w.frames);
}

TEST(SoundRecording, ALaterFormatIsConvertedToTheFirst) {
    Recording r = {test_tmpdir("sndfmt") + "/rec.wav", 1};
    std::string log;
    ASSERT_EQ(run_forked(record_child, &r, &log), 0) << log;
    EXPECT_NE(log.find("[warn] audio format changed during --wav recording; the file keeps the first format"),
              std::string::npos)
        << log;
    WavData w;
    ASSERT_TRUE(wav_read(r.wav, &w));
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.width, 2);
    EXPECT_EQ(w.rate, 22050);
    // The first sound as played, then the 8-bit one (C0h: half the full
    // level) as 16-bit stereo at twice as many frames.
    long k = wav_first_difference(w, pattern);
    // One flip was awaited, so at least one half of the first sound comes before the point where
    // the pattern ends.
    EXPECT_GE(k, (long)HALF_FRAMES);
    std::vector<int16_t> left = wav_channel(w, 0), right = wav_channel(w, 1);
    long tail = w.frames - k;
    // The second sound ran for about 250 ms; 2205 frames, or 100 ms, are enough to show that it
    // was recorded.
    EXPECT_GE(tail, 22050 / 10) << "the converted sound is recorded";
    // (The very end fades: the converter's last frames are flushed with silence.)
    for (long i = k + tail / 4; i < k + tail / 2; i++) {
        // C0h is 64 above the 8-bit middle of 80h, and 64 * 256 = 16384. The second quarter of the
        // tail is used because it lies away from the change of format and from the fading end; 200
        // allows for the converter's rounding.
        ASSERT_NEAR(left[i], 16384, 200) << i;
        ASSERT_NEAR(right[i], 16384, 200) << i;
    }
}

TEST(SoundRecording, AFormatBeforeTheFirstSampleBecomesTheFilesFormat) {
    Recording r = {test_tmpdir("snd8") + "/rec.wav", 2};
    std::string log;
    ASSERT_EQ(run_forked(record_child, &r, &log), 0) << log;
    EXPECT_EQ(log.find("format changed"), std::string::npos) << log;
    WavData w;
    ASSERT_TRUE(wav_read(r.wav, &w));
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.width, 1);
    EXPECT_EQ(w.rate, 11025);
    ASSERT_GE(w.frames, 1024) << "both halves played";
    // The two halves repeat every 1024 frames, and the product is cut to a byte as it was when
    // written: frame 100 is 300, stored as 44.
    for (long i = 0; i < w.frames; i++) ASSERT_EQ((uint8_t)w.bytes[i], (uint8_t)(i % 1024 * 3)) << i;
}

TEST(SoundRecording, WithoutAudioTheGameRunsSilent) {
    std::string log;
    int status = run_forked(
        [](void *) {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            test_guest_memory();
            rmvec[0x66] = 0x2000u << 16;
            header(0x2000, "DIG", 1);
            // Set to 1 first, so the 0 found afterwards must come from sound_init failing to open
            // a device.
            opt_sound = 1;
            sound_init();
            HleRegs a = call(0x0401, 1, 22050, 3), b = call(0x0402, 1);
            // Start and stop still answer 1, so a caller that checks AX carries on; the first
            // format flag stays 0 because no tables were set up.
            bool ok = opt_sound == 0 && RB(SOUND_TABLES) == 0 && (a.eax & 0xFFFF) == 1 && (b.eax & 0xFFFF) == 1;
            fflush(stderr);
            _exit(ok ? 0 : 1);
        },
        nullptr, &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[warn] no audio: "), std::string::npos) << log;
}

// --- in this process ---

class Sound : public testing::Test {
protected:
    static void SetUpTestSuite() { test_guest_memory(); }
    void SetUp() override {
        memset(guest_ptr(0x20000), 0, 0x80000);
        memset(guest_ptr(SOUND_DIG_STATE), 0, SOUND_MDI_END + 0x200 - SOUND_DIG_STATE);
        rmvec[0x66] = 0;
        messages.clear();
        resets = 0;
        sound_music = {keep_message, count_reset};
        opt_music = MUSIC_AUTO;
        // Without a game module there are no recompiled drivers, so a test gets the emulated
        // services unless it sets one.
        game = nullptr;
    }
};

// The search starts at the vector's segment and follows the previous pointers through at most
// eight headers. It ends early at a null pointer, at segment 0 or at a header without "AIL3". A
// driver found before such an end still counts.
TEST_F(Sound, TheDriverChainWalk) {
    struct Link {
        uint32_t seg;
        const char *kind;  // "" for a header without "AIL3"
        uint32_t number;
    };
    struct Case {
        const char *name;
        std::vector<Link> chain;  // the vector points at the first
        bool null_after_first;    // the first header's previous pointer is 0
        uint32_t bx;
        bool found;
    } cases[] = {
        {"the first header", {{0x2000, "DIG", 1}}, false, 1, true},
        {"the eighth header",
         {{0x2000, "MDI", 1}, {0x2100, "MDI", 2}, {0x2200, "MDI", 3}, {0x2300, "MDI", 4}, {0x2400, "MDI", 5},
          {0x2500, "MDI", 6}, {0x2600, "MDI", 7}, {0x2700, "DIG", 8}},
         false, 8, true},
        {"the ninth header",
         {{0x2000, "MDI", 1}, {0x2100, "MDI", 2}, {0x2200, "MDI", 3}, {0x2300, "MDI", 4}, {0x2400, "MDI", 5},
          {0x2500, "MDI", 6}, {0x2600, "MDI", 7}, {0x2700, "MDI", 8}, {0x2800, "DIG", 9}},
         false, 9, false},
        {"past a null pointer", {{0x2000, "MDI", 1}, {0x2100, "DIG", 2}}, true, 2, false},
        {"past a header without AIL3", {{0x2000, "MDI", 1}, {0x2100, "", 2}, {0x2200, "DIG", 3}}, false, 3, false},
        {"before a header without AIL3", {{0x2000, "MDI", 1}, {0x2100, "", 2}}, false, 1, true},
        {"in segment 0", {{0x2000, "MDI", 1}, {0x0000, "DIG", 5}}, false, 5, false},
        {"no such number", {{0x2000, "DIG", 1}, {0x2100, "MDI", 2}}, false, 3, false},
        {"no driver at all", {}, false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case, so headers of the case before cannot be found by accident.
        SetUp();
        for (size_t i = 0; i < c.chain.size(); i++) {
            const Link &l = c.chain[i];
            // Offsets in the far pointers are ignored.
            uint32_t prev = i + 1 < c.chain.size() ? c.chain[i + 1].seg << 16 | 0x0123 : 0;
            if (i == 0 && c.null_after_first) prev = 0;
            header(l.seg, l.kind[0] ? l.kind : "DIG", l.number, prev);
            // header() has written "AIL3", so the mark is spoilt afterwards to make a header that
            // ends the search.
            if (!l.kind[0]) memcpy(guest_ptr(l.seg * 16), "AIL2", 4);
        }
        rmvec[0x66] = c.chain.empty() ? 0 : c.chain[0].seg << 16 | 0x0130;
        HleRegs r;
        std::string err = stderr_of([&] { r = call(0x0302, c.bx); });
        // Function 0302h answers 1 in AX for a driver that was found and 0 for an unknown one, and
        // the warning must appear in exactly the second case.
        EXPECT_EQ(r.eax, c.found ? 0xABCD0001u : 0xABCD0000u);
        char warning[64];
        snprintf(warning, sizeof warning, "[warn] int 66h function 0302 for unknown driver %u", c.bx);
        EXPECT_EQ(err.find(warning) != std::string::npos, !c.found) << err;
        // One case puts a header at address 0, which SetUp does not reach because it clears from
        // 20000h on.
        memset(guest_ptr(0), 0, 0x130);
    }
}

// Only an exact "DIG" is digital; "DIX" is treated like "MDI", so the third letter counts.
// Function 0301h answers with different AX and BX for the two groups, but with C800h in CX and DX
// for both.
TEST_F(Sound, TheKindIsReadFromBytesFourToSix) {
    struct Case {
        const char *kind;
        uint32_t ax, bx;  // of function 0301h
    } cases[] = {{"DIG", 0x0000, 0x0100}, {"MDI", 0x0200, 0x0300}, {"XYZ", 0x0200, 0x0300}, {"DIX", 0x0200, 0x0300}};
    uint32_t seg = 0x2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        header(seg, c.kind, 4);
        rmvec[0x66] = seg << 16;
        HleRegs r = call(0x0301, 4);
        EXPECT_EQ(r.eax, 0xABCD0000 | c.ax);
        EXPECT_EQ(r.ebx, 0x12340000 | c.bx);
        EXPECT_EQ(r.ecx, 0x5678C800u);
        EXPECT_EQ(r.edx, 0x9ABCC800u);
        seg += 0x100;  // a MIDI driver in a new segment is matched afresh
    }
}

// FFFFh is the answer to a function number that is not handled, 1 to one that is. Both drivers
// hang in one chain, so the same request goes to a digital and a MIDI driver by its number in BX.
TEST_F(Sound, TheEmulatedFunctionTable) {
    struct Case {
        uint32_t fn;
        uint32_t dig_ax, mdi_ax;
    } cases[] = {
        {0x0000, 0xFFFF, 0xFFFF}, {0x02FF, 0xFFFF, 0xFFFF}, {0x0300, 1, 1},      {0x0302, 1, 1},
        {0x0303, 0xFFFF, 0xFFFF}, {0x0304, 1, 1},           {0x0305, 1, 1},      {0x0306, 1, 1},
        {0x0307, 0xFFFF, 0xFFFF}, {0x03FF, 0xFFFF, 0xFFFF}, {0x0400, 1, 1},      {0x0401, 1, 1},
        {0x0402, 1, 1},           {0x0403, 0xFFFF, 0xFFFF}, {0x0500, 0xFFFF, 0xFFFF}, {0x0502, 1, 1},
        {0x0600, 0xFFFF, 0xFFFF},
    };
    header(0x2000, "DIG", 1, 0x2100u << 16);
    header(0x2100, "MDI", 2);
    rmvec[0x66] = 0x2000u << 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        HleRegs d = call(c.fn, 1), m = call(c.fn, 2);
        EXPECT_EQ(d.eax, 0xABCD0000 | c.dig_ax);
        EXPECT_EQ(m.eax, 0xABCD0000 | c.mdi_ax);
        // Nothing but AX changes.
        EXPECT_EQ(d.ebx, 0x12340001u);
        EXPECT_EQ(m.ecx, 0x56780000u);
        EXPECT_EQ(d.edx, 0x9ABC0000u);
    }
}

TEST_F(Sound, InitialisationMarksTheDriverAndDescribesMidi) {
    header(0x2000, "DIG", 1, 0x2100u << 16);
    header(0x2100, "MDI", 2);
    rmvec[0x66] = 0x2000u << 16;
    call(0x0300, 1);
    // Function 0300h marks the driver as initialised by writing FFFFh at 2Eh of its header.
    EXPECT_EQ(RW(0x20000 + 0x2E), 0xFFFFu);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(RW(SOUND_MDI_TABLE + 8), 0u) << "no MIDI table for a digital driver";
    call(0x0300, 2);
    EXPECT_EQ(RW(0x21000 + 0x2E), 0xFFFFu);
    EXPECT_EQ(resets, 1);
    // Eight zero bytes, then the words FFFFh, 16, 1 and 10, low byte first.
    const uint8_t table[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 16, 0, 1, 0, 10, 0};
    EXPECT_EQ(memcmp(guest_ptr(SOUND_MDI_TABLE), table, 16), 0);
    // Function 0306h resets the music back end too, so the count goes up once more.
    call(0x0306, 2);
    EXPECT_EQ(resets, 2);
}

// Takes int, so values above 7Fh need no cast in the lists, and adds byte by byte, so zeros are
// kept.
static std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

TEST_F(Sound, MidiTransmission) {
    // Lengths in the buffer hold seven bits a byte, highest first, with the top bit meaning that
    // more follow: 81h 00h is 128, and 82h 2Ch is 2 * 128 + 44 = 300.
    std::string data128(128, '\x11'), data300(300, '\x22');
    struct Case {
        const char *name;
        std::string buffer;
        // Counts messages, not bytes. A sysex or an escape counts as one, whatever its length.
        uint16_t count;
        // Messages starting with C0h to DFh are two bytes long and other plain ones three. A sysex
        // arrives with its F0h but without the length bytes; an escape loses its F7h as well, so
        // one of length 0 arrives as an empty message.
        std::vector<std::string> want;
    } cases[] = {
        {"channel messages",
         bytes({0x90, 0x3C, 0x64, 0xC0, 0x05, 0xD0, 0x40, 0xE0, 0x00, 0x40, 0xB0, 0x07, 0x7F}),
         5,
         {bytes({0x90, 0x3C, 0x64}), bytes({0xC0, 0x05}), bytes({0xD0, 0x40}), bytes({0xE0, 0x00, 0x40}),
          bytes({0xB0, 0x07, 0x7F})}},
        {"a data byte where a status byte belongs",
         bytes({0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00}),
         2,
         {bytes({0x3C, 0x64, 0x00}), bytes({0x80, 0x3C, 0x00})}},
        {"system messages other than sysex are three bytes",
         bytes({0xF8, 0xF1, 0xF2, 0xFF, 0x01, 0x02}),
         2,
         {bytes({0xF8, 0xF1, 0xF2}), bytes({0xFF, 0x01, 0x02})}},
        {"sysex", bytes({0xF0, 0x03, 0x7E, 0x7F, 0x09, 0x90, 0x3C, 0x64}), 2,
         {bytes({0xF0, 0x7E, 0x7F, 0x09}), bytes({0x90, 0x3C, 0x64})}},
        {"an escaped message plays as such", bytes({0xF7, 0x03, 0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}), 2,
         {bytes({0x90, 0x3C, 0x64}), bytes({0x80, 0x3C, 0x00})}},
        {"sysex of length 0", bytes({0xF0, 0x00, 0xF7, 0x00, 0xC0, 0x01}), 3,
         {bytes({0xF0}), std::string(), bytes({0xC0, 0x01})}},
        {"a two-byte length", bytes({0xF0, 0x81, 0x00}) + data128 + bytes({0xC0, 0x02}), 2,
         {"\xF0" + data128, bytes({0xC0, 0x02})}},
        {"sysex cut at 256 bytes and skipped whole", bytes({0xF0, 0x82, 0x2C}) + data300 + bytes({0xC0, 0x03}), 2,
         {"\xF0" + data300.substr(0, 255), bytes({0xC0, 0x03})}},
        {"an escape cut at 256 bytes", bytes({0xF7, 0x82, 0x2C}) + data300 + bytes({0xC0, 0x04}), 2,
         {data300.substr(0, 256), bytes({0xC0, 0x04})}},
        {"a length past the buffer ends the transmission",
         bytes({0xF0, 0x84, 0x00, 0x01, 0x02, 0xC0, 0x05}), 5, {bytes({0xF0, 0x01, 0x02, 0xC0, 0x05}) + std::string(251, '\0')}},
        // Five length bytes would wrap a 32-bit position back to the 7Fh;
        // four are read and the position lies far past the buffer.
        {"a length of more than four bytes",
         bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x64}), 5,
         {bytes({0xF0, 0x7F, 0x90, 0x3C, 0x64}) + std::string(251, '\0')}},
        {"the count ends it early", bytes({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}), 1, {bytes({0x90, 0x3C, 0x64})}},
        {"a count of 0", bytes({0x90, 0x3C, 0x64}), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears past the end of the buffer too. A message with a length beyond the case's own
        // bytes is filled up with these zeros: 5 given bytes and 251 zeros make the limit of 256.
        memset(guest_ptr(SOUND_MDI_BUFFER), 0, 0x400);
        memcpy(guest_ptr(SOUND_MDI_BUFFER), c.buffer.data(), c.buffer.size());
        messages.clear();
        // A message cut to 256 bytes still moves the position on by its full length. That is how
        // the next message is found after 300 bytes, and why a length of 512 ends the run with the
        // count not used up.
        mdi_xmit(c.count);
        EXPECT_EQ(messages, c.want);
    }
}

TEST_F(Sound, MidiTransmissionStopsAtTheBuffersEnd) {
    // 170 messages and a 171st whose last byte lies past C800:05FF.
    for (uint32_t i = 0; i < 512; i++) WB(SOUND_MDI_BUFFER + i, bytes({0x90, 0x3C, 0x64})[i % 3]);
    WB(SOUND_MDI_END, 0x77);
    // The buffer holds 512 bytes and 170 messages take 510. One more starts at 510 and gets its
    // third byte from SOUND_MDI_END, hence the 77h put there; then the position is past the end
    // and the count of 1000 no longer matters.
    mdi_xmit(1000);
    ASSERT_EQ(messages.size(), 171u);
    EXPECT_EQ(messages.back(), bytes({0x90, 0x3C, 0x77}));

    // A length whose continuation bytes run into C800:0600: reading stops
    // after the buffer's last byte. Two sysex messages lead up to 05FEh.
    messages.clear();
    memset(guest_ptr(SOUND_MDI_BUFFER), 0, 0x200);
    const uint8_t lead[] = {0xF0, 0x81, 0x00};  // 128 bytes: the next status at 0483h
    memcpy(guest_ptr(SOUND_MDI_BUFFER), lead, 3);
    const uint8_t second[] = {0xF0, 0x82, 0x78};  // 376 bytes: on to 05FEh
    memcpy(guest_ptr(SOUND_MDI_BUFFER + 0x83), second, 3);
    WB(0xC85FE, 0xF0);
    // 81h says that another length byte follows, but this is the buffer's last byte, so the length
    // stays at 1. The one data byte is then read from SOUND_MDI_END, which gives F0h 05h.
    WB(0xC85FF, 0x81);
    WB(SOUND_MDI_END, 0x05);
    mdi_xmit(10);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], bytes({0xF0, 0x05}));
}

// The caller gets the usual 1 with music off, so it cannot tell that nothing was played. CX holds
// the number of messages for function 0502h.
TEST_F(Sound, MidiMessagesGoNowhereWithTheMusicOff) {
    header(0x2000, "MDI", 2);
    rmvec[0x66] = 0x2000u << 16;
    memcpy(guest_ptr(SOUND_MDI_BUFFER), "\x90\x3C\x64", 3);
    opt_music = MUSIC_OFF;
    EXPECT_EQ(call(0x0502, 2, 1).eax, 0xABCD0001u);
    EXPECT_TRUE(messages.empty());
    opt_music = MUSIC_AUTO;
    call(0x0502, 2, 1);
    EXPECT_EQ(messages.size(), 1u);
}

// --- the route to a recompiled FM driver ---

static int fm_calls;
// The segment and the function number as the driver saw them on entry.
static uint32_t fm_cs, fm_ax;

// Answers as a driver does and returns with an interrupt return.
static void fm_dispatch(uint32_t) {
    // The 4242h left in AX cannot be confused with the emulation's 1. Offset, segment and flags
    // are popped in the order of an interrupt return; leaving one out would unbalance the guest's
    // stack for later calls.
    fm_calls++;
    fm_cs = cpu.sreg[SEG_CS];
    fm_ax = AX;
    AX = 0x4242;
    cpu.last_ret = RPOP16();
    RPOP16();
    SET_EFLAGS(RPOP16());
}

// A header of 130h bytes and 16 bytes of code. Only the code is compared, as the header in guest
// memory is written by header() and differs.
static uint8_t fm_image[0x140];
static const RmDriver fm_driver = {"TESTFM.MDI", fm_image, sizeof fm_image, 0x130, fm_dispatch};
// Its image ends where the code begins, so there is no code to compare. It stands first in the
// list, where an empty comparison taken for a match would choose it over the real driver.
static const RmDriver tiny_driver = {"TINY.MDI", fm_image, 0x130, 0x130, fm_dispatch};
static const RmDriver *const fm_drivers[] = {&tiny_driver, &fm_driver, nullptr};

// A driver file as loaded at seg: its header and the recompiled driver's code.
static void load_fm(uint32_t seg, const char *kind = "MDI") {
    // The driver number is 2, which the tests pass in BX.
    header(seg, kind, 2);
    memcpy(guest_ptr(seg * 16 + 0x130), fm_image + 0x130, sizeof fm_image - 0x130);
    rmvec[0x66] = seg << 16;
}

TEST_F(Sound, AMidiDriverThatIsARecompiledOneRunsAsSuch) {
    for (uint32_t i = 0x130; i < sizeof fm_image; i++) fm_image[i] = (uint8_t)(i * 5);
    // Static because game points at it beyond the end of the test, until SetUp clears that
    // pointer.
    static GameModule module;
    module.drivers = fm_drivers;
    module.driver_count = 2;
    log_level = LOG_INFO;
    struct Case {
        const char *name;
        int music;
        bool same_code;
        bool routed;
        const char *log;
    } cases[] = {
        {"automatic", MUSIC_AUTO, true, true, "[info] music: running the recompiled TESTFM.MDI"},
        {"fm", MUSIC_FM, true, true, "[info] music: running the recompiled TESTFM.MDI"},
        {"general midi", MUSIC_GM, true, false, nullptr},
        {"off", MUSIC_OFF, true, false, nullptr},
        {"handheld", MUSIC_DS, true, false, nullptr},
        {"another driver", MUSIC_AUTO, false, false, nullptr},
        {"another driver with fm asked for", MUSIC_FM, false, false,
         "[warn] --music fm: DRIVERS\\MDI.INI does not name one of the FM drivers recompiled into this build, "
         "using General MIDI"},
    };
    // Each case loads at a new segment, because the decision is remembered for a segment and would
    // carry over from the case before.
    uint32_t seg = 0x3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        game = &module;
        opt_music = c.music;
        load_fm(seg);
        // Changes the last of the 16 code bytes, so a comparison that stopped early would still
        // find a match.
        if (!c.same_code) WB(seg * 16 + 0x13F, 0xEE);
        fm_calls = 0;
        resets = 0;
        HleRegs r;
        std::string err = stderr_of([&] { r = call(0x0300, 2); });
        EXPECT_EQ(fm_calls, c.routed ? 1 : 0);
        EXPECT_EQ(r.eax & 0xFFFF, c.routed ? 0x4242u : 1u);
        // A routed request does not touch the back end, while the emulated initialisation resets
        // it once.
        EXPECT_EQ(resets, c.routed ? 0 : 1);
        if (c.routed) {
            EXPECT_EQ(fm_cs, seg);
            EXPECT_EQ(fm_ax, 0x0300u);
        }
        if (c.log)
            EXPECT_NE(err.find(c.log), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("music"), std::string::npos) << err;
        seg += 0x100;
    }
    // Put back because SetUp does not set the log level.
    log_level = LOG_WARN;
}

TEST_F(Sound, TheRouteHoldsWhileTheDriverStaysInItsSegment) {
    for (uint32_t i = 0x130; i < sizeof fm_image; i++) fm_image[i] = (uint8_t)(i * 7);
    static GameModule module;
    module.drivers = fm_drivers;
    module.driver_count = 2;
    game = &module;
    load_fm(0x4000);
    fm_calls = 0;
    // This first call compares the code and settles the route for segment 4000h.
    call(0x0300, 2);
    EXPECT_EQ(fm_calls, 1);
    // Reloaded into the same segment (its code now differs): the route holds.
    WB(0x40000 + 0x131, 0xEE);
    call(0x0502, 2, 1);
    EXPECT_EQ(fm_calls, 2);
    // Loaded into a new segment: compared again.
    load_fm(0x4100);
    // Changed before the first request at this segment, so the comparison fails, the emulation
    // answers and the count stays at 2.
    WB(0x41000 + 0x131, 0xEE);
    call(0x0300, 2);
    EXPECT_EQ(fm_calls, 2);
    load_fm(0x4200);
    call(0x0300, 2);
    EXPECT_EQ(fm_calls, 3);
    // A digital driver is never routed.
    load_fm(0x4300, "DIG");
    // The code bytes match here, but the kind is "DIG", so the emulated answer 0 comes back and
    // the driver is not called.
    EXPECT_EQ(call(0x0301, 2).eax & 0xFFFF, 0x0000u);
    EXPECT_EQ(fm_calls, 3);
}

// --- digital playback ---

class SoundDigital : public Sound {
protected:
    static AudioStream *holder;  // a paused stream: its lock is the device lock
    static void SetUpTestSuite() {
        // This function hides the one of the base class, so the guest memory has to be set up by
        // an explicit call.
        Sound::SetUpTestSuite();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        opt_wav = nullptr;
        sound_init();
        ASSERT_EQ(opt_sound, 1);
        AudioSpec any = {SAMPLE_S16, 2, 22050};
        holder = audio_open(&any, nullptr, nullptr);
        ASSERT_NE(holder, nullptr);
    }
    // Catches what the callback puts, in the format it plays.
    AudioStream *capture = nullptr;
    void SetUp() override {
        // Locked before the base SetUp, which clears memory that the audio callback reads.
        audio_lock(holder);
        Sound::SetUp();
        header(0x2000, "DIG", 1);
        rmvec[0x66] = 0x2000u << 16;
    }
    void TearDown() override {
        audio_unlock(holder);
        audio_destroy(capture);
    }
    // Starts playback and makes a stream with the same format at both ends, so captured bytes come
    // out unconverted. A test may call it again; the older stream is then freed.
    void start(uint32_t rate, uint32_t flags) {
        call(0x0401, 1, rate, flags);
        AudioSpec spec = {flags & 1 ? SAMPLE_S16 : SAMPLE_U8, flags & 2 ? 2 : 1, (int)rate};
        audio_destroy(capture);
        capture = audio_create(&spec, &spec);
    }
    std::string feed(int n) {
        // Calls the stream callback by hand for n bytes and returns what it put in.
        dig_feed(nullptr, capture, n, n);
        std::string got(audio_available(capture), '\0');
        audio_get(capture, &got[0], (int)got.size());
        return got;
    }
};
AudioStream *SoundDigital::holder;

TEST_F(SoundDigital, TheDescriptionTable) {
    const uint8_t *t = guest_ptr(SOUND_TABLES);
    for (int f = 0; f < 16; f++) EXPECT_EQ(t[f], f < 4 ? 1 : 0) << f;
    // The record of format f starts at 10h + 14 * f and holds seven words, so the last one begins
    // at 3Ah.
    const uint16_t rec[4][7] = {{11025, 22050, 44100, 128, 16384, 0, 0},
                                {11025, 22050, 44100, 512, 16384, 1, 0},
                                {11025, 22050, 44100, 512, 16384, 0, 0},
                                {11025, 22050, 44100, 512, 16384, 1, 0}};
    for (int f = 0; f < 4; f++)
        for (int w = 0; w < 7; w++) EXPECT_EQ(RW(SOUND_TABLES + 0x10 + f * 14 + w * 2), rec[f][w]) << f << " " << w;
}

TEST_F(SoundDigital, TheHalvesPlayInTurnAndTheActiveHalfWordFlips) {
    std::string a(0x100, 0), b(0x100, 0);
    // One half counts up and the other down, so a wrong half or a wrong position changes the
    // bytes.
    for (int i = 0; i < 0x100; i++) a[i] = (char)i, b[i] = (char)(0xFF - i);
    memcpy(guest_ptr(0x20400), a.data(), 0x100);
    memcpy(guest_ptr(0x20500), b.data(), 0x100);
    set_halves(0x20400, 0x20500);
    start(22050, 3);
    EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 0u);
    struct Step {
        int request;
        std::string played;
        // The word changes as soon as the last byte of a half is taken: after two requests of 80h
        // the first half is used up and it is already 1. The request of 240h takes the remaining
        // 40h of A, all of B and all of A again, three flips from 0 to 1.
        uint32_t active;
    } steps[] = {
        {0x80, a.substr(0, 0x80), 0},
        {0x80, a.substr(0x80), 1},
        {0x180, b + a.substr(0, 0x80), 0},
        {0x40, a.substr(0x80, 0x40), 0},
        {0x240, a.substr(0xC0) + b + a, 1},
        {0x50, b.substr(0, 0x50), 1},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(feed(s.request), s.played);
        EXPECT_EQ(RW(SOUND_DIG_ACTIVE), s.active);
    }
    // Stopped: silence, and the word says so.
    call(0x0402, 1);
    // FFFFh means that nothing is playing, as opposed to 0 or 1 for the active half.
    EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 0xFFFFu);
    EXPECT_EQ(feed(0x300), std::string(0x300, '\0'));
}

// The length of a half is the distance from A to B, so B at or below A gives no usable length, and
// in the last case the second half would run past real-mode memory. Playback goes on with silence:
// 0 for signed 16-bit samples, 80h for unsigned 8-bit ones.
TEST_F(SoundDigital, HalvesThatCannotBeAdjacentPlaySilence) {
    struct Case {
        const char *name;
        uint32_t a, b;
        uint32_t rate, flags;
        char silence;
    } cases[] = {
        {"half B below half A", 0x20500, 0x20400, 22050, 3, '\0'},
        {"the same address", 0x20400, 0x20400, 22050, 1, '\0'},
        {"8-bit silence", 0x20500, 0x20400, 11025, 0, '\x80'},
        {"half B beyond real-mode memory", 0x10000, 0xFFFFF, 11025, 2, '\x80'},
    };
    // Fills the halves with a value that is not silence in either format, so reading them anyway
    // would show.
    memset(guest_ptr(0x20400), 0x33, 0x200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_halves(c.a, c.b);
        start(c.rate, c.flags);
        EXPECT_EQ(feed(0x700), std::string(0x700, c.silence));
        EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 0u);
    }
}

TEST_F(SoundDigital, EachStartSetsUpTheHalvesAgain) {
    memset(guest_ptr(0x20400), 0x11, 0x100);
    memset(guest_ptr(0x20500), 0x22, 0x100);
    memset(guest_ptr(0x20600), 0x33, 0x40);
    set_halves(0x20400, 0x20500);
    start(22050, 3);
    // Stops 80h bytes into the second half, a position that the next start has to forget.
    feed(0x180);
    EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 1u);
    set_halves(0x20600, 0x20620);  // 32-byte halves
    start(22050, 3);
    EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 0u);
    // 40h bytes are both new halves once, so the word flips twice and is 0 again.
    EXPECT_EQ(feed(0x40), std::string(0x20, '\x33') + std::string(0x20, '\x33'));
    EXPECT_EQ(RW(SOUND_DIG_ACTIVE), 0u);
}
