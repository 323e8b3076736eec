// The audio-stream layer on SDL's dummy device: every format reaches the mix
// at its level, streams add up and clip once, callbacks are asked for whole
// input frames, a format change keeps what was put, a destroyed stream is
// never called again. The tests mix periods themselves while holding the
// device lock, so the device thread cannot pull in between.
#include "devices/audio.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

enum { PERIOD = 1024 };

// Defined first: the other tests start the subsystem.
TEST(AudioStart, AStreamNeedsTheSubsystem) {
    AudioSpec s16 = {SAMPLE_S16, 2, 22050};
    EXPECT_EQ(audio_open(&s16, nullptr, nullptr), nullptr);
    EXPECT_STREQ(audio_error(), "Audio subsystem is not initialized");
}

// A source that puts one frame over and over.
struct Source {
    AudioSpec spec;
    uint8_t frame[8];
    std::atomic<int> calls{0};
    bool whole_frames = true;
    long put_frames = 0;
    bool silent = false;  // puts nothing
};

static void put_frames(void *userdata, AudioStream *s, int additional, int total) {
    Source *src = (Source *)userdata;
    src->calls++;
    int fb = audio_frame_bytes(&src->spec);
    if (additional <= 0 || additional % fb != 0 || total < additional) src->whole_frames = false;
    if (src->silent) return;
    static uint8_t buf[1 << 16];
    int n = additional < (int)sizeof buf ? additional : (int)sizeof buf / fb * fb;
    for (int at = 0; at < n; at += fb) memcpy(buf + at, src->frame, (size_t)fb);
    audio_put(s, buf, n);
    src->put_frames += n / fb;
}

class Audio : public testing::Test {
protected:
    static AudioStream *holder;  // never resumed: its lock is the device lock
    static AudioSpec device;
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(audio_init()) << audio_error();
        AudioSpec s16 = {SAMPLE_S16, 2, 22050};
        holder = audio_open(&s16, nullptr, nullptr);
        ASSERT_NE(holder, nullptr) << audio_error();
        ASSERT_TRUE(audio_device_spec(&device));
    }
    std::vector<float> out = std::vector<float>(PERIOD * 2);
    void mix() { audio_mix(out.data(), PERIOD); }
    // Every frame of the period from `from` on is (l, r).
    ::testing::AssertionResult level(float l, float r, int from = 0, float tolerance = 0.002f) {
        for (int i = from; i < PERIOD; i++)
            if (fabsf(out[2 * i] - l) > tolerance || fabsf(out[2 * i + 1] - r) > tolerance)
                return ::testing::AssertionFailure()
                       << "frame " << i << ": " << out[2 * i] << ", " << out[2 * i + 1] << " instead of " << l << ", " << r;
        return ::testing::AssertionSuccess();
    }
};
AudioStream *Audio::holder;
AudioSpec Audio::device;

static void set16(uint8_t *p, int16_t v) { memcpy(p, &v, 2); }
static void setf(uint8_t *p, float v) { memcpy(p, &v, 4); }

TEST_F(Audio, EveryFormatReachesTheMixAtItsLevel) {
    struct Case {
        const char *name;
        AudioSpec spec;
        float l, r;
    } cases[] = {
        {"8-bit mono", {SAMPLE_U8, 1, device.rate}, 0.5f, 0.5f},
        {"16-bit mono", {SAMPLE_S16, 1, device.rate}, 0.25f, 0.25f},
        {"16-bit stereo", {SAMPLE_S16, 2, device.rate}, 0.5f, -0.25f},
        {"float stereo", {SAMPLE_F32, 2, device.rate}, -0.75f, 0.125f},
        {"16-bit stereo at 22050 Hz", {SAMPLE_S16, 2, 22050}, 0.5f, -0.5f},
        {"16-bit stereo at 49716 Hz", {SAMPLE_S16, 2, 49716}, -0.25f, 0.75f},
        {"8-bit mono at 11025 Hz", {SAMPLE_U8, 1, 11025}, -0.5f, -0.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Source src;
        src.spec = c.spec;
        if (c.spec.format == SAMPLE_U8) src.frame[0] = (uint8_t)(128 + c.l * 128);
        if (c.spec.format == SAMPLE_S16) {
            set16(src.frame, (int16_t)(c.l * 32768));
            set16(src.frame + 2, (int16_t)(c.r * 32768));
        }
        if (c.spec.format == SAMPLE_F32) {
            setf(src.frame, c.l);
            setf(src.frame + 4, c.r);
        }
        AudioStream *s = audio_open(&c.spec, put_frames, &src);
        ASSERT_NE(s, nullptr) << audio_error();
        audio_lock(holder);
        audio_resume(s);
        // The resampler starts from silence; by the third period it is steady.
        for (int i = 0; i < 3; i++) mix();
        EXPECT_TRUE(level(c.l, c.r, 0, 0.01f));
        EXPECT_TRUE(src.whole_frames);
        audio_unlock(holder);
        audio_destroy(s);
    }
}

TEST_F(Audio, StreamsAreSummedAndClippedOnce) {
    struct Case {
        float a[2], b[2], want[2];
    } cases[] = {
        {{0.25f, -0.25f}, {0.5f, -0.5f}, {0.75f, -0.75f}},
        {{0.75f, -0.75f}, {0.75f, -0.75f}, {1.0f, -1.0f}},
        {{1.5f, 0.25f}, {-1.0f, 0.0f}, {0.5f, 0.25f}},  // beyond 1 until the sum is clipped
    };
    AudioSpec f32 = {SAMPLE_F32, 2, device.rate};
    for (const Case &c : cases) {
        Source a, b;
        a.spec = b.spec = f32;
        setf(a.frame, c.a[0]);
        setf(a.frame + 4, c.a[1]);
        setf(b.frame, c.b[0]);
        setf(b.frame + 4, c.b[1]);
        AudioStream *sa = audio_open(&f32, put_frames, &a), *sb = audio_open(&f32, put_frames, &b);
        ASSERT_TRUE(sa && sb);
        audio_lock(holder);
        audio_resume(sa);
        audio_resume(sb);
        mix();
        EXPECT_TRUE(level(c.want[0], c.want[1], 0, 1e-6f));
        audio_unlock(holder);
        audio_destroy(sa);
        audio_destroy(sb);
    }
}

TEST_F(Audio, APausedOrEmptyStreamIsSilence) {
    Source src;
    src.spec = {SAMPLE_S16, 2, device.rate};
    set16(src.frame, 16384);
    AudioStream *s = audio_open(&src.spec, put_frames, &src);
    ASSERT_NE(s, nullptr);
    audio_lock(holder);
    mix();
    EXPECT_EQ(src.calls, 0);
    EXPECT_TRUE(level(0, 0));
    audio_resume(s);
    src.silent = true;
    mix();
    EXPECT_EQ(src.calls, 1) << "a callback that puts nothing is not asked again";
    EXPECT_TRUE(level(0, 0));
    audio_unlock(holder);
    audio_destroy(s);
}

TEST_F(Audio, TheCallbackIsAskedForWhatThePeriodNeeds) {
    Source src;
    src.spec = {SAMPLE_S16, 2, 22050};
    set16(src.frame, 16384);
    AudioStream *s = audio_open(&src.spec, put_frames, &src);
    ASSERT_NE(s, nullptr);
    audio_lock(holder);
    audio_resume(s);
    const int periods = 400;
    for (int i = 0; i < periods; i++) {
        mix();
        // SDL 2 converts resampled input in blocks: no period may run dry.
        ASSERT_TRUE(level(0.5f, 0, i == 0 ? PERIOD / 2 : 0, 0.01f)) << "period " << i;
    }
    audio_unlock(holder);
    audio_destroy(s);
    EXPECT_TRUE(src.whole_frames);
    // What the device took, at the source's rate, plus no more than what the
    // resampler holds back (512 frames) and one block of about as many:
    // input does not pile up.
    long taken = (long)((double)periods * (double)PERIOD * src.spec.rate / device.rate);
    EXPECT_GE(src.put_frames, taken);
    EXPECT_LE(src.put_frames, taken + 1200);
}

TEST_F(Audio, ANewInputFormatKeepsWhatWasPut) {
    AudioSpec f32 = {SAMPLE_F32, 2, device.rate}, s16 = {SAMPLE_S16, 1, device.rate};
    AudioStream *s = audio_open(&f32, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    audio_lock(holder);
    std::vector<float> first(2 * 512, 0.5f);
    ASSERT_TRUE(audio_put(s, first.data(), (int)(first.size() * sizeof(float))));
    ASSERT_TRUE(audio_set_input(s, &s16));
    std::vector<int16_t> second(512, -8192);
    ASSERT_TRUE(audio_put(s, second.data(), (int)(second.size() * 2)));
    audio_resume(s);
    mix();
    audio_unlock(holder);
    for (int i = 0; i < PERIOD; i++) {
        float want = i < 512 ? 0.5f : -0.25f;
        ASSERT_NEAR(out[2 * i], want, 1e-4) << i;
        ASSERT_NEAR(out[2 * i + 1], want, 1e-4) << i;
    }
    AudioSpec bad = {SAMPLE_S16, 2, 0};
    EXPECT_FALSE(audio_set_input(s, &bad));
    audio_destroy(s);
}

TEST_F(Audio, ADestroyedStreamIsNeverCalledAgain) {
    Source src;
    src.spec = {SAMPLE_S16, 2, 22050};
    AudioStream *s = audio_open(&src.spec, put_frames, &src);
    ASSERT_NE(s, nullptr);
    audio_resume(s);
    // The device thread pulls in real time.
    for (int i = 0; i < 200 && src.calls < 2; i++) usleep(5000);
    EXPECT_GE(src.calls, 2);
    audio_destroy(s);
    int calls = src.calls;
    usleep(80000);
    EXPECT_EQ(src.calls, calls);
}

TEST_F(Audio, AConverterStreamGivesTheConvertedBytes) {
    AudioSpec u8 = {SAMPLE_U8, 1, 11025}, s16 = {SAMPLE_S16, 2, 11025};
    AudioStream *c = audio_create(&u8, &s16);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(audio_resume(c));
    uint8_t in[4] = {0x80, 0xC0, 0x40, 0xFF};
    ASSERT_TRUE(audio_put(c, in, 4));
    audio_flush(c);
    int16_t got[8];
    ASSERT_EQ(audio_get(c, got, sizeof got), 16);
    const int16_t want[8] = {0, 0, 16384, 16384, -16384, -16384, 32512, 32512};
    for (int i = 0; i < 8; i++) EXPECT_NEAR(got[i], want[i], 1) << i;
    audio_destroy(c);
}
