// The built-in demo program as the whole system sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/wavread.h"

TEST(Demo, TranslatesWithoutDiscoveryWarnings) {
    std::string gen = test_tmpdir("demogen");
    std::string out;
    int status = run_command(binary_path("kilnbrook-tcc") + " --translate " + binary_path("demo/game") + " " + gen,
                             &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("H2.EXE: matched demo.json"), std::string::npos) << out;
    // The switch of the demo is found as a jump table; nothing is misdecoded.
    std::string log = read_text(gen + "/analysis.log");
    EXPECT_NE(log.find(" 1 jump tables"), std::string::npos) << log;
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
    // Its FM driver is recompiled whole.
    EXPECT_NE(out.find("driver DEMOFM.MDI: "), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 unsupported sites, 0 warnings"), std::string::npos) << out;
}

// The whole road: translate, build with TinyCC, run headless. The demo's exit
// status is the number of its checks that failed.
static int run_demo(const std::string &user, const std::string &extra, std::string *out) {
    return run_command(binary_path("kilnbrook-tcc") + " -g " + binary_path("demo/game") + " --user-dir " + user +
                           " --headless --quit-after 40 " + extra,
                       out);
}

TEST(Demo, PassesItsChecksAndSavesIntoTheUserFolder) {
    std::string user = test_tmpdir("demouser");
    std::string out;
    EXPECT_EQ(run_demo(user, "", &out), 0) << out;
    EXPECT_NE(out.find(" checks, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
    EXPECT_EQ(read_text(user + "/Demo/SAVE/DEMO.SAV"), std::string("The Hollmars are waiting.", 26));
    // A second start finds its translation up to date.
    EXPECT_EQ(run_demo(user, "", &out), 0) << out;
    EXPECT_NE(read_text(user + "/kilnbrook.log").find("is up to date"), std::string::npos);
}

TEST(Demo, SeesEveryKeyAndClickOfAScript) {
    std::string user = test_tmpdir("demoinput");
    std::string out;
    EXPECT_EQ(run_demo(user, "--script " + source_path("demo/input.script") + " -- input", &out), 0) << out;
    EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
}

// The options overlay in a scripted run of the whole program, in a window on
// SDL's dummy video driver (no display needed): opened by "options" while
// the game holds Alt and the left button, a setting changed by "uiclick",
// closed again. The demo checks that it saw both held and then released.
TEST(Demo, OptionsOverlayInAScriptedRun) {
    std::string dir = test_tmpdir("demooptions");
    std::string user = dir + "/user";
    // Held from the start, so the demo sees them whenever it gets there
    // (about two seconds in); the overlay opens well after that. Show frame
    // rate is the settings tab's sixth row: design (400, 361).
    write_text(dir + "/s.txt",
               "1 keydown 38\n"
               "1 down 100 80\n"
               "7 options\n"
               "7.5 uiclick 400 361\n"
               "8 shot open\n"
               "9 options\n"
               "9.5 shot closed\n"
               "10 key 30\n"
               "25 quit\n");
    std::string out;
    int status = run_command("SDL_VIDEODRIVER=dummy timeout 60 " + binary_path("kilnbrook-tcc") + " -g " +
                                 binary_path("demo/game") + " --user-dir '" + user + "' --window --script '" + dir +
                                 "/s.txt' --shots '" + dir + "' -- overlay",
                             &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" checks, 0 failed"), std::string::npos) << out;
    EXPECT_NE(read_text(user + "/settings.ini").find("show_fps=1\n"), std::string::npos) << out;
    // While open the shot is the window with the overlay over the game's
    // checkerboard, dimmed; closed, it is the game's 320 x 200 frame.
    int w, h;
    std::vector<uint32_t> px;
    ASSERT_TRUE(png_read_back(dir + "/open.png", &w, &h, &px)) << out;
    EXPECT_GT(w, 320);
    std::string shots = binary_path("overlay-shots");
    run_command("mkdir -p '" + shots + "' && cp '" + dir + "/open.png' '" + shots + "/demo-open.png'");
    // Left of the overlay's frame, inside the game's picture: a column of
    // dimmed red and blue squares.
    std::set<uint32_t> edge;
    for (int y = 0; y < h; y += 4) edge.insert(px[(size_t)y * w + w / 16]);
    EXPECT_EQ(edge.size(), 2u) << out;
    for (uint32_t p : edge) EXPECT_LT(p & 0xFFFFFF, 0x808080u);
    ASSERT_TRUE(png_read_back(dir + "/closed.png", &w, &h, &px)) << out;
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
}

// The digital sound as the demo makes it (demo.c, sound_frame): a triangle
// wave on each channel, faded in and out over 8 halves of 2048 frames.
static void demo_frame(uint32_t k, int16_t out[2]) {
    const uint32_t total = 8 * 2048;
    auto triangle = [](uint32_t k, uint32_t period, int32_t amplitude) {
        uint32_t phase = k % period;
        int32_t rise = (int32_t)(4 * (uint32_t)amplitude * phase / period);
        return phase < period / 2 ? rise - amplitude : 3 * amplitude - rise;
    };
    int32_t env = k >= total ? 0 : (int32_t)(k < total - k ? k : total - k);
    if (env > 2048) env = 2048;
    out[0] = (int16_t)(triangle(k, 64, 6000) * env / 2048);
    out[1] = (int16_t)(triangle(k, 48, 4000) * env / 2048);
}

// INT 66h -> the digital driver's double buffer -> the stream -> the WAV, and
// INT 66h -> the recompiled FM driver -> the OPL3 ports -> the music WAV.
TEST(Demo, PlaysItsSoundAndItsFmMusicIntoTheRecordings) {
    std::string user = test_tmpdir("demosound");
    std::string wav = user + "/demo.wav";
    std::string out;
    ASSERT_EQ(run_demo(user, "--wav " + wav, &out), 0) << out;
    EXPECT_EQ(out.find("no sound device"), std::string::npos) << out;
    std::string log = read_text(user + "/kilnbrook.log");
    EXPECT_NE(log.find("[info] music: running the recompiled DEMOFM.MDI"), std::string::npos) << log;
    EXPECT_NE(log.find("[info] digital audio: 22050 Hz, 16 bit, stereo, half buffer 8192 bytes"), std::string::npos)
        << log;

    WavData d;
    std::string error;
    ASSERT_TRUE(wav_read(wav, &d, &error)) << error;
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.width, 2);
    EXPECT_EQ(d.rate, 22050);
    // Every frame played, levels and channel order as made: the whole sound,
    // then the few silent frames of the next half before the stop.
    ASSERT_GE(d.frames, 8 * 2048);
    EXPECT_EQ(wav_first_difference(d, demo_frame), d.frames);

    WavData m;
    ASSERT_TRUE(wav_read(wav + ".music.wav", &m, &error)) << error;
    EXPECT_EQ(m.channels, 2);
    EXPECT_EQ(m.width, 2);
    EXPECT_EQ(m.rate, 49716);
    // A4 holds while the digital sound plays: F-number 580 in block 4.
    ASSERT_GT(m.frames, m.rate * 6 / 10);
    std::vector<int16_t> left = wav_channel(m, 0);
    std::vector<int16_t> a4(left.begin() + m.rate / 5, left.begin() + m.rate * 6 / 10);
    double want = 580 * 49716.0 / (1 << 16);
    EXPECT_NEAR(tone_hz(a4, m.rate), want, want * 0.002);
}

static long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Ctrl+C or a TERM from outside ends the game like a closed window: the log
// says so, the exit path closes the recordings, and the status is the
// shell's for the signal.
TEST(Demo, StopSignalsEndTheRunThroughTheOrderlyExit) {
    std::string prog = binary_path("kilnbrook-tcc"), game = binary_path("demo/game");
    struct Case {
        int sig, status;
        const char *line;
    } cases[] = {{SIGINT, 130, "[info] stopped by signal 2 (Interrupt)\n"},
                 {SIGTERM, 143, "[info] stopped by signal 15 (Terminated)\n"}};
    for (const Case &c : cases) {
        std::string user = test_tmpdir("demostop"), wav = user + "/stop.wav";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(prog.c_str(), prog.c_str(), "-g", game.c_str(), "--user-dir", user.c_str(), "--headless",
                  "--quit-after", "40", "--wav", wav.c_str(), "--", "show", (char *)nullptr);
            _exit(127);
        }
        // Stopped while the recording grows; the demo then draws for twenty seconds.
        for (int i = 0; i < 2000 && file_size(wav) < 44 + 8192; i++) usleep(10000);
        kill(pid, c.sig);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        std::string log = read_text(user + "/kilnbrook.log");
        size_t at = log.find(c.line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("[info] game exited with code " + std::to_string(c.status) + "\n", at), std::string::npos)
            << log;
        // The header counts every sample in the file: the recording was closed.
        WavData d;
        std::string error;
        ASSERT_TRUE(wav_read(wav, &d, &error)) << error;
        EXPECT_GT(d.frames, 2048);
        EXPECT_EQ(44 + d.frames * d.channels * d.width, file_size(wav));
    }
}

// "--music gm" passes the FM driver over: the demo's notes play on the
// SoundFont into the music recording, the A4 at its pitch.
TEST(Demo, PlaysGeneralMidiWithMusicGm) {
    const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (read_text(font).empty()) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    std::string user = test_tmpdir("demogm");
    std::string wav = user + "/demo.wav";
    std::string out;
    ASSERT_EQ(run_demo(user, "--music gm --soundfont " + font + " --wav " + wav, &out), 0) << out;
    EXPECT_NE(out.find(" checks, 0 failed"), std::string::npos) << out;
    std::string log = read_text(user + "/kilnbrook.log");
    EXPECT_NE(log.find("[info] music: SoundFont " + font), std::string::npos) << log;
    EXPECT_EQ(log.find("running the recompiled"), std::string::npos) << log;

    WavData m;
    std::string error;
    ASSERT_TRUE(wav_read(wav + ".music.wav", &m, &error)) << error;
    EXPECT_EQ(m.channels, 2);
    EXPECT_EQ(m.width, 2);
    EXPECT_EQ(m.rate, 44100);
    ASSERT_GT(m.frames, m.rate * 6 / 10);
    std::vector<int16_t> left = wav_channel(m, 0);
    std::vector<int16_t> a4(left.begin() + m.rate / 10, left.begin() + m.rate * 6 / 10);
    EXPECT_NEAR(period_hz(a4, m.rate, 100, 2000), 440, 440 * 0.005);
}
