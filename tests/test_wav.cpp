// The WAV writer: headers as Python's wave module reads them, format changes,
// the companion music file and the ends of a recording.
#include "devices/wav.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "recomp/le.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"
#include "tests/wavread.h"

// The offsets passed to u32_at and u16_at are not checked, so they must lie within these 44 bytes.
// The file is read afresh at each call, so it shows what has reached the disk so far, even while a
// writer is still open.
static std::string header(const std::string &path) { return read_text(path).substr(0, 44); }
static uint32_t u32_at(const std::string &h, size_t at) { return le_get32((const uint8_t *)h.data() + at); }
static uint32_t u16_at(const std::string &h, size_t at) { return le_get16((const uint8_t *)h.data() + at); }

// The two derived columns follow from the format: block is channels * bits / 8 and byte_rate is
// rate * block. 22050 Hz in 16-bit stereo gives a block of 4 and 88200 bytes a second.
TEST(Wav, HeadersAsWaveReadsThem) {
    std::string dir = test_tmpdir("wav");
    struct Case {
        const char *name;
        int rate, channels, bits;
        uint32_t data;  // bytes written
        uint32_t byte_rate, block;
    } cases[] = {
        {"empty", 22050, 2, 16, 0, 88200, 4},
        {"digital 8-bit stereo", 11025, 2, 8, 6, 22050, 2},
        {"digital 8-bit mono", 22050, 1, 8, 5, 22050, 1},
        {"FM music", 49716, 2, 16, 400, 198864, 4},
        {"handheld music", 32000, 1, 16, 10, 64000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name + ".wav";
        WavWriter *w = wav_open(path.c_str(), c.rate, c.channels, c.bits);
        ASSERT_NE(w, nullptr);
        std::string samples;
        // 37 is odd, so the pattern 1, 38, 75, ... repeats only after 256 bytes, and a lost,
        // doubled or shifted byte shows in the comparison.
        for (uint32_t i = 0; i < c.data; i++) samples += (char)(i * 37 + 1);
        // Two writes, as two callbacks would make them.
        wav_write(w, samples.data(), c.data / 2);
        // Subtracting keeps the odd byte: 5 bytes go as 2 and 3. The 10 bytes of 16-bit mono go as
        // 5 and 5, which splits a sample, so the writer must also take chunks that do not end on a
        // frame.
        wav_write(w, samples.data() + c.data / 2, c.data - c.data / 2);
        wav_close(w);
        std::string h = header(path);
        EXPECT_EQ(h.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 header bytes plus
        // the data.
        EXPECT_EQ(u32_at(h, 4), 36 + c.data);
        EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(h, 16), 16u);
        EXPECT_EQ(u16_at(h, 20), 1u);
        EXPECT_EQ(u32_at(h, 28), c.byte_rate);
        EXPECT_EQ(u16_at(h, 32), c.block);
        EXPECT_EQ(h.substr(36, 4), "data");
        EXPECT_EQ(u32_at(h, 40), c.data);
        // No pad byte follows an odd amount of data: the 5-byte case must give a file of exactly
        // 49 bytes.
        EXPECT_EQ(read_text(path).size(), 44 + c.data);
        WavData back;
        std::string error;
        ASSERT_TRUE(wav_read(path, &back, &error)) << error;
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.width, c.bits / 8);
        EXPECT_EQ(back.rate, c.rate);
        EXPECT_EQ(back.bytes, samples.substr(0, back.frames * c.block));
    }
}

TEST(Wav, FormatChangesOnlyBeforeTheFirstSample) {
    std::string dir = test_tmpdir("wavfmt");
    std::string path = dir + "/rec.wav";
    WavWriter *w = wav_open(path.c_str(), 22050, 2, 16);
    ASSERT_NE(w, nullptr);
    wav_set_format(w, 11025, 1, 8);
    EXPECT_EQ(u32_at(header(path), 24), 11025u);  // the provisional header shows it at once
    EXPECT_EQ(u32_at(header(path), 40), 0u);
    wav_write(w, "\x80\x90\xA0", 3);
    wav_set_format(w, 44100, 2, 16);  // too late: the bytes are 8-bit mono
    // A caller without a recording may pass its null writer here as well.
    wav_set_format(nullptr, 44100, 2, 16);
    wav_close(w);
    WavData back;
    ASSERT_TRUE(wav_read(path, &back));
    EXPECT_EQ(back.rate, 11025);
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.width, 1);
    EXPECT_EQ(back.bytes, "\x80\x90\xA0");
}

// An open that fails gives null, and the other calls must accept that null, so callers need no
// check of their own.
TEST(Wav, WithoutAWriterNothingHappens) {
    EXPECT_EQ(wav_open("/nonexistent-folder/rec.wav", 22050, 2, 16), nullptr);
    wav_write(nullptr, "ab", 2);
    wav_close(nullptr);
}

TEST(Wav, TheMusicFileBesideTheRecording) {
    std::string dir = test_tmpdir("wavmusic");
    std::string rec = dir + "/rec.wav", other = dir + "/other.wav";
    // opt_wav only points into the strings of this test, so the old value has to be back before
    // they are destroyed.
    const char *saved = opt_wav;
    opt_wav = nullptr;
    EXPECT_EQ(wav_open_music(49716, 2), nullptr);

    opt_wav = rec.c_str();
    WavWriter *fm = wav_open_music(49716, 2);
    ASSERT_NE(fm, nullptr);
    // The length is passed because the bytes contain zeros. Four bytes are one 16-bit stereo
    // frame, hence the single frame read back below.
    wav_write(fm, "\1\0\2\0", 4);
    // A second music source in the same run would truncate the first one's file.
    WavWriter *second = nullptr;
    std::string err = stderr_of([&] { second = wav_open_music(44100, 2); });
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(err.find("[warn] " + rec + ".music.wav records other music already; this music is not recorded"),
              std::string::npos)
        << err;
    wav_close(fm);
    WavData back;
    ASSERT_TRUE(wav_read(rec + ".music.wav", &back));
    EXPECT_EQ(back.rate, 49716);
    EXPECT_EQ(back.frames, 1);

    // Another recording name is another file.
    opt_wav = other.c_str();
    WavWriter *ds = wav_open_music(32000, 1);
    ASSERT_NE(ds, nullptr);
    wav_close(ds);
    ASSERT_TRUE(wav_read(other + ".music.wav", &back));
    EXPECT_EQ(back.channels, 1);
    // Only rate and channels are passed to wav_open_music; the samples are 16-bit.
    EXPECT_EQ(back.width, 2);

    // A name cut to 1023 bytes would be some other file: refused.
    std::string deep = dir;
    // Each pass adds 201 bytes in a directory of its own, since common file systems limit one path
    // component to 255 bytes. The directories must exist, or the open that should succeed below
    // would fail for another reason.
    while (1014 - deep.size() > 250) {
        deep += "/" + std::string(200, 'd');
        mkdir(deep.c_str(), 0777);
    }
    // This brings deep to exactly 1014 bytes. The 10 bytes of ".music.wav" make 1024, one too
    // many, while the name one byte shorter below comes to 1023.
    deep += "/" + std::string(1014 - deep.size() - 1, 'f');
    opt_wav = deep.c_str();
    err = stderr_of([&] { second = wav_open_music(49716, 2); });
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(err.find("the music is not recorded: " + deep + ".music.wav is longer than 1023 bytes"),
              std::string::npos)
        << err;
    std::string fits = deep.substr(0, deep.size() - 1);
    opt_wav = fits.c_str();
    second = wav_open_music(49716, 2);
    EXPECT_NE(second, nullptr) << "a name of exactly 1023 bytes fits";
    wav_close(second);
    opt_wav = saved;
}

TEST(Wav, TheRecordingStopsBeforeTheHeaderOverflows) {
    std::string dir = test_tmpdir("wavfull");
    std::string path = dir + "/rec.wav";
    WavWriter *w = wav_open(path.c_str(), 22050, 2, 16);
    ASSERT_NE(w, nullptr);
    // As if four gigabytes had been recorded: the last whole frame that the
    // 32-bit sizes can count ends at FFFFFFD8h.
    const uint32_t limit = 0xFFFFFFD8u;
    // Only the counter is moved, so the file on disk stays small. Room is left for 8 bytes: of the
    // 16 written next, two frames are kept and two dropped.
    w->data_bytes = limit - 8;
    wav_write(w, "aaaabbbbccccdddd", 16);
    EXPECT_EQ(w->data_bytes, limit);
    wav_write(w, "eeee", 4);
    EXPECT_EQ(w->data_bytes, limit);
    std::string err = stderr_of([&] { wav_close(w); });
    std::string h = header(path);
    // The sum is FFFFFFFCh. One more 4-byte frame would wrap the 32-bit RIFF size to 0.
    EXPECT_EQ(u32_at(h, 4), 36 + limit);
    EXPECT_EQ(u32_at(h, 40), limit);
    EXPECT_EQ(read_text(path).substr(44), "aaaabbbb");
    EXPECT_NE(err.find("[warn] " + path + ": the recording stopped at 4294967256 bytes, the most a WAV file can hold"),
              std::string::npos)
        << err;
}

TEST(Wav, BytesThatFailToWriteAreNotCounted) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    WavWriter *w = wav_open("/dev/full", 22050, 2, 16);
    ASSERT_NE(w, nullptr);
    wav_write(w, "abcd", 4);
    wav_write(w, "efgh", 4);
    // The count is checked before wav_close, so a failed write has to be noticed by wav_write
    // itself and not only when the file is closed.
    EXPECT_EQ(w->data_bytes, 0u);
    std::string err = stderr_of([&] { wav_close(w); });
    EXPECT_NE(err.find("[warn] cannot write /dev/full: No space left on device; the recording holds its first 0 "
                       "bytes of sound"),
              std::string::npos)
        << err;
}
