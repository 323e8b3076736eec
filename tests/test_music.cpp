// The music back end: the SoundFont search over injected folders and
// environment, the choice of back end with its messages, the volume bursts
// of the handheld music, and the music as the recording holds it, rendered
// by the real synthesizer (TimGM6mb) or taken from the handheld pieces.
#include "devices/music.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpu.h"
#include "devices/audio.h"
#include "devices/dsmusic.h"
#include "devices/sound.h"
#include "image.h"
#include "runtime/dpmi.h"
#include "runtime/hle.h"
#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/pathutil.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/rtest.h"
#include "tests/sf2.h"
#include "tests/testutil.h"
#include "tests/wavread.h"

// The pitch test that uses this font skips itself when the file reads back empty, so a machine
// without it loses that coverage without failing.
static const char TIMGM6MB[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A null value removes the variable, while "" sets it to an empty string. The search cases tell
// the two apart, so callers must not turn one into the other.
static void set_env(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed but runs
// on.
static void mkdirs(const std::string &path) { ASSERT_TRUE(path_mkdirs(path.c_str(), 0755)) << path; }

// --- the search ---

enum Place { DATA, GAME, APP, XDG, HOME, SYS1, SYS2, NOWHERE };

// Maps a Place to its folder below the case's root. The table is indexed by the enum's value, so
// both must keep the same order. NOWHERE has no entry and must not be passed in; the tests check
// for it first.
struct Roots {
    std::string root;
    std::string folder(Place p) const {
        static const char *const rel[] = {"/data/soundfonts", "/game", "/app/soundfonts",
                                          "/xdg/soundfonts",  "/home/.local/share/soundfonts",
                                          "/sys1",            "/sys2"};
        return root + rel[p];
    }
};

// The folder hooks hand out pointers into these strings, so they have to live outside the test
// that fills them. An empty string stands for an unknown folder and comes back as null.
static std::string hook_data, hook_app;
static const char *data_hook(void) { return hook_data.empty() ? nullptr : hook_data.c_str(); }
static const char *app_hook(void) { return hook_app.empty() ? nullptr : hook_app.c_str(); }

// Each case builds its own folder tree, points the hooks, the option, the environment and the
// system folders at it, and compares the one path returned. Files are placed in several folders at
// once so that the order of the search decides the result, not just the presence of a file.
TEST(MusicSearch, TheFirstPlaceThatYieldsAPathWins) {
    struct File {
        Place place;
        const char *name;
    };
    // Environment values: null unset, "" empty, "*" the case's folder.
    struct Case {
        // The option and the three variables use the notation above. The three flags decide
        // whether the data, game and application folders are known at all, whatever files lie in
        // them.
        const char *name;
        std::vector<File> files;
        const char *option, *klb, *xdg, *home;
        bool data, game, app;  // the folder is known
        File want;             // NOWHERE: the literal name, or none when null
    } cases[] = {
        {"--soundfont as given, not looked at", {{DATA, "a.sf2"}}, "/no/such.sf2", "/k.sf2", "*", "*", 1, 1, 1,
         {NOWHERE, "/no/such.sf2"}},
        {"KLB_SOUNDFONT as given", {{DATA, "a.sf2"}}, nullptr, "/k.sf2", "*", "*", 1, 1, 1, {NOWHERE, "/k.sf2"}},
        {"an empty KLB_SOUNDFONT is skipped", {{DATA, "a.sf2"}}, nullptr, "", "*", "*", 1, 1, 1, {DATA, "a.sf2"}},
        {"the data folder's, any letter case", {{DATA, "Big.SF2"}, {GAME, "g.sf2"}}, nullptr, nullptr, "*", "*", 1,
         1, 1, {DATA, "Big.SF2"}},
        {"other names are no SoundFonts", {{DATA, "notes.txt"}, {DATA, "a.sf2.bak"}, {DATA, "sf2"}, {GAME, "g.sf2"}},
         nullptr, nullptr, "*", "*", 1, 1, 1, {GAME, "g.sf2"}},
        {"without a data folder the game folder", {{DATA, "a.sf2"}, {GAME, "g.sf2"}}, nullptr, nullptr, "*", "*", 0,
         1, 1, {GAME, "g.sf2"}},
        {"without a game folder the application's", {{GAME, "g.sf2"}, {APP, "app.sf2"}}, nullptr, nullptr, "*", "*",
         1, 0, 1, {APP, "app.sf2"}},
        {"then XDG_DATA_HOME", {{XDG, "x.sf2"}, {HOME, "h.sf2"}}, nullptr, nullptr, "*", "*", 1, 1, 0,
         {XDG, "x.sf2"}},
        {"with XDG_DATA_HOME set HOME is not searched", {{HOME, "h.sf2"}, {SYS1, "s.sf2"}}, nullptr, nullptr, "*",
         "*", 1, 1, 1, {SYS1, "s.sf2"}},
        {"an empty XDG_DATA_HOME counts as unset", {{HOME, "h.sf2"}, {SYS1, "s.sf2"}}, nullptr, nullptr, "", "*", 1,
         1, 1, {HOME, "h.sf2"}},
        {"neither: the system folders", {{SYS2, "t.sf2"}}, nullptr, nullptr, nullptr, nullptr, 1, 1, 1,
         {SYS2, "t.sf2"}},
        {"the first system folder first", {{SYS1, "s.sf2"}, {SYS2, "t.sf2"}}, nullptr, nullptr, nullptr, nullptr, 1,
         1, 1, {SYS1, "s.sf2"}},
        {"nowhere", {{GAME, "readme.txt"}}, nullptr, nullptr, "*", "*", 1, 1, 1, {NOWHERE, nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Roots r = {test_tmpdir("sfsearch")};
        for (const File &f : c.files) {
            mkdirs(r.folder(f.place));
            // Four bytes are no loadable SoundFont, so a case can only succeed through the file's
            // name and place.
            write_text(r.folder(f.place) + "/" + f.name, "sfbk");
        }
        // The game folder exists even in cases that put no file there, so an empty folder has to
        // be passed over like one without a match.
        mkdirs(r.folder(GAME));
        // The hooks name the parent folder with a trailing slash, while the expected paths read
        // "/data/soundfonts/a.sf2". The search therefore has to add the "soundfonts" part and must
        // not double the slash.
        hook_data = c.data ? r.root + "/data/" : "";
        hook_app = c.app ? r.root + "/app/" : "";
        std::string sys1 = r.folder(SYS1), sys2 = r.folder(SYS2);
        music_folders = {data_hook, app_hook, {sys1.c_str(), sys2.c_str()}};
        opt_soundfont = c.option;
        // "*" becomes the case's folder, other text stays as it is, and null becomes "". That last
        // step loses the difference between unset and empty, which is why the set_env calls below
        // look at the case's own pointer again.
        auto env = [&](const char *v, const std::string &folder) { return v && !strcmp(v, "*") ? folder : v ? v : ""; };
        std::string xdg = env(c.xdg, r.root + "/xdg"), home = env(c.home, r.root + "/home");
        set_env("KLB_SOUNDFONT", c.klb);
        set_env("XDG_DATA_HOME", c.xdg ? xdg.c_str() : nullptr);
        set_env("HOME", c.home ? home.c_str() : nullptr);
        std::string game = r.folder(GAME);
        // The buffer starts with known text, so a failure message shows whether a search that
        // should find nothing wrote to it.
        char out[1024] = "unchanged";
        bool found = music_soundfont(c.game ? game.c_str() : nullptr, out, sizeof out);
        // NOWHERE has two meanings: with a name it expects that literal path, without one it
        // expects the search to fail.
        if (c.want.place == NOWHERE && !c.want.name) {
            EXPECT_FALSE(found) << out;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(std::string(out), c.want.place == NOWHERE ? c.want.name : r.folder(c.want.place) + "/" + c.want.name);
    }
    opt_soundfont = "/a/rather/long/name.sf2";
    // Eight bytes leave room for seven characters and the terminator: "/a/rather/long/name.sf2"
    // becomes "/a/rath", and the call still reports success.
    char small[8];
    EXPECT_TRUE(music_soundfont(nullptr, small, sizeof small));
    EXPECT_STREQ(small, "/a/rath") << "cut to the buffer";
    // The option is a global of this process, and left set it would win over the search in
    // whatever runs next.
    opt_soundfont = nullptr;
}

// --- choosing the back end, each case in a child of its own ---

enum Font { NO_FONT, GOOD, MISSING, GARBAGE, HUGE, LONGEST, TOO_LONG };

// A folder whose path with "/a.sf2" is exactly MUSIC_PATH_MAX bytes.
static std::string longest_folder(const std::string &root) {
    std::string d = root;
    // The bytes still to fill, slashes included, are split into the fewest parts of at most 201
    // bytes. A part is a slash and a name, so no name exceeds 200 characters, which stays below
    // the usual limit of 255 for one path component.
    size_t need = MUSIC_PATH_MAX - strlen("/a.sf2") - root.size(), parts = (need + 200) / 201;
    // The remainder goes one byte at a time to the first parts, so the lengths add up exactly.
    // With 1003 bytes to fill there are 5 parts: three of 201 bytes and two of 200, that is names
    // of 200 and 199 characters.
    for (size_t i = 0; i < parts; i++) d += "/" + std::string(need / parts + (i < need % parts) - 1, 'd');
    mkdirs(d);
    return d;
}

// Pieces at 8000 Hz counting up from 100 (menu) and down from -100 (game).
static void write_pieces(const std::string &data) {
    mkdirs(data + "/dsmusic");
    for (int piece = 0; piece < 2; piece++) {
        // The header pieces contain zero bytes, so their lengths are given explicitly; a string
        // built from the bare literal would end at the first zero.
        std::string b = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                         std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data";
        // 40000 samples of two bytes are 80000 bytes, or 13880h, written lowest byte first as 80
        // 38 01 00. The top byte is fixed at 0, which holds for data below 16 MiB.
        uint32_t n = 40000 * 2;
        b += std::string{(char)(n & 0xFF), (char)(n >> 8 & 0xFF), (char)(n >> 16), 0};
        for (int k = 0; k < 40000; k++) {
            // The sign tells which piece a sample came from and the size tells its position. The
            // menu piece runs from 100 to 30099 and starts over after 30000 samples, so both
            // pieces stay within 16 bits.
            int16_t v = (int16_t)(piece == 0 ? 100 + k % 30000 : -100 - k % 30000);
            b += std::string((const char *)&v, 2);
        }
        write_text(data + "/dsmusic/" + (piece == 0 ? "MENU.WAV" : "GAME.WAV"), b);
    }
}

// What the parent hands to the forked child. An empty font means that no --soundfont is given, so
// the child searches the folders instead.
struct Choice {
    std::string root, font;
    int music;
    bool ds, audio, system_font;
};

// Isolates the search: nothing in the environment, no application folder,
// one system folder of the case's own.
static void isolated(const Choice &c) {
    // The globals set below keep pointers into these strings after the function has returned, so
    // they are static and not locals.
    static std::string sys, data, xdg, home;
    sys = c.root + "/sys1";
    data = c.root + "/data";
    xdg = c.root + "/xdg";
    home = c.root + "/home";
    unsetenv("KLB_SOUNDFONT");
    // Both variables point below the case's root instead of being unset, so SoundFonts installed
    // for the user who runs the tests cannot be found.
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    hook_app = "";
    music_folders = {user_dir, app_hook, {sys.c_str(), nullptr}};
    opt_user_dir = data.c_str();
    game_dir = nullptr;
}

// Runs in a forked child, because the choice of back end and its messages are state of the whole
// process. The parent sees only what is printed here and the exit status.
static void choice_child(void *arg) {
    Choice *c = (Choice *)arg;
    isolated(*c);
    opt_soundfont = c->font.empty() ? nullptr : c->font.c_str();
    opt_music = c->music;
    log_level = LOG_INFO;
    // Without this step the audio subsystem stays uninitialized, which is the condition the "no
    // audio" case needs for its warning.
    if (c->audio) {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        audio_init();
    }
    // Asked twice on purpose: the second answer must equal the first, and the parent checks that
    // the messages were not repeated.
    bool first = music_available();
    bool again = music_available();
    printf("available=%d again=%d music=%d\n", first, again, opt_music);
    // _exit does not flush stdio buffers, so without this the line could be lost when the output
    // is not a terminal.
    fflush(stdout);
    _exit(0);
}

// For each case the parent lays out the files, forks choice_child and reads its log. The log must
// hold the result line, the expected messages once each and in order, and none of the absent ones.
// The setting printed after the choice shows whether a fallback changed it: MUSIC_FM without a
// SoundFont but with the pieces present becomes MUSIC_DS, while a plain failure leaves it alone.
TEST(MusicChoice, TheBackEndAndItsMessages) {
    const char *no_font_warning =
        "[warn] no SoundFont found, music is off; choose one in the launcher's Settings, use --soundfont FILE.sf2 or "
        "put one into ~/.local/share/soundfonts";
    struct Case {
        const char *name;
        int music;
        Font font;
        bool system_font, ds, audio;
        bool available;
        int music_after;
        std::vector<std::string> lines;  // each once, in this order; %s is the font's path
        std::vector<std::string> absent;
    } cases[] = {
        {"a SoundFont that loads", MUSIC_AUTO, GOOD, false, true, true, true, MUSIC_AUTO,
         {"[info] music: SoundFont %s"}, {"Die Hollmer DS"}},
        {"the General MIDI mode searches the same", MUSIC_GM, NO_FONT, true, false, true, true, MUSIC_GM,
         {"[info] music: SoundFont "}, {}},
        {"no SoundFont and no handheld music", MUSIC_AUTO, NO_FONT, false, false, true, false, MUSIC_AUTO,
         {no_font_warning}, {"[info] music:"}},
        {"no SoundFont, the handheld music instead", MUSIC_FM, NO_FONT, false, true, true, true, MUSIC_DS,
         {"[info] no SoundFont found, playing the music of Die Hollmer DS instead", "[info] music: Die Hollmer DS"},
         {"[warn]"}},
        {"--soundfont naming a missing file stops the search", MUSIC_AUTO, MISSING, true, false, true, false,
         MUSIC_AUTO, {"[warn] cannot load SoundFont %s, music is off"}, {"[info] music:"}},
        {"a SoundFont that cannot load, the handheld music instead", MUSIC_AUTO, MISSING, true, true, true, true,
         MUSIC_DS,
         {"[info] cannot load the SoundFont, playing the music of Die Hollmer DS instead",
          "[info] music: Die Hollmer DS"},
         {"[warn]"}},
        {"not a SoundFont", MUSIC_AUTO, GARBAGE, false, false, true, false, MUSIC_AUTO,
         {"[warn] cannot load SoundFont %s, music is off"}, {}},
        {"a file of 2 GiB", MUSIC_AUTO, HUGE, false, false, true, false, MUSIC_AUTO,
         {"[warn] cannot load SoundFont %s, music is off"}, {}},
        {"a path of 1023 bytes", MUSIC_AUTO, LONGEST, false, false, true, true, MUSIC_AUTO,
         {"[info] music: SoundFont %s"}, {}},
        // Cut to 1023 bytes it would name the SoundFont of the case above;
        // it is refused though a SoundFont is there too.
        {"a longer path is refused, not cut", MUSIC_AUTO, TOO_LONG, false, false, true, false, MUSIC_AUTO,
         {"[warn] cannot load SoundFont %s, music is off"}, {"[info] music:"}},
        {"no audio: no music and no handheld music either", MUSIC_AUTO, GOOD, false, true, false, false, MUSIC_AUTO,
         {"[warn] cannot open audio for music: Audio subsystem is not initialized"}, {"Die Hollmer DS"}},
        {"music off", MUSIC_OFF, GOOD, false, true, true, false, MUSIC_OFF, {}, {"[info]", "[warn]"}},
        {"the handheld music chosen", MUSIC_DS, GOOD, false, true, true, true, MUSIC_DS,
         {"[info] music: Die Hollmer DS"}, {"SoundFont"}},
    };
    std::string font = sf2_build({{0, 0, 440}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Choice ch = {test_tmpdir("musicchoice"), "", c.music, c.ds, c.audio, c.system_font};
        mkdirs(ch.root + "/data");
        if (c.system_font) {
            mkdirs(ch.root + "/sys1");
            write_text(ch.root + "/sys1/system.sf2", font);
        }
        if (c.ds) write_pieces(ch.root + "/data");
        switch (c.font) {
        case NO_FONT: break;
        // The path is stored in the case while it is passed on, so the child gets the name of the
        // file just written. The missing file below differs in that only its name is set.
        case GOOD: write_text(ch.font = ch.root + "/good.sf2", font); break;
        case MISSING: ch.font = ch.root + "/missing.sf2"; break;
        case GARBAGE: write_text(ch.font = ch.root + "/garbage.sf2", std::string(5000, 'x')); break;
        case HUGE: {
            ch.font = ch.root + "/huge.sf2";
            int fd = open(ch.font.c_str(), O_CREAT | O_WRONLY, 0644);
            // Extending an empty file gives it its size without writing data, so on most file
            // systems it takes hardly any space. 2147483648 bytes is one more than a signed 32-bit
            // integer can hold.
            ASSERT_EQ(ftruncate(fd, 1ll << 31), 0);
            close(fd);
            break;
        }
        case LONGEST:
        case TOO_LONG: {
            // The folder's path takes 1017 bytes. "/a.sf2" brings it to 1023, and "/a.sf2b.sf2" to
            // 1028, whose first 1023 bytes are exactly the other file's path. Both files are valid
            // SoundFonts, so only the length can be the reason for a refusal.
            std::string d = longest_folder(ch.root);
            write_text(d + "/a.sf2", font);
            ch.font = d + (c.font == LONGEST ? "/a.sf2" : "/a.sf2b.sf2");
            ASSERT_EQ(ch.font.size(), c.font == LONGEST ? 1023u : 1028u);
            write_text(ch.font, font);
            break;
        }
        }
        std::string log;
        ASSERT_EQ(run_forked(choice_child, &ch, &log), 0) << log;
        char want[64];
        // The same expected value is printed for both calls, so an answer that changes on the
        // second call fails here.
        snprintf(want, sizeof want, "available=%d again=%d music=%d", c.available, c.available, c.music_after);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        size_t at = 0;
        // The line is taken by value because the placeholder is replaced in it. The system
        // folder's case has no placeholder, as that font's path is not kept in ch.font, and so
        // matches on the message's beginning only.
        for (std::string line : c.lines) {
            size_t p = line.find("%s");
            if (p != std::string::npos) line.replace(p, 2, ch.font);
            // The search goes on from where the previous message was found, which enforces the
            // order. A missing message ends the test, since the position would be useless for the
            // next one.
            at = log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << log;
            EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once: " << line;
        }
        for (const std::string &a : c.absent) EXPECT_EQ(log.find(a), std::string::npos) << a << "\n" << log;
    }
}

// --- the handheld music's signals, in this process ---

static uint64_t now_us;
static uint64_t frozen(void) { return now_us; }

// Feeds volume messages at chosen times and expects dsmusic_volume only once three different
// channels have sent one in the same burst. In the first case 40 and 90 do nothing, the third
// channel's 60 sets 90, and the fourth channel's 20 sets 90 again. The limit applies between
// neighbouring messages: 0, 2000 and 4000 still form one burst.
TEST(MusicHandheld, VolumeBurstsAndNotes) {
    struct Msg {
        uint64_t us;  // since the case began
        std::string bytes;
        int volume;  // what dsmusic_volume is called with, -1 not at all
    };
    // Builds a controller 7 message. The value goes in unmasked so that cases can send bytes above
    // 7Fh.
    auto cc7 = [](int ch, int v) { return std::string{(char)(0xB0 | ch), 7, (char)v}; };
    struct Case {
        const char *name;
        std::vector<Msg> msgs;
    } cases[] = {
        {"a burst over three channels sets the loudest",
         {{0, cc7(0, 40), -1}, {500, cc7(1, 90), -1}, {1000, cc7(2, 60), 90}, {1500, cc7(3, 20), 90}}},
        {"a single message, or two, change nothing",
         {{0, cc7(5, 100), -1}, {10000, cc7(5, 30), -1}, {10100, cc7(6, 31), -1}}},
        {"a channel met again starts a new burst",
         {{0, cc7(0, 40), -1}, {100, cc7(1, 50), -1}, {200, cc7(0, 60), -1}, {300, cc7(2, 10), -1},
          {400, cc7(3, 20), 60}}},
        {"2000 microseconds apart is still the burst",
         {{0, cc7(0, 40), -1}, {2000, cc7(1, 50), -1}, {4000, cc7(2, 10), 50}}},
        {"2001 microseconds apart is a new one",
         {{0, cc7(0, 60), -1}, {2001, cc7(1, 50), -1}, {2101, cc7(2, 10), -1}, {2201, cc7(3, 5), 50}}},
        // A guest byte of 80h-FFh is a volume of its low seven bits.
        {"values keep their seven bits",
         {{0, cc7(0, 0xFF), -1}, {100, cc7(1, 0x90), -1}, {200, cc7(2, 0x20), 0x7F}, {300, cc7(3, 0x05), 0x7F}}},
        {"the loudest of values above 7Fh",
         {{0, cc7(0, 0x90), -1}, {100, cc7(1, 0x20), -1}, {200, cc7(2, 0x30), 0x30}}},
        {"other controllers and lengths do not count",
         {{0, cc7(0, 40), -1}, {100, std::string{(char)0xB1, 8, 50}, -1}, {200, std::string{(char)0xB2, 7}, -1},
          {300, cc7(3, 60) + "x", -1}, {400, cc7(4, 70), -1}, {500, cc7(5, 20), 70}}},
    };
    opt_music = MUSIC_DS;
    music_clock = frozen;
    // The volume is read back from a log line, so the level has to let debug messages through.
    log_level = LOG_DEBUG;
    uint64_t start = 1000000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins a second after the previous one began, while its messages span about 10
        // ms at most. A burst left over from the case before is therefore too old to be continued.
        start += 1000000;
        for (const Msg &m : c.msgs) {
            now_us = start + m.us;
            stderr_of([] { dsmusic_volume(-1); });  // so that any call shows in the log
            int taken = 0;
            std::string err = stderr_of(
                [&] { taken = music_message((const uint8_t *)m.bytes.data(), (int)m.bytes.size()); });
            int called = -1;
            size_t at = err.find("DS music: volume ");
            // 17 is the length of the text searched for, so the number right after it is read.
            // Without such a line the value stays -1, the mark for no call.
            if (at != std::string::npos) called = atoi(err.c_str() + at + 17);
            EXPECT_EQ(called, m.volume) << "at " << m.us << " us: " << err;
            // The return value follows the form of the message alone: 1 for exactly three bytes
            // with controller 7, even when no volume is set yet, and 0 for another controller or
            // length.
            EXPECT_EQ(taken, m.bytes.size() == 3 && m.bytes[1] == 7 ? 1 : 0);
        }
    }
    // Even the lowest velocity counts as a note-on. Velocity 0 is a note-off by MIDI convention,
    // and the two-byte message has no velocity at all; both return 0.
    const uint8_t on[] = {0x93, 60, 1}, off[] = {0x93, 60, 0}, on2[] = {0x93, 60};
    EXPECT_EQ(music_message(on, 3), 1) << "a note-on keeps the piece audible";
    EXPECT_EQ(music_message(off, 3), 0);
    EXPECT_EQ(music_message(on2, 2), 0);
    // Later tests need these restored, also those that fork: a child inherits the parent's
    // globals, and play_child does not set opt_music itself.
    music_clock = host_time_us;
    opt_music = MUSIC_AUTO;
    log_level = LOG_WARN;
}

// --- General MIDI into the recording ---
//
// The child holds the device's lock from before the music opens until it has
// closed, and pulls the device itself: the device thread never runs the
// music, so what the recording holds follows the steps exactly.

struct Step {
    enum { MSG, PULL, SCENE, MARK } kind;
    int value;  // milliseconds to pull, or the scene
    std::string bytes;
};
// Takes ints so that status bytes of 80h and above can be listed without casts.
static Step msg(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return {Step::MSG, 0, s};
}
static Step pull(int ms) { return {Step::PULL, ms, ""}; }

// The test's order to play_child. The music is recorded beside the path in wav, with ".music.wav"
// added, and that is the file the tests read. An empty font leaves --soundfont unset.
struct Play {
    std::string root, wav, font;
    std::vector<Step> steps;
    bool ds;
    bool through_int66;  // the messages go through an emulated MIDI driver
};

enum : uint32_t { MDI_SEG = 0x2000 };

// Stands in for the device thread by asking the mixer for the given time in blocks of up to 1024
// frames. At 44100 Hz, 500 ms are 22050 frames: 21 full blocks and one of 546. The mixed sound is
// thrown away, as the tests look at the recording. Without an open device it does nothing.
static void pull_device(int ms) {
    AudioSpec dev;
    if (!audio_device_spec(&dev)) return;
    static float buf[1024 * 2];
    for (int left = dev.rate * ms / 1000; left > 0; left -= 1024) audio_mix(buf, left < 1024 ? left : 1024);
}

// Calls the interrupt's handler directly, as a real-mode caller would reach it but without running
// guest code. The registers are returned because the handler leaves its answer in them.
static HleRegs int66(uint32_t ax, uint32_t cx = 0) {
    HleRegs r = {};
    r.eax = ax;
    r.ebx = 1;
    r.ecx = cx;
    r.real_mode = 1;
    sound_int66(&r);
    return r;
}

// Carries out a Play in a forked child. The options are set before audio starts, then the lock is
// taken, the music is started through the emulated driver or by a plain reset, and the steps run.
// Exit codes 3, 4 and 5 tell which part of the setup failed; the parent accepts only 0.
static void play_child(void *arg) {
    Play *p = (Play *)arg;
    Choice c = {p->root, p->font, MUSIC_AUTO, p->ds, true, false};
    isolated(c);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    log_level = LOG_INFO;
    opt_wav = p->wav.c_str();
    opt_soundfont = p->font.empty() ? nullptr : p->font.c_str();
    if (!audio_init()) _exit(3);
    AudioSpec spec = {SAMPLE_F32, 2, 44100};
    // This stream has no callback and plays nothing. It is opened to have something to take the
    // device's lock through before the music opens a stream of its own.
    AudioStream *probe = audio_open(&spec, nullptr, nullptr);
    if (!probe) _exit(4);
    audio_lock(probe);
    if (p->through_int66) {
        // An emulated MIDI driver: no FM driver of this build matches it.
        test_guest_memory();
        // The driver image lies at segment 2000h, which is linear address 20000h.
        uint8_t *h = guest_ptr(MDI_SEG * 16);
        memcpy(h, "AIL3MDI", 7);
        h[0x32] = 1;
        strcpy((char *)h + 0xBA, "General MIDI");
        // A real-mode vector holds the segment in its high word and the offset in its low one, so
        // this points at offset 0 of the image.
        rmvec[0x66] = MDI_SEG << 16;
        game = nullptr;
        int66(0x0300);
        HleRegs r = int66(0x0301);
        // Only the low words are compared, as a real-mode caller sees just BX and CX. Any other
        // answer means the driver was not accepted, and the messages that follow would prove
        // nothing.
        if ((r.ebx & 0xFFFF) != 0x0300 || (r.ecx & 0xFFFF) != 0xC800) _exit(5);
    } else {
        music_reset();
    }
    for (const Step &s : p->steps) {
        switch (s.kind) {
        case Step::MSG:
            if (p->through_int66) {
                // The bytes go into the shared buffer first, then the call tells the handler to
                // take them. CX is 1 for messages of two and of three bytes alike, so it is not
                // their length.
                memcpy(guest_ptr(SOUND_MDI_BUFFER), s.bytes.data(), s.bytes.size());
                int66(0x0502, 1);
            } else {
                music_message((const uint8_t *)s.bytes.data(), (int)s.bytes.size());
            }
            break;
        case Step::PULL: pull_device(s.value); break;
        case Step::SCENE: dsmusic_scene(s.value); break;
        case Step::MARK: {
            // A fresh start, and the frame of the recording it begins at.
            music_reset();
            struct stat st;
            // The position comes from the file's size: 44 bytes of header, then 4 bytes a frame
            // for two 16-bit channels. A file of 52964 bytes gives frame 13230. Without a file it
            // is -1.
            long long frames = stat((p->wav + ".music.wav").c_str(), &st) == 0 ? ((long long)st.st_size - 44) / 4 : -1;
            printf("mark %lld\n", frames);
            fflush(stdout);
            break;
        }
        }
    }
    // The music closes while the lock is still held, so the device thread cannot add a block to
    // the end of the recording.
    music_shutdown();
    audio_unlock(probe);
    fflush(stderr);
    _exit(0);
}

// Puts the child's log into the failure message and returns a bool, so that a test can stop before
// it reads a recording that may not exist.
static bool play(Play *p, std::string *log) {
    int status = run_forked(play_child, p, log);
    EXPECT_EQ(status, 0) << *log;
    return status == 0;
}

// RMS of the left channel between two times.
static double rms(const std::vector<int16_t> &s, int rate, int from_ms, int to_ms) {
    size_t a = (size_t)rate * from_ms / 1000, b = (size_t)rate * to_ms / 1000;
    if (b > s.size()) b = s.size();
    double e = 0;
    for (size_t i = a; i < b; i++) e += (double)s[i] * s[i];
    return b > a ? sqrt(e / (double)(b - a)) : 0;
}

// The program number as it is sent in the message, counted from 0.
static const int SQUARE_LEAD = 80;

// Sends a program change and a note through the interrupt, holds the note for 800 ms, releases it
// and pulls 700 ms more. Key 69 is the A of 440 Hz. The pitch is measured between 250 and 750 ms,
// clear of the attack and the release, and the silence from 500 ms after the note-off.
TEST(MusicGeneralMidi, AMelodicNoteThroughAnEmulatedDriverLandsInTheRecordingAtItsPitch) {
    if (read_text(TIMGM6MB).empty()) GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    std::string root = test_tmpdir("gmdriver");
    Play p = {root, root + "/rec.wav", TIMGM6MB,
              {msg({0xC2, SQUARE_LEAD}), msg({0x92, 69, 100}), pull(800), msg({0x82, 69, 0}), pull(700)}, false, true};
    std::string log;
    ASSERT_TRUE(play(&p, &log));
    EXPECT_NE(log.find(std::string("[info] music: SoundFont ") + TIMGM6MB), std::string::npos) << log;
    WavData w;
    std::string error;
    ASSERT_TRUE(wav_read(p.wav + ".music.wav", &w, &error)) << error << log;
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.width, 2);
    EXPECT_EQ(w.rate, MUSIC_RATE);
    std::vector<int16_t> left = wav_channel(w, 0), right = wav_channel(w, 1);
    // One second has to be there before the iterators below may reach three quarters of it.
    ASSERT_GT(left.size(), (size_t)MUSIC_RATE);
    std::vector<int16_t> steady(left.begin() + MUSIC_RATE / 4, left.begin() + MUSIC_RATE * 3 / 4);
    // The tolerance of 0.5 percent is 2.2 Hz, while the neighbouring semitones lie about 25 Hz
    // away, so a wrong key or sample rate fails.
    EXPECT_NEAR(period_hz(steady, MUSIC_RATE, 100, 2000), 440, 440 * 0.005);
    EXPECT_GT(rms(right, MUSIC_RATE, 250, 750), 500);
    EXPECT_LT(rms(left, MUSIC_RATE, 1300, 1450), 5) << "released";
}

// A SoundFont of one sine preset, 440 Hz at key 60.
static std::string sine_font(const std::string &root) {
    std::string path = root + "/sine.sf2";
    write_text(path, sf2_build({{0, 0, 440}}));
    return path;
}

// Holds a note, sends the case's messages and compares the loudness before and after. The masking
// case shows the idea: BCh and 80h keep 60 and 0 in their low seven bits, so the message is a
// note-on of velocity 0 for the held key and ends it.
TEST(MusicGeneralMidi, MessagesAsTheStatusTableSays) {
    struct Case {
        const char *name;
        std::vector<Step> after;  // 300 ms into a held note of channel 0
        bool sounding;            // 150 ms later
    } cases[] = {
        {"no message", {}, true},
        {"a note-off", {msg({0x80, 60, 64})}, false},
        {"a note-on of velocity 0", {msg({0x90, 60, 0})}, false},
        {"a two-byte note-on is a note-off", {msg({0x90, 60})}, false},
        {"data bytes are taken as 7 bits", {msg({0x90, 0xBC, 0x80})}, false},
        {"another channel's note-off", {msg({0x81, 60, 0})}, true},
        {"aftertouch and channel pressure change nothing", {msg({0xA0, 60, 0}), msg({0xD0, 0})}, true},
        {"system messages change nothing", {msg({0xFF, 0, 0}), msg({0xF0, 0x7E, 0x7F, 0x09, 0x01})}, true},
        {"a message that starts with a data byte changes nothing", {msg({0x00, 60, 0})}, true},
        {"a one-byte message changes nothing", {msg({0x80})}, true},
        {"controller 7 of 0 and 39 of 0 silence the channel", {msg({0xB0, 7, 0}), msg({0xB0, 39, 0})}, false},
        {"all notes off", {msg({0xB0, 123, 0})}, false},
    };
    // One run, each case after a reset at a mark of its own.
    std::string root = test_tmpdir("gmstatus");
    Play p = {root, root + "/rec.wav", sine_font(root), {}, false, false};
    for (const Case &c : cases) {
        p.steps.push_back({Step::MARK, 0, ""});
        p.steps.push_back(msg({0x90, 60, 100}));
        p.steps.push_back(pull(300));
        p.steps.insert(p.steps.end(), c.after.begin(), c.after.end());
        // A case takes 700 ms in all. The later window, 450 to 650 ms after the mark, leaves the
        // release 150 ms and ends before the next case begins.
        p.steps.push_back(pull(400));
    }
    std::string log;
    ASSERT_TRUE(play(&p, &log));
    std::vector<long> marks;
    for (size_t at = 0; (at = log.find("mark ", at)) != std::string::npos; at += 5)
        marks.push_back(atol(log.c_str() + at + 5));
    // Marks and cases are paired by index below, so a missing or extra mark would judge the wrong
    // stretch of sound.
    ASSERT_EQ(marks.size(), sizeof cases / sizeof cases[0]) << log;
    WavData w;
    std::string error;
    ASSERT_TRUE(wav_read(p.wav + ".music.wav", &w, &error)) << error << log;
    std::vector<int16_t> left = wav_channel(w, 0);
    for (size_t i = 0; i < marks.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        int start_ms = (int)(marks[i] * 1000 / MUSIC_RATE);
        double before = rms(left, MUSIC_RATE, start_ms + 100, start_ms + 300),
               after = rms(left, MUSIC_RATE, start_ms + 450, start_ms + 650);
        // The note must be clearly heard first, or the comparisons with a fraction of its loudness
        // would mean nothing. Sounding means more than half of it is left, silent means less than
        // 0.5 percent.
        ASSERT_GT(before, 500) << log;
        if (c.sounding)
            EXPECT_GT(after, before * 0.5);
        else
            EXPECT_LT(after, before * 0.005);
    }
}

// Six neighbouring keys at full velocity on each of 15 channels make 90 notes at once. Channel 9,
// counted from 0, is left out because General MIDI keeps it for percussion and the font has only a
// melodic preset. Keys run from 40 to 90, within the valid range.
TEST(MusicGeneralMidi, TheRecordingClipsWhatTheStreamDoesNot) {
    std::string root = test_tmpdir("gmclip");
    Play p = {root, root + "/rec.wav", sine_font(root), {}, false, false};
    // Far more than full scale: loud sines on every melodic channel.
    for (int ch = 0; ch < 16; ch++)
        for (int k = 0; ch != 9 && k < 6; k++) p.steps.push_back(msg({0x90 | ch, 40 + 3 * ch + k, 127}));
    p.steps.push_back(pull(500));
    std::string log;
    ASSERT_TRUE(play(&p, &log));
    WavData w;
    std::string error;
    ASSERT_TRUE(wav_read(p.wav + ".music.wav", &w, &error)) << error << log;
    std::vector<int16_t> left = wav_channel(w, 0);
    // Clipped samples sit at the limits; wrapped ones would scatter.
    int top = 0, bottom = 0;
    for (int16_t v : left) {
        top += v == 32767;
        bottom += v == -32768;
    }
    // Both limits are checked, since a loud sum of sines overshoots in either direction.
    EXPECT_GT(top, 100);
    EXPECT_GT(bottom, 100);
}

// --- the handheld music in place of a SoundFont ---

TEST(MusicHandheld, WithoutASoundFontTheRecordingHoldsThePieces) {
    std::string root = test_tmpdir("dsfallback");
    mkdirs(root + "/data");
    write_pieces(root + "/data");
    Play p = {root, root + "/rec.wav", "", {{Step::SCENE, 1, ""}, msg({0x90, 60, 100}), pull(500)}, true, false};
    std::string log;
    ASSERT_TRUE(play(&p, &log));
    EXPECT_NE(log.find("[info] no SoundFont found, playing the music of Die Hollmer DS instead"), std::string::npos)
        << log;
    WavData w;
    std::string error;
    ASSERT_TRUE(wav_read(p.wav + ".music.wav", &w, &error)) << error << log;
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 8000);
    std::vector<int16_t> s = wav_channel(w, 0);
    // Pulling 500 ms should yield about 4000 samples at 8000 Hz, so 3000 leaves a margin. The fade
    // takes 12000 samples: sample 250 has the value 350 and is expected at 350 * 251 / 12000,
    // about 7.3. The game piece would show negative values here.
    ASSERT_GE(s.size(), 3000u);
    // The menu piece from its first sample, fading in over 1.5 s.
    for (size_t k = 0; k < 3000; k += 250) EXPECT_NEAR(s[k], (100.0 + k) * (k + 1) / 12000, 2) << k;
}

// With neither a SoundFont nor the pieces, the emulated driver must still answer its calls:
// play_child exits with 5 if it does not. The messages are then accepted without effect, and no
// music file is created.
TEST(MusicHandheld, WithNeitherTheGameRunsOnInSilence) {
    std::string root = test_tmpdir("nomusic");
    mkdirs(root + "/data");
    Play p = {root, root + "/rec.wav", "", {msg({0x90, 60, 100}), msg({0xB0, 7, 100}), pull(200)}, false, true};
    std::string log;
    ASSERT_TRUE(play(&p, &log));
    EXPECT_NE(log.find("[warn] no SoundFont found, music is off"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(stat((p.wav + ".music.wav").c_str(), &st), 0) << "nothing to record";
}
