// The handheld edition's pieces: the WAV loader on files written by Python's
// wave or by hand, the files' presence, and the mix (fades, the note window,
// scenes, the volume law) rendered on a frozen clock.
#include "devices/dsmusic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

// A WAV written by Python's wave: `frames` frames counting up from 100.
static void python_wav(const std::string &path, int channels, int width, int rate, int frames) {
    // The shell wraps both the script and the path in single quotes, so neither may contain one. A
    // doubled percent sign in this format reaches Python as a single one.
    char cmd[1024];
    // With a width of 2 every frame repeats one sample for each channel; otherwise the bytes run
    // from 20 to 219 and start over.
    snprintf(cmd, sizeof cmd,
             "python3 -c 'import sys, wave\n"
             "w = wave.open(sys.argv[1], \"wb\")\n"
             "w.setnchannels(%d); w.setsampwidth(%d); w.setframerate(%d)\n"
             "n = %d\n"
             "if %d == 2: b = b\"\".join((100 + k).to_bytes(2, \"little\", signed=True) * %d for k in range(n))\n"
             "else: b = bytes((k %% 200) + 20 for k in range(n * %d))\n"
             "w.writeframes(b); w.close()' '%s'",
             channels, width, rate, frames, width, channels, channels, path.c_str());
    // A fatal assertion leaves only this helper, so the caller still goes on to load the path.
    ASSERT_EQ(run_command(cmd), 0) << cmd;
}

// Low byte first, as WAV stores numbers: 8000 is 0x1F40 and gives 40 1F. Bits above the sixteenth
// are dropped, and the brace form keeps zero bytes in the string.
static std::string u16(uint32_t v) { return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)}; }
static std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// The size is written as given and not measured from the body, which lets a case declare 100000
// bytes and supply 6. No pad byte is added after an odd body, so a case must append its own.
static std::string chunk(const char *id, uint32_t size, const std::string &body) { return id + u32(size) + body; }
// The body is 16 bytes, 24 with the chunk header. Mono 16-bit at 8000 Hz gives 16000 bytes a
// second and 2 bytes a frame.
static std::string fmt(int format, int channels, int rate, int bits) {
    return chunk("fmt ", 16,
                 u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) + u16(channels * bits / 8) +
                     u16(bits));
}
// Going through int16_t and uint16_t keeps the two's complement bits of a negative sample: -8
// becomes 0xFFF8, stored as F8 FF.
static std::string samples(std::initializer_list<int> s) {
    std::string b;
    for (int v : s) b += u16((uint32_t)(uint16_t)(int16_t)v);
    return b;
}
// The RIFF size covers the four bytes of the WAVE tag and the chunks, but not its own eight-byte
// header.
static std::string riff(const std::string &chunks) {
    return "RIFF" + u32(4 + (uint32_t)chunks.size()) + "WAVE" + chunks;
}

// Cases that must be refused leave out the trailing fields, which are then zero or empty and never
// compared. Sizes are in bytes and counts in samples, so a data size of 7 must give 3 samples.
TEST(DsMusicLoad, WavFiles) {
    std::string dir = test_tmpdir("dsload");
    std::string data3 = samples({7, -8, 9});
    struct Case {
        const char *name;
        std::string bytes;  // "" when Python writes the file
        int py_channels, py_width;
        bool ok;
        int rate;
        std::vector<int16_t> first;  // the first samples
        uint64_t count;
    } cases[] = {
        {"written by Python's wave", "", 1, 2, true, 22050, {100, 101, 102}, 500},
        {"stereo is refused", "", 2, 2, false},
        {"8-bit is refused", "", 1, 1, false},
        {"a data chunk before the fmt chunk is skipped",
         riff(chunk("data", 4, samples({1, 2})) + fmt(1, 1, 8000, 16) + chunk("data", 6, data3)), 0, 0, true, 8000,
         {7, -8, 9}, 3},
        {"an odd chunk is padded to an even size",
         riff(fmt(1, 1, 8000, 16) + chunk("LIST", 3, "abc") + std::string(1, '\0') + chunk("data", 6, data3)), 0, 0,
         true, 8000, {7, -8, 9}, 3},
        {"a data chunk larger than the file plays the bytes present",
         riff(fmt(1, 1, 11025, 16) + chunk("data", 100000, data3)), 0, 0, true, 11025, {7, -8, 9}, 3},
        {"an odd data size drops the last byte", riff(fmt(1, 1, 8000, 16) + chunk("data", 7, data3 + "x")), 0, 0,
         true, 8000, {7, -8, 9}, 3},
        {"a later fmt chunk sets the rate",
         riff(fmt(1, 1, 8000, 16) + fmt(1, 1, 32000, 16) + chunk("data", 6, data3)), 0, 0, true, 32000, {7}, 3},
        {"a float format is refused", riff(fmt(3, 1, 8000, 32) + chunk("data", 6, data3)), 0, 0, false},
        {"the data of a fmt with rate 0 is skipped", riff(fmt(1, 1, 0, 16) + chunk("data", 6, data3)), 0, 0, false},
        {"a short fmt chunk says nothing",
         riff(chunk("fmt ", 14, fmt(1, 1, 8000, 16).substr(8, 14)) + chunk("data", 6, data3)), 0, 0, false},
        {"one byte of data is refused", riff(fmt(1, 1, 8000, 16) + chunk("data", 1, "x")), 0, 0, false},
        {"no data chunk", riff(fmt(1, 1, 8000, 16)), 0, 0, false},
        {"a chunk header cut by the file's end", riff(fmt(1, 1, 8000, 16) + "dat"), 0, 0, false},
        {"not RIFF", "RIFX" + riff(fmt(1, 1, 8000, 16) + chunk("data", 6, data3)).substr(4), 0, 0, false},
        {"not WAVE", "RIFF" + u32(20) + "AVI " + fmt(1, 1, 8000, 16), 0, 0, false},
        {"shorter than 20 bytes", "RIFF" + u32(8) + "WAVEfmt ", 0, 0, false},
    };
    // The counter gives each case its own file, so no case reads what an earlier one wrote.
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + std::to_string(i++) + ".wav";
        if (c.bytes.empty())
            python_wav(path, c.py_channels, c.py_width, 22050, 500);
        else
            write_text(path, c.bytes);
        DsPiece p = {};
        bool ok = false;
        // The helper hands back the captured stderr text, so the loader's result comes out through
        // the captured variable.
        std::string err = stderr_of([&] { ok = dsmusic_load(path.c_str(), &p); });
        // A mismatch has to end the test here, because the checks below read through the samples
        // pointer, which is only meaningful after a successful load.
        ASSERT_EQ(ok, c.ok) << err;
        if (!ok) {
            EXPECT_NE(err.find("[warn] " + path + " is not a WAV file of the DS music"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(p.rate, c.rate);
        EXPECT_EQ(p.sample_count, c.count);
        for (size_t k = 0; k < c.first.size(); k++) EXPECT_EQ(p.samples[k], c.first[k]) << k;
        // After a successful load the sample buffer belongs to the caller, who releases it with
        // free.
        free(p.samples);
    }
    DsPiece p = {};
    std::string err = stderr_of([&] { EXPECT_FALSE(dsmusic_load((dir + "/missing.wav").c_str(), &p)); });
    EXPECT_EQ(err, "") << "a file that is not there has no message of its own";
}

// --- the data folder, each case in a child of its own ---

struct Folder {
    std::string data;  // the data folder
};

static std::string dsmusic_folder(const std::string &data) { return data + "/dsmusic"; }

// Pieces at `rate` counting up from 100 (menu) and down from -100 (game).
static void write_pieces(const std::string &data, int menu_rate, int game_rate, int count) {
    // mkdir makes one level at a time, so the data folder comes before its subfolder. The results
    // are ignored, so a folder that already exists does no harm.
    mkdir(data.c_str(), 0755);
    mkdir(dsmusic_folder(data).c_str(), 0755);
    std::string menu, game;
    // Each sample encodes its own place: the absolute value less 100 is the index, and the sign
    // tells the piece. This holds while the values fit 16 bits, so count may not exceed 32668;
    // with 30000 the menu piece ends at 30099.
    for (int k = 0; k < count; k++) {
        menu += u16((uint32_t)(uint16_t)(int16_t)(100 + k));
        game += u16((uint32_t)(uint16_t)(int16_t)(-100 - k));
    }
    write_text(dsmusic_folder(data) + "/MENU.WAV",
               riff(fmt(1, 1, menu_rate, 16) + chunk("data", (uint32_t)menu.size(), menu)));
    write_text(dsmusic_folder(data) + "/GAME.WAV",
               riff(fmt(1, 1, game_rate, 16) + chunk("data", (uint32_t)game.size(), game)));
}

TEST(DsMusicFiles, ImportedWhenBothAreThere) {
    struct Case {
        const char *name;
        std::vector<std::string> files, folders;
        bool imported;
    } cases[] = {
        {"both", {"MENU.WAV", "GAME.WAV"}, {}, true},
        {"the menu piece alone", {"MENU.WAV"}, {}, false},
        {"the game piece alone", {"GAME.WAV"}, {}, false},
        {"any kind of entry counts", {}, {"MENU.WAV", "GAME.WAV"}, true},
        {"names are exact", {"menu.wav", "game.wav"}, {}, false},
        {"none", {}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = test_tmpdir("dsimported");
        mkdir(dsmusic_folder(data).c_str(), 0755);
        // Four bytes are no playable WAV, yet the pair must count as imported: the check concerns
        // the entries' presence, not their content.
        for (const std::string &f : c.files) write_text(dsmusic_folder(data) + "/" + f, "RIFF");
        for (const std::string &f : c.folders) mkdir((dsmusic_folder(data) + "/" + f).c_str(), 0755);
        Folder arg = {data};
        // The child sets the global data folder without changing it for the other tests. The
        // lambda captures nothing so that it can serve as a plain function pointer, and its input
        // therefore travels through the void pointer.
        int status = run_forked(
            [](void *a) {
                opt_user_dir = ((Folder *)a)->data.c_str();
                _exit(dsmusic_imported() ? 1 : 0);
            },
            &arg);
        EXPECT_EQ(status, c.imported ? 1 : 0);
    }
}

TEST(DsMusicFiles, OpeningWarnsOnceForWhatIsMissing) {
    struct Case {
        const char *name;
        int menu_rate, game_rate;  // 0: the file is not there; -1: it is not a WAV
        std::vector<std::string> warnings;
    } cases[] = {
        {"no game piece", 8000, 0,
         {"[warn] the music of Die Hollmer DS is not in the data folder; import the cartridge image again in the "
          "launcher (Maps)"}},
        {"a menu piece that is no WAV", -1, 8000,
         {"/dsmusic/MENU.WAV is not a WAV file of the DS music",
          "[warn] the music of Die Hollmer DS is not in the data folder"}},
        {"rates that differ", 22050, 32000,
         {"[warn] the two DS pieces differ in rate, the game piece plays at 22050 Hz",
          "[warn] cannot open audio for the DS music: "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = test_tmpdir("dsopen");
        // Both files are first written as good pieces, with 8000 Hz in place of the markers 0 and
        // -1. The next two lines then spoil or remove the one the case is about.
        write_pieces(data, c.menu_rate > 0 ? c.menu_rate : 8000, c.game_rate > 0 ? c.game_rate : 8000, 100);
        if (c.menu_rate < 0) write_text(dsmusic_folder(data) + "/MENU.WAV", "RIFF....AVI ");
        if (c.game_rate == 0) unlink((dsmusic_folder(data) + "/GAME.WAV").c_str());
        Folder arg = {data};
        std::string log;
        int status = run_forked(
            [](void *a) {
                opt_user_dir = ((Folder *)a)->data.c_str();
                // Every case expects false from both calls, including the one with two good files,
                // where opening the audio is what fails.
                bool first = dsmusic_open();
                bool second = dsmusic_open();  // tried once only: no second warning
                _exit(first || second ? 1 : 0);
            },
            &arg, &log);
        EXPECT_EQ(status, 0) << log;
        // Each search starts where the previous warning was found, so the warnings must appear in
        // the listed order.
        size_t at = 0;
        for (const std::string &w : c.warnings) {
            at = log.find(w, at);
            ASSERT_NE(at, std::string::npos) << w << "\n" << log;
        }
        // The last warning must not occur a second time, which is how the silence of the second
        // call is checked.
        EXPECT_EQ(log.find(c.warnings.back(), at + 1), std::string::npos) << log;
    }
}

// --- the mix ---

static uint64_t now_us;
// Time moves only when a step sets it, so the length of a rendering has no effect on the note
// window.
static uint64_t frozen(void) { return now_us; }

// The value is a scene number, a volume, a time or a number of samples; NOTE ignores it. AT_MS
// counts from the start of the run, not from the previous step.
enum Op { SCENE, NOTE, VOLUME, AT_MS, RENDER };
struct Step {
    Op op;
    int value;
};

// The forked child works on its own copy of this, so its samples return through the file named by
// out rather than through memory.
struct Mix {
    std::string data, out;
    std::vector<Step> steps;
};

// Opens the pieces in a child without audio (the stream fails, the pieces
// stay loaded), runs the steps and returns every rendered sample.
static std::vector<int16_t> mix(const std::vector<Step> &steps, int rate = 4000) {
    std::string data = test_tmpdir("dsmix");
    write_pieces(data, rate, rate, 30000);
    Mix m = {data, data + "/mix.raw", steps};
    std::string log;
    int status = run_forked(
        [](void *a) {
            Mix *m = (Mix *)a;
            opt_user_dir = m->data.c_str();
            // The clock is replaced and set before opening and before the first note, so every
            // time in the run comes from the same frozen source.
            dsmusic_clock = frozen;
            now_us = 1000000000;
            dsmusic_open();
            FILE *f = fopen(m->out.c_str(), "wb");
            for (const Step &s : m->steps) {
                switch (s.op) {
                case SCENE: dsmusic_scene(s.value); break;
                case NOTE: dsmusic_note(); break;
                case VOLUME: dsmusic_volume(s.value); break;
                // Milliseconds become microseconds on top of the same base: 4000 sets the clock to
                // 1004000000.
                case AT_MS: now_us = 1000000000 + (uint64_t)s.value * 1000; break;
                case RENDER: {
                    std::vector<int16_t> out((size_t)s.value);
                    dsmusic_render(out.data(), s.value);
                    fwrite(out.data(), 2, out.size(), f);
                    break;
                }
                }
            }
            // _exit does not flush stdio buffers, so without this close the last samples could be
            // missing from the file.
            fclose(f);
            _exit(0);
        },
        &m, &log);
    // A fatal assertion cannot be used in a function that returns a value. After a failed child
    // the result may be short, so tests that index far into it check its size first.
    EXPECT_EQ(status, 0) << log;
    std::string raw = read_text(m.out);
    std::vector<int16_t> s(raw.size() / 2);
    memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// At 4000 Hz a whole fade is 6000 samples.
static const int FADE = 6000;

TEST(DsMusicMix, AFadeInFromTheFirstSample) {
    std::vector<int16_t> s = mix({{SCENE, 1}, {NOTE, 0}, {RENDER, 8000}});
    ASSERT_EQ(s.size(), 8000u);
    // The gain rises by 1/6000 a sample; the place advances from sample 0.
    for (int k : {0, 1500, 3000, 4500}) EXPECT_NEAR(s[k], (100 + k) * (k + 1.0) / FADE, 2 + (100 + k) * 1e-3) << k;
    // The first samples after the fade are left out to allow for rounding at its end. From then on
    // the output must equal the piece exactly, which shows that the place advanced during the fade
    // too.
    for (int k = FADE + 10; k < 8000; k++) ASSERT_EQ(s[k], 100 + k) << k;
}

// Full level at the end of a step: the value tells the place.
static int place(const std::vector<int16_t> &s, size_t end) { return abs(s[end - 1]) - 100; }

TEST(DsMusicMix, TheNoteWindowFadesThePieceAndItResumesWhereItStopped) {
    // The note falls at 0 ms and the window lasts 4000 ms: at 3999 the piece is still at full
    // level, at 4000 the fade begins. The renderings add up to 8000 + 100 + 9000 + 2000 + 8000 =
    // 27100 samples.
    std::vector<int16_t> s = mix({{SCENE, 1}, {NOTE, 0}, {RENDER, 8000},  // full from 6000 on
                                  {AT_MS, 3999}, {RENDER, 100},           // still within the window
                                  {AT_MS, 4000}, {RENDER, 9000},          // fades out, then silence
                                  {AT_MS, 9000}, {RENDER, 2000},          // still silent
                                  {NOTE, 0}, {RENDER, 8000}});
    ASSERT_EQ(s.size(), 27100u);
    EXPECT_EQ(place(s, 8100), 8099);
    for (int k = 8100 + FADE + 5; k < 19100; k++) ASSERT_EQ(s[k], 0) << k;
    // Halfway through the fade the piece stands near 11200, so about 5600 is expected, and a piece
    // cut off at once would give 0.
    EXPECT_GT(s[8100 + FADE / 2], 1000) << "fading, not cut";
    // Back at full level it plays on from where it faded out: the fades took
    // two times FADE samples, the silence none.
    int resumed = place(s, s.size());
    // From place 8099 the fade out takes 6000 samples, the fade in another 6000, and 2000 follow
    // at full level, which makes 22099. The margin of 4 allows for rounding where the fades end.
    EXPECT_NEAR(resumed, 8099 + 2 * FADE + 8000 - FADE, 4);
}

TEST(DsMusicMix, AnotherSceneFadesOutAndStartsTheOtherPieceFromItsBeginning) {
    std::vector<int16_t> s = mix({{SCENE, 1}, {NOTE, 0}, {RENDER, 8000}, {SCENE, 2}, {RENDER, 16000}});
    // The sign tells the pieces apart, so no negative sample may appear before the menu piece has
    // faded out. The clock stands still, so the first note also covers the second scene.
    for (int k = 8000; k < 8000 + FADE - 5; k++) ASSERT_GE(s[k], 0) << "the menu piece fades out first, at " << k;
    // The game piece at full level: its place counts from its first sample.
    EXPECT_NEAR(place(s, s.size()), 16000 - FADE, 4);
    // place() discards the sign, so this is what proves that the game piece is the one playing.
    EXPECT_LT(s.back(), 0);
}

TEST(DsMusicMix, WithoutASceneSilenceThatKeepsThePlace) {
    // Scenes 0 and 3 both have no piece. The note window stays open throughout, so the silence can
    // only come from the scene.
    for (int none : {0, 3}) {
        SCOPED_TRACE(none);
        std::vector<int16_t> s =
            mix({{SCENE, 1}, {NOTE, 0}, {RENDER, 8000}, {SCENE, none}, {RENDER, 10000}, {SCENE, 1}, {RENDER, 8000}});
        for (int k = 8000 + FADE + 5; k < 18000; k++) ASSERT_EQ(s[k], 0) << k;
        // The same piece comes back where it faded out, not at its start.
        EXPECT_NEAR(place(s, s.size()), 7999 + 2 * FADE + 8000 - FADE, 4);
    }
}

TEST(DsMusicMix, TheVolumeLawAndTheSignalsBeforeOpening) {
    struct Case {
        int volume;
        double level;
    } cases[] = {{127, 1}, {64, 0.254}, {32, 0.0635}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        std::vector<int16_t> s = mix({{SCENE, 1}, {NOTE, 0}, {VOLUME, c.volume}, {RENDER, 8000}});
        // The expected levels follow the square of volume / 127: 64 gives 0.504 squared, or 0.254.
        // The last sample at full volume is 100 + 7999 = 8099, hence the divisor.
        EXPECT_NEAR(s.back() / 8099.0, c.level, 0.003);
    }
    // Opening starts from no scene, no note and full volume.
    std::string data = test_tmpdir("dsbefore");
    write_pieces(data, 4000, 4000, 30000);
    Mix m = {data, data + "/out", {}};
    int status = run_forked(
        [](void *a) {
            opt_user_dir = ((Mix *)a)->data.c_str();
            // These three signals come before opening and must leave no trace: the first rendering
            // has to be silent although a scene and a note were given.
            dsmusic_scene(1);
            dsmusic_note();
            dsmusic_volume(10);
            dsmusic_open();
            int16_t out[100];
            dsmusic_render(out, 100);
            for (int16_t v : out)
                if (v != 0) _exit(1);
            dsmusic_scene(1);
            dsmusic_note();
            // 70 blocks of 100 make 7000 samples, past the 6000 of the fade, so the last one is
            // sample 6999 at full level with the value 7099. A volume still at 10 or a place moved
            // by the silent block would give another value.
            for (int i = 0; i < 70; i++) dsmusic_render(out, 100);
            _exit(out[99] == 100 + 6999 ? 0 : 2);  // from the first sample
        },
        &m);
    EXPECT_EQ(status, 0);
}
