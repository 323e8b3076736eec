// The launcher's sub-pages and what stands over them: the settings rows and
// what they write into settings.ini, the SoundFont sheet with its import and
// download jobs, the maps page's imports, the patches page's parent rule and
// the box that asks before a game patch is turned on, the tools, and the
// whole program driven through every page, sheet and box by a launcher
// script under Xvfb, with a screenshot of each. Window tests run in forked
// children on SDL's dummy video driver; folders and web pages are opened
// through a stand-in xdg-open that records what it was given.
#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "devices/music.h"
#include "frontend/launcher.h"
#include "frontend/launcher_text.h"
#include "frontend/openurl.h"
#include "frontend/patch_defs.h"
#include "frontend/soundfont.h"
#include "frontend/ui.h"
#include "frontend/update.h"
#include "recomp/sha256.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "tests/cartridge.h"
#include "tests/launcher_window.h"
#include "tests/pngread.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"

// Where Debian's package puts this SoundFont. The tests that need real SoundFont data skip
// themselves when it cannot be read.
static const char timgm[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A folder for PATH with a stand-in xdg-open that appends each argument it
// gets as a line to BIN/opened, and the real curl for the downloads.
static std::string standin_bin(void) {
    std::string bin = test_tmpdir("lbin");
    // The output path is fixed inside the script, so the test can read the record after the
    // launcher has ended. One line for each argument also shows the order of the calls and whether
    // a URL was split at a blank.
    write_text(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + bin + "/opened'\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    // A failed link is only printed; the tests that fetch something then fail on their own
    // expectations.
    if (symlink("/usr/bin/curl", (bin + "/curl").c_str()) != 0) perror("curl");
    return bin;
}

// The rectangle is x, y, width, height, and the click goes to its middle. The pass afterwards lets
// the launcher act on it.
static void click_at(const float r[4]) {
    ui_click(r[0] + r[2] / 2, r[1] + r[3] / 2);
    pass();
}

// Grid button n of the page drawn last.
static void click_grid(int n) {
    float r[4];
    // The grid's geometry depends on the page, so the page has to have been drawn before this is
    // asked. The extra pass at the end draws whatever the click led to.
    sub_grid_rect(n, r);
    click_at(r);
    pass();
}

// A main-page button (normal layout) and the page it leads to drawn.
static void main_button(int i) {
    // Setting the page directly makes this work from any page, without going through a Back
    // button.
    launcher.page = PAGE_MAIN;
    pass();
    // Button i has its top edge at 175 + 37.5 * i and is 26.25 high, so adding 13 hits its middle:
    // Settings, number 2, is clicked at y = 263. These numbers do not hold for the compact layout.
    ui_click(200, 175 + 37.5f * (float)i + 13);
    pass();
    pass();
}
// Positions in the main page's column, counted from 0 at the top. They must follow the order in
// which the page places its buttons.
enum { MAIN_MAPS = 1, MAIN_SETTINGS = 2, MAIN_TOOLS = 3, MAIN_PATCHES = 4 };

// The path into the launcher's own entry, as a user types it, then Return.
static void enter(const std::string &path) {
    type(path);
    ui_press(SDLK_RETURN);
    pass();
}

// A plain function of this signature, for pass_until to poll.
static bool idle(void) { return launcher_idle(); }

// A closed box gives "-", so a report can show that no box came up as well as what one said.
static std::string box_text(void) {
    return modal.open ? std::string(modal.text) + " | " + modal.detail : std::string("-");
}

class LauncherPages : public testing::Test {
protected:
    // Runs once for all the tests of this suite, in the parent, so the forked children inherit
    // what it sets up.
    static void SetUpTestSuite() { demo_config(); }
};

// ---- settings ----

// Each row: its label over the stored value, the value a click writes into
// settings.ini, and the label a new process reads back from that file. The
// cases of a row run in order in one launcher, the first over a value never
// stored.
TEST_F(LauncherPages, SettingsRowsCycleThroughSettingsIni) {
    // Far outside the values the cases store, which include -3 and 9 as values not in a row's
    // list.
    enum { NEVER = -1000 };
    // The click on Music goes from 2 to 3, or to 4 when the handheld music is there, and from 4 to
    // 3. A stored 4 without that music keeps its label but moves to 1. Values outside the list are
    // shown as the default and step on from there: 9 reads as automatic and becomes 1, and a log
    // level of -3 reads as normal and becomes 1.
    struct Case {
        int row;
        int stored;     // set before the click; NEVER: not stored
        bool ds_music;  // the handheld edition's music is imported
        const char *before, *written, *after;
    } cases[] = {
        {0, NEVER, false, "Fullscreen: off", "fullscreen=1", "Fullscreen: on"},
        {0, 5, false, "Fullscreen: on", "fullscreen=0", "Fullscreen: off"},
        {1, NEVER, false, "Scaling: sharp pixels", "smooth=1", "Scaling: smooth"},
        {1, 1, false, "Scaling: smooth", "smooth=0", "Scaling: sharp pixels"},
        {2, NEVER, false, "Music: automatic", "music=1", "Music: FM"},
        {2, 2, false, "Music: General MIDI", "music=3", "Music: off"},
        {2, 3, false, "Music: off", "music=0", "Music: automatic"},
        {2, 3, true, "Music: off", "music=0", "Music: automatic"},
        {2, 2, true, "Music: General MIDI", "music=4", "Music: Hollmars DS"},
        {2, 4, true, "Music: Hollmars DS", "music=3", "Music: off"},
        {2, 4, false, "Music: Hollmars DS", "music=1", "Music: FM"},
        {2, 9, true, "Music: automatic", "music=1", "Music: FM"},
        {5, NEVER, false, "Show frame rate: off", "show_fps=1", "Show frame rate: on"},
        {6, NEVER, false, "Log: normal", "log=1", "Log: detailed"},
        {6, 2, false, "Log: everything", "log=0", "Log: normal"},
        {6, -3, false, "Log: normal", "log=1", "Log: detailed"},
        {7, NEVER, false, "Updates: stable", "update_channel=2", "Updates: nightly"},
        {7, 2, false, "Updates: nightly", "update_channel=0", "Updates: off"},
        {7, 0, false, "Updates: off", "update_channel=1", "Updates: stable"},
        {7, 7, false, "Updates: stable", "update_channel=2", "Updates: nightly"},
    };
    const int n = (int)(sizeof cases / sizeof cases[0]);
    struct Arg {
        const Case *cases;
        int first, count;
        std::string dir;
    };
    // Cases of the same row must stand next to each other in the table, because each run of equal
    // rows shares one child and one data folder. The first round takes first = 0 and count = 2 for
    // the fullscreen cases, the next starts at case 2. A row listed again further down would get a
    // fresh folder.
    for (int first = 0; first < n;) {
        int count = 1;
        while (first + count < n && cases[first + count].row == cases[first].row) count++;
        Arg arg = {cases, first, count, test_tmpdir("lsettings")};
        // A key of someone else's stays in the file.
        write_text(arg.dir + "/settings.ini", "camera_keys=0\n");
        std::string out;
        ASSERT_EQ(run_forked(
                      [](void *p) {
                          Arg *a = (Arg *)p;
                          start_launcher(a->dir);
                          main_button(MAIN_SETTINGS);
                          for (int i = a->first; i < a->first + a->count; i++) {
                              const Case &c = a->cases[i];
                              // The key is what stands before the equals sign: "update_channel=2"
                              // gives "update_channel".
                              std::string key = std::string(c.written).substr(0, strcspn(c.written, "="));
                              // Leaving the key unset makes the row show its built-in default.
                              // That works only for the first case of a row, since a click stores
                              // a value.
                              if (c.stored != NEVER) settings_set(key.c_str(), c.stored);
                              mkdir((a->dir + "/dsmusic").c_str(), 0755);
                              // Two empty files are enough to count as imported music. They are
                              // created or removed before each case, so the row has to notice the
                              // change while the launcher is running.
                              for (const char *f : {"/dsmusic/MENU.WAV", "/dsmusic/GAME.WAV"})
                                  if (c.ds_music)
                                      write_text(a->dir + f, "");
                                  else
                                      unlink((a->dir + f).c_str());
                              pass();
                              char label[256];
                              // The label is read before the click, and the click's effect is
                              // judged from the settings file instead.
                              settings_label(c.row, label, sizeof label);
                              report("page %d before %s", launcher.page, label);
                              click_grid(c.row);
                              // The next case overwrites settings.ini, so each state is copied
                              // under the case's number for the parent to check.
                              write_text(a->dir + "/after-" + std::to_string(i) + ".ini", read_text(a->dir + "/settings.ini"));
                          }
                          launcher_finish();
                      },
                      &arg, &out),
                  0)
            << out;
        std::vector<std::string> r = reports(out);
        ASSERT_EQ(r.size(), (size_t)count) << out;
        for (int i = first; i < first + count; i++) {
            const Case &c = cases[i];
            // Page 6 is the settings page, so this also proves that the click on the main page
            // arrived there and that no earlier click left it.
            EXPECT_EQ(r[i - first], std::string("page 6 before ") + c.before) << "case " << i;
            std::string ini = read_text(arg.dir + "/after-" + std::to_string(i) + ".ini");
            // The newline is part of the search, so "music=1" would not be satisfied by a longer
            // number.
            EXPECT_NE(ini.find(std::string(c.written) + "\n"), std::string::npos) << "case " << i << ": " << ini;
            EXPECT_NE(ini.find("camera_keys=0\n"), std::string::npos) << ini;
            // A new process over that file.
            struct Back {
                int row;
                std::string dir;
            } back = {c.row, test_tmpdir("lsettings-back")};
            // Only the settings file goes into this folder, no music files. A stored 4 must
            // therefore still be named as the handheld music, which shows that the label follows
            // the stored value.
            write_text(back.dir + "/settings.ini", ini);
            // A second process is needed because the settings in the first one's memory could hide
            // a value that was never written properly.
            ASSERT_EQ(run_forked(
                          [](void *p) {
                              Back *b = (Back *)p;
                              use_data_folder(b->dir);
                              settings_load();
                              char label[256];
                              settings_label(b->row, label, sizeof label);
                              report("%s", label);
                          },
                          &back, &out),
                      0)
                << out;
            std::vector<std::string> got = reports(out);
            ASSERT_EQ(got.size(), 1u) << out;
            EXPECT_EQ(got[0], c.after) << "case " << i;
        }
        // Moves on to the first case of the next row.
        first += count;
    }
}

// Every sequence complete: a lead byte and as many continuation bytes as it says.
static bool whole_utf8(const char *text) {
    for (const unsigned char *p = (const unsigned char *)text; *p;) {
        // The number of continuation bytes the lead byte announces: 0xC3, the start of "ä", gives
        // 1 and 0xE2, the start of "€", gives 2. A continuation byte in the lead's place matches
        // none of the patterns, gives -1 and fails the text.
        int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0) return false;
        p++;
        // A text cut off inside a character fails here on its terminating zero, which is not a
        // continuation byte, so the loop does not run past the end.
        for (int i = 0; i < n; i++, p++)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

// The SoundFont's name is cut back by whole characters, ending in "…", to
// the longest label that fits the button.
TEST_F(LauncherPages, SoundFontLabelFitsItsButton) {
    std::string dir = test_tmpdir("lsflabel");
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      start_launcher(*(std::string *)p);
                      // Both names are 200 bytes long, but the umlauts make only 100 characters,
                      // so cutting by bytes and cutting by characters give different results.
                      std::string long_ascii(200, 'a'), long_umlauts;
                      for (int i = 0; i < 100; i++) long_umlauts += "ä";
                      struct Case {
                          std::string name;
                          float width;
                      } cases[] = {{"", 320}, {"TimGM6mb", 320}, {long_ascii, 320}, {long_umlauts, 320},
                                   {long_umlauts, 307.5f}, {"ab", 10}};
                      for (const Case &c : cases) {
                          char label[512];
                          soundfont_button_label(c.name.c_str(), c.width, label, sizeof label);
                          std::string l = label;
                          // The ellipsis takes three bytes in UTF-8, and "SoundFont: " takes
                          // eleven. The part of the name that was kept therefore starts at byte 11
                          // and is 14 bytes shorter than the label.
                          bool cut = l.size() >= 3 && l.compare(l.size() - 3, 3, "…") == 0;
                          // The label with one more character of the name would not fit.
                          std::string prefix = cut ? l.substr(11, l.size() - 14) : "";
                          // A label that was not cut shows the whole name and counts as the
                          // longest.
                          bool longest = true;
                          if (cut) {
                              // Finds the end of the next whole character. With "ää" kept, 4
                              // bytes, next starts at 5, which is still inside the third "ä", and
                              // moves on to 6.
                              size_t next = prefix.size() + 1;
                              while (next < c.name.size() && ((unsigned char)c.name[next] & 0xC0) == 0x80) next++;
                              std::string more = "SoundFont: " + c.name.substr(0, next) + "…";
                              // The text may use the button's width less 24, so the longer label
                              // has to exceed that for the cut to be as late as possible.
                              longest = ui_text_width(UI_FONT_BUTTON, more.c_str()) > c.width - 24;
                          }
                          bool fits = ui_text_width(UI_FONT_BUTTON, label) <= c.width - 24;
                          // The kept part must be the start of the name, and the byte after it
                          // must not continue a character.
                          bool whole = c.name.compare(0, prefix.size(), prefix) == 0 &&
                                       (prefix.size() == c.name.size() || ((unsigned char)c.name[prefix.size()] & 0xC0) != 0x80);
                          // An uncut label is reported in full. For a cut one only the word "cut"
                          // is sent, because its length depends on the font; the last field is the
                          // number of bytes kept.
                          report("%s|%d|%d|%d|%d", cut ? "cut" : label, fits, longest, whole, (int)prefix.size());
                      }
                      // Two- and three-byte characters over a sweep of widths: every
                      // label is whole UTF-8 and fits.
                      std::string mixed;
                      // Each repeat has characters of two, three and one byte, so a cut at an
                      // arbitrary byte would often land inside one.
                      for (int i = 0; i < 40; i++) mixed += "ä€a";
                      int broken = 0, wide = 0;
                      // Steps of 1 move the cut through the text, which brings it to different
                      // places within the repeated group. Only the totals are reported, to keep
                      // the output to one line.
                      for (float w = 160; w <= 340; w += 1) {
                          char label[512];
                          soundfont_button_label(mixed.c_str(), w, label, sizeof label);
                          broken += !whole_utf8(label);
                          wide += ui_text_width(UI_FONT_BUTTON, label) > w - 24;
                      }
                      report("sweep broken %d wide %d", broken, wide);
                      settings_set("launcher_language", 1);
                      // Storing the language is not enough: the launcher picks its texts when this
                      // is called.
                      launcher_choose_language();
                      char label[512];
                      soundfont_button_label("", 320, label, sizeof label);
                      report("%s", label);
                      launcher_finish();
                  },
                  &dir, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    // Six names, the sweep and the German label.
    ASSERT_EQ(r.size(), 8u) << out;
    EXPECT_EQ(r[0], "SoundFont: none|1|1|1|0");
    EXPECT_EQ(r[1], "SoundFont: TimGM6mb|1|1|1|0");
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(r[i].substr(0, 10), "cut|1|1|1|") << r[i];
        // The flags "cut|1|1|1|" take exactly ten characters, so the number of bytes kept starts
        // at offset 10.
        EXPECT_GT(atoi(r[i].c_str() + 10), 10) << r[i];
    }
    // Two-byte characters: an even number of bytes is left.
    EXPECT_EQ(atoi(r[3].c_str() + 10) % 2, 0) << r[3];
    // The same name on a button 12.5 narrower must keep less of it.
    EXPECT_LT(atoi(r[4].c_str() + 10), atoi(r[3].c_str() + 10));
    // Nothing fits: cut down to one byte, and no further.
    EXPECT_EQ(r[5], "cut|0|1|1|1");
    EXPECT_EQ(r[6], "sweep broken 0 wide 0");
    EXPECT_EQ(r[7], "SoundFont: keine");
}

// The SoundFont row opens the sheet; its "Choose a file…" imports Debian's
// TimGM6mb through the job, "Download" fetches the project's one, "Read the
// license" opens the licence page and leaves the sheet open, and a box over
// the open sheet is alone in taking input until it closes.
TEST_F(LauncherPages, SoundFontSheetImportsAndDownloads) {
    // The imports need a complete SoundFont, and its bytes also serve as the download below.
    if (access(timgm, R_OK) != 0) GTEST_SKIP() << "no " << timgm;
    struct Arg {
        std::string dir, bin, site;
    } arg = {test_tmpdir("lsfsheet"), standin_bin(), test_tmpdir("lsfsite")};
    std::string sf = read_text(timgm);
    // The site is a local folder. Its SoundFont has the name of the project's download but the
    // bytes of the installed one, so the test needs no network.
    write_text(arg.site + "/GeneralUser-GS.sf2", sf);
    write_text(arg.site + "/GeneralUser-GS-LICENSE.txt", "licence\n");
    // Has the extension and the RIFF tag of a SoundFont but another form type, so a check of the
    // name or the first four bytes alone would accept it. The explicit length is needed because
    // the text contains zero bytes.
    write_text(arg.dir + "/notes.sf2", std::string("RIFF\x04\0\0\0TEXT", 12));
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      Arg *a = (Arg *)p;
                      // Only the data folder's SoundFonts count.
                      music_folders.system[0] = music_folders.system[1] = nullptr;
                      setenv("HOME", a->dir.c_str(), 1);
                      unsetenv("KLB_SOUNDFONT");
                      setenv("KLB_SOUNDFONT_URL", ("file://" + a->site).c_str(), 1);
                      std::string sf = read_text(timgm);
                      char digest[65];
                      // The download is checked against a digest. The one of the bytes served here
                      // is set as the expected one, or the check would turn them down.
                      sha256_hex(sf.data(), sf.size(), digest);
                      soundfont_expect_digest(digest);
                      // The data folder lies one level below, so notes.sf2 is outside it and is
                      // not found as an installed SoundFont.
                      start_launcher(a->dir + "/data", nullptr, a->bin);
                      LauncherState *s = &launcher;
                      main_button(MAIN_SETTINGS);
                      char label[256];
                      settings_label(3, label, sizeof label);
                      report("settings %d %s", s->page, label);
                      click_grid(3);
                      report("sheet %d", s->soundfont_open);
                      ui_press(SDLK_ESCAPE);  // closes the sheet, not the page
                      pass();
                      report("esc %d page %d", s->soundfont_open, s->page);

                      // Choose a file…: the second button of the first row.
                      click_grid(3);
                      // Each key gets a pass of its own, so that the focus has moved before the
                      // next key comes. The first Tab puts the focus on the first button.
                      ui_press(SDLK_TAB), pass();
                      ui_press(SDLK_TAB), pass();
                      ui_press(SDLK_RETURN), pass();
                      int kind = -1;
                      bool entry = dialog_needs_entry(&kind);
                      // The sheet must already be closed when the path is asked for. The kind
                      // tells which question the entry belongs to.
                      report("chosen %d entry %d kind %d", s->soundfont_open, entry, kind);
                      enter(timgm);
                      pass_until(idle, 20);
                      settings_label(3, label, sizeof label);
                      // The "-" from box_text at the end of this report shows that the import
                      // raised no box.
                      report("imported %s | %s | %s", s->status, label, box_text().c_str());

                      // Not a SoundFont: the box; the one in use stays.
                      click_grid(3);
                      ui_press(SDLK_TAB), pass();
                      ui_press(SDLK_TAB), pass();
                      ui_press(SDLK_RETURN), pass();
                      enter(a->dir + "/notes.sf2");
                      pass_until(idle, 20);
                      report("refused %s", modal.open ? modal.text : "-");
                      ui_press(SDLK_RETURN), pass();

                      // A box over the sheet: the sheet's Cancel under it takes no click.
                      click_grid(3);
                      // The box is raised directly, as an error might come up while the sheet is
                      // open.
                      box_error(tr(126), "a detail");
                      pass();
                      // One Escape closes one layer: the first takes the box and leaves the sheet,
                      // which gives "0 1", and the second takes the sheet.
                      ui_press(SDLK_ESCAPE), pass();
                      report("box over sheet %d %d", modal.open, s->soundfont_open);
                      ui_press(SDLK_ESCAPE), pass();
                      report("after %d", s->soundfont_open);

                      // Read the license, then Download.
                      click_grid(3);
                      // Three Tabs reach the third button. Since opening the licence leaves the
                      // sheet as it is, the focus stays there for the next keys.
                      for (int k : {SDLK_TAB, SDLK_TAB, SDLK_TAB, SDLK_RETURN}) ui_press(k), pass();
                      report("licence %d", s->soundfont_open);
                      // From the third button the first Tab goes to the fourth and the second
                      // wraps round to the first.
                      ui_press(SDLK_TAB), pass();  // back round to Download
                      ui_press(SDLK_TAB), pass();
                      ui_press(SDLK_RETURN), pass();
                      // Reported before waiting, to show that the sheet closes at once and the
                      // work goes on as a job.
                      report("download %d running %d kind %d", s->soundfont_open, job_running(), work.kind);
                      pass_until(idle, 20);
                      settings_label(3, label, sizeof label);
                      report("downloaded %s | %s | %s", s->status, label, box_text().c_str());
                      launcher_finish();
                  },
                  &arg, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    // One entry for each report in the child, in the order it made them.
    ASSERT_EQ(r.size(), 11u) << out;
    EXPECT_EQ(r[0], "settings 6 SoundFont: none");
    EXPECT_EQ(r[1], "sheet 1");
    EXPECT_EQ(r[2], "esc 0 page 6");
    EXPECT_EQ(r[3], "chosen 0 entry 1 kind 4");
    EXPECT_EQ(r[4], "imported Added the SoundFont TimGM6mb. It plays when Music is set to General MIDI. | SoundFont: "
                    "TimGM6mb | -");
    EXPECT_EQ(r[5], "refused That is not a SoundFont (.sf2).");
    EXPECT_EQ(r[6], "box over sheet 0 1");
    EXPECT_EQ(r[7], "after 0");
    EXPECT_EQ(r[8], "licence 1");
    EXPECT_EQ(r[9], "download 0 running 1 kind 5");
    EXPECT_EQ(r[10], "downloaded Added the SoundFont GeneralUser-GS. It plays when Music is set to General MIDI. | "
                     "SoundFont: GeneralUser-GS | -");
    // Comparing the whole record shows that the licence was the one page opened and that the
    // download did not go through the browser.
    EXPECT_EQ(read_text(arg.bin + "/opened"),
              "https://github.com/kilnbrook/kilnbrook2/releases/tag/soundfont-generaluser-gs-2.0.3\n");
    // One SoundFont is kept, with its licence text.
    std::string fonts = arg.dir + "/data/soundfonts/";
    // The size is that of the bytes served, and the SoundFont imported earlier must have been
    // removed when the new one was put in place.
    EXPECT_EQ(read_text(fonts + "GeneralUser-GS.sf2").size(), sf.size());
    EXPECT_EQ(read_text(fonts + "GeneralUser-GS-LICENSE.txt"), "licence\n");
    EXPECT_NE(access((fonts + "TimGM6mb.sf2").c_str(), F_OK), 0);
}

// While the download runs the settings page counts its megabytes from the
// size of the part downloaded so far.
TEST_F(LauncherPages, DownloadProgressInTheStatusLine) {
    std::string dir = test_tmpdir("lsfprog");
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      std::string d = *(std::string *)p;
                      start_launcher(d);
                      // The page is set directly, since only its drawing matters here.
                      launcher.page = PAGE_SETTINGS;
                      mkdir((d + "/soundfonts").c_str(), 0755);
                      // Half the full size has to be shown as 15 of 31, in whole megabytes. The
                      // content does not matter, only the file's length.
                      write_text(d + "/soundfonts/new.part", std::string(SOUNDFONT_DOWNLOAD_SIZE / 2, 'x'));
                      // No job is started. The two fields alone make the page believe that a
                      // download is under way, so the result does not depend on timing.
                      work.running = true;  // as while the job runs
                      work.kind = JOB_SOUNDFONT_DOWNLOAD;
                      launcher_draw();
                      report("%s", launcher.status);
                      work.kind = JOB_SOUNDFONT_IMPORT;
                      // Cleared first, or the download's line would still stand there and hide
                      // whether an import writes one.
                      launcher.status[0] = 0;
                      launcher_draw();
                      report("[%s]", launcher.status);
                      // Taken back before finishing, because there is no real job behind the flag.
                      work.running = false;
                      launcher_finish();
                  },
                  &dir, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    ASSERT_EQ(r.size(), 2u) << out;
    EXPECT_EQ(r[0], "Downloading GeneralUser GS: 15 of 31 MB");
    EXPECT_EQ(r[1], "[]");
}

// ---- maps ----

// The cartridge and a map file go in through the job, from the maps page:
// counted, said, and no translation follows; a bad file gives its box; the
// page's buttons wait while a job runs; "Open the "Own" folder" opens WORLDS.
TEST_F(LauncherPages, MapsPageImportsThroughTheJob) {
    struct Arg {
        std::string dir, bin;
    } arg = {test_tmpdir("lmaps"), standin_bin()};
    // The maps must lie in data/worlds inside the cartridge's file tree. They differ in name, size
    // and fill, so both have to be counted.
    Cartridge cart = cart_build(cart_dir("", {cart_dir("data", {cart_dir("worlds", {
        cart_file("Insel.swd", make_map("Insel", 2, 2, 2, 'a')),
        cart_file("Berg.swd", make_map("Berg", 3, 3, 4, 'b')),
    })})}));
    write_text(arg.dir + "/hollmars ds.nds", cart.bytes);
    write_text(arg.dir + "/Meine Insel.swd", make_map("Meine Insel", 2, 2, 2, 'm'));
    // The right extension with the wrong content, used both as a map and as a cartridge.
    write_text(arg.dir + "/notes.swd", "not a map");
    // Opening a fifo for reading blocks until someone opens it for writing, so an import of it
    // stays in progress for as long as the test wants.
    ASSERT_EQ(mkfifo((arg.dir + "/slow.swd").c_str(), 0644), 0);
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      Arg *a = (Arg *)p;
                      use_data_folder(a->dir + "/data");
                      // A copied game has to be in the data folder before the launcher starts, as
                      // the maps are added to it.
                      demo_copied();
                      start_launcher(a->dir + "/data", nullptr, a->bin);
                      LauncherState *s = &launcher;
                      main_button(MAIN_MAPS);
                      report("maps %d counts %d %d", s->page, s->own_count, s->ds_count);
                      click_grid(0);
                      // Starts at -1, so a missing path entry would show in the report.
                      int kind = -1;
                      dialog_needs_entry(&kind);
                      report("cartridge entry kind %d", kind);
                      enter(a->dir + "/hollmars ds.nds");
                      pass_until(idle, 20);
                      // Page 5 after the import means that the launcher stayed on the maps page
                      // and did not move on to a translation.
                      report("imported %s | page %d counts %d %d | %s", s->status, s->page, s->own_count, s->ds_count,
                             box_text().c_str());
                      click_grid(1);
                      dialog_needs_entry(&kind);
                      report("map entry kind %d", kind);
                      enter(a->dir + "/Meine Insel.swd");
                      pass_until(idle, 20);
                      report("map %s | counts %d %d | %s", s->status, s->own_count, s->ds_count, box_text().c_str());
                      // The name under which the map was stored is chosen by the program, so it is
                      // passed to the parent instead of being written into the expectations.
                      report("stored %s", work.name);

                      click_grid(1);
                      enter(a->dir + "/notes.swd");
                      pass_until(idle, 20);
                      report("bad map %s", modal.open ? modal.text : "-");
                      ui_press(SDLK_RETURN), pass();
                      click_grid(0);
                      enter(a->dir + "/notes.swd");
                      pass_until(idle, 20);
                      report("bad cartridge %s", modal.open ? modal.text : "-");
                      ui_press(SDLK_RETURN), pass();

                      // A job that waits on a fifo: nothing on the page acts meanwhile.
                      click_grid(1);
                      enter(a->dir + "/slow.swd");
                      pass();
                      report("running %d", job_running());
                      // Four ways to act while the job runs: the cartridge button, the folder
                      // button, Back and Escape. None may open a dialog or leave the page.
                      click_grid(0);
                      click_grid(2);
                      // The Back button of the normal layout, as x, y, width and height.
                      float back[4] = {275, 550, 250, 26.25f};
                      click_at(back);
                      ui_press(SDLK_ESCAPE), pass();
                      report("busy page %d dialog %d", s->page, dialog_is_open());
                      // The import may have read and closed its end before the write.
                      signal(SIGPIPE, SIG_IGN);
                      // Opening the writing end releases the import that waits on the other one.
                      int fd = open((a->dir + "/slow.swd").c_str(), O_WRONLY);
                      // A failed write is accepted: with or without these four bytes the import
                      // does not get a map, and the box is the same.
                      if (write(fd, "late", 4) < 0) {
                      }
                      close(fd);
                      pass_until(idle, 20);
                      report("slow %s", modal.open ? modal.text : "-");
                      ui_press(SDLK_RETURN), pass();

                      click_grid(2);  // Open the "Own" folder
                      char worlds[1400];
                      launcher_worlds_dir(worlds, sizeof worlds);
                      report("worlds %s", worlds);
                      launcher_finish();
                  },
                  &arg, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    ASSERT_EQ(r.size(), 12u) << out;
    EXPECT_EQ(r[0], "maps 5 counts 0 0");
    EXPECT_EQ(r[1], "cartridge entry kind 1");
    EXPECT_EQ(r[2], "imported Added 2 maps from Hollmars DS. | page 5 counts 0 2 | -");
    EXPECT_EQ(r[3], "map entry kind 2");
    // Cuts off "stored ", seven characters.
    std::string name = r[5].substr(7);
    EXPECT_EQ(r[4], "map Added the map as " + name + ". | counts 1 2 | -");
    EXPECT_EQ(r[6], "bad map That is not a map of The Hollmars II.");
    EXPECT_EQ(r[7], "bad cartridge That is not an image of The Hollmars DS.");
    EXPECT_EQ(r[8], "running 1");
    EXPECT_EQ(r[9], "busy page 5 dialog 0");
    EXPECT_EQ(r[10], "slow That is not a map of The Hollmars II.");
    std::string worlds = r[11].substr(7);
    // The map is stored unchanged, byte for byte, whatever name it was given.
    EXPECT_EQ(read_text(worlds + "/" + name), make_map("Meine Insel", 2, 2, 2, 'm'));
    // A single line: the click on this button while the job was running must not have opened the
    // folder too.
    EXPECT_EQ(read_text(arg.bin + "/opened"), "file://" + worlds + "\n");
}

// ---- patches ----

static void click_patch(int row) { click_at(launcher.patch_rect[row]); }

// Scrolls the list down until the row stands above the area's lower edge;
// the wheel's steps.
static int show_row(int row) {
    const LauncherLayout *L = &launcher.L;
    // The lower edge of the visible list, 8 above the window's end in the compact layout.
    float bottom = L->compact ? L->height - 8 : 538;
    int steps = 0;
    // Each turn of the wheel needs a pass, which moves the rectangles, before the row is compared
    // again. The limit of 40 ends the loop if the list cannot scroll far enough. It scrolls down
    // only, so rows have to be asked for from top to bottom.
    while (steps < 40 && launcher.patch_rect[row][1] + launcher.patch_rect[row][3] > bottom) {
        ui_wheel(400, 300, -1);
        pass();
        steps++;
    }
    return steps;
}

static void report_patch(const char *what, int row) {
    char label[160];
    launcher_patch_label(row, label, sizeof label);
    // A setting that was never stored reads as -1 here, which tells "not touched" from "turned
    // off", 0. The last number is the row the box asks about, or -1 without a box.
    report("%s: %s = %d | box %d %d", what, label, settings_get(patch_defs[row].key, -1), modal.open, modal.patch);
}

// Indices into patch_defs, used for the rectangles and labels alike. A row inserted into that
// table shifts the ones after it, and these numbers have to follow.
enum {
    ROW_CAMERA_SPEED = 1, ROW_DISPLAY_PACE = 8, ROW_MAX_FPS = 9, ROW_SPEED = 11, ROW_SEAFARING = 13,
    ROW_SHIP_FIXES = 15, ROW_FIX_SHIP_SHARE = 16, ROW_ALL_CHAPTERS = 19,
};

// Rows under a parent that is off take no click and keep their values; the
// numeric rows cycle; the game patches are turned on only through the box,
// and turned off at once.
TEST_F(LauncherPages, PatchesFollowTheParentRuleAndAskFirst) {
    std::string dir = test_tmpdir("lpatches");
    // Both parents are off while their children hold values, so a click that wrongly got through
    // would change a value. The scrolling speed of 7 is not among those the row offers.
    write_text(dir + "/settings.ini", "display_pace=0\nmax_fps=100\nship_fixes=0\nfix_ship_share=1\ncamera_speed=7\n");
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      start_launcher(*(std::string *)p);
                      main_button(MAIN_PATCHES);
                      report_patch("start", ROW_MAX_FPS);
                      // The parent is off, so the value must still be 100 afterwards.
                      click_patch(ROW_MAX_FPS);
                      report_patch("under display_pace off", ROW_MAX_FPS);
                      // With the parent on, the same click now takes effect: 100 goes to 60.
                      click_patch(ROW_DISPLAY_PACE);
                      click_patch(ROW_MAX_FPS);
                      report_patch("display_pace on", ROW_MAX_FPS);
                      // After 240 the row starts again at 0, "as the display".
                      settings_set("max_fps", 240);
                      click_patch(ROW_MAX_FPS);
                      report_patch("after 240", ROW_MAX_FPS);
                      // Reported before each click, so the three lines show 7, 2 and 3.
                      for (int i = 0; i < 3; i++) {
                          report_patch("speed", ROW_CAMERA_SPEED);
                          click_patch(ROW_CAMERA_SPEED);
                      }
                      // The lower groups are scrolled into view.
                      float top = launcher.patch_rect[ROW_SEAFARING][1];
                      show_row(ROW_SPEED);
                      // This numeric row stands among the lower groups but does not ask: the value
                      // is stored at once.
                      click_patch(ROW_SPEED);
                      report_patch("game speed", ROW_SPEED);
                      show_row(ROW_FIX_SHIP_SHARE);
                      click_patch(ROW_FIX_SHIP_SHARE);
                      report_patch("under ship_fixes off", ROW_FIX_SHIP_SHARE);
                      show_row(ROW_ALL_CHAPTERS);
                      report("scrolled %d", launcher.patch_rect[ROW_SEAFARING][1] < top);
                      // A click on a game patch stores nothing yet. The setting still reads -1
                      // while the box is open for row 13.
                      click_patch(ROW_SEAFARING);
                      report_patch("ticked", ROW_SEAFARING);
                      report("asks %s", modal.text);
                      // The row is in view and would react to a click if the box were not there.
                      click_patch(ROW_ALL_CHAPTERS);  // under the box
                      report_patch("under the box", ROW_ALL_CHAPTERS);
                      // Cancelling must leave the setting unstored, at -1, and not write a 0.
                      ui_press(SDLK_ESCAPE), pass();
                      report_patch("cancelled", ROW_SEAFARING);
                      click_patch(ROW_SEAFARING);
                      ui_press(SDLK_RETURN), pass();
                      report_patch("turned on", ROW_SEAFARING);
                      // Turning off needs no box, so this one click stores 0.
                      click_patch(ROW_SEAFARING);
                      report_patch("unticked", ROW_SEAFARING);
                      // The parent is a game patch too and has to be confirmed before its child
                      // takes clicks.
                      click_patch(ROW_SHIP_FIXES);
                      ui_press(SDLK_RETURN), pass();
                      click_patch(ROW_FIX_SHIP_SHARE);
                      report_patch("child unticked", ROW_FIX_SHIP_SHARE);
                      // The child was on in the file and has just been turned off. Turning it back
                      // on asks again, although its parent was already confirmed.
                      click_patch(ROW_FIX_SHIP_SHARE);
                      report_patch("child ticked", ROW_FIX_SHIP_SHARE);
                      ui_press(SDLK_ESCAPE), pass();
                      // This row does not ask, unlike the patches above it: one click stores 1.
                      click_patch(ROW_ALL_CHAPTERS);
                      report_patch("cheat", ROW_ALL_CHAPTERS);
                      launcher_finish();
                  },
                  &dir, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    std::vector<std::string> want = {
        "start: At most: 100 = 100 | box 0 -1",
        "under display_pace off: At most: 100 = 100 | box 0 -1",
        "display_pace on: At most: 60 = 60 | box 0 -1",
        "after 240: At most: as the display = 0 | box 0 -1",
        "speed: Key scrolling speed: normal = 7 | box 0 -1",  // not in the list: the second entry next
        "speed: Key scrolling speed: normal = 2 | box 0 -1",
        "speed: Key scrolling speed: fast = 3 | box 0 -1",
        "game speed: Speed at start: 2x = 2 | box 0 -1",
        "under ship_fixes off: No empty ship trips = 1 | box 0 -1",
        "scrolled 1",
        "ticked: Seafaring in free games = -1 | box 1 13",
        std::string("asks ") + launcher_en[62],
        "under the box: Roman campaign: all chapters open = -1 | box 1 13",
        "cancelled: Seafaring in free games = -1 | box 0 -1",
        "turned on: Seafaring in free games = 1 | box 0 -1",
        "unticked: Seafaring in free games = 0 | box 0 -1",
        "child unticked: No empty ship trips = 0 | box 0 -1",
        "child ticked: No empty ship trips = 0 | box 1 16",
        "cheat: Roman campaign: all chapters open = 1 | box 0 -1",
    };
    ASSERT_EQ(r.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(r[i], want[i]) << i;
    // The file is read after the child has ended, so these are the values that would be found at
    // the next start.
    std::string ini = read_text(dir + "/settings.ini");
    for (const char *line : {"display_pace=1\n", "seafaring=0\n", "ship_fixes=1\n", "fix_ship_share=0\n", "all_chapters=1\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
}

// ---- tools ----

// Where the box's buttons stand: the first one of its row ("Open the log",
// or "Cancel" when it asks).
static void box_first_button(void) {
    // A new box is assumed, with no focus moved yet: Tab goes to the first button and Return
    // presses it.
    ui_press(SDLK_TAB), pass();
    ui_press(SDLK_RETURN), pass();
}

TEST_F(LauncherPages, ToolsOpenCheckAndTranslate) {
    struct Arg {
        std::string dir, data, bin;
    } arg = {test_tmpdir("ltools"), "", standin_bin()};
    // A data folder whose URL needs escapes.
    arg.data = arg.dir + "/Daten ä 100%";
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      Arg *a = (Arg *)p;
                      // With an update source set in the surroundings the check would run, and the
                      // answer for a copy built from source would not come.
                      unsetenv("KLB_UPDATE_URL");
                      use_data_folder(a->data);
                      demo_copied();
                      // The log is written into the data folder, which has to be chosen first. It
                      // must exist for the buttons that open it.
                      log_open(user_dir(), 0);
                      start_launcher(a->data, nullptr, a->bin);
                      LauncherState *s = &launcher;
                      main_button(MAIN_TOOLS);
                      report("tools %d", s->page);
                      // These three clicks give the first three lines of the record, in this
                      // order.
                      click_grid(4);  // Open data folder
                      click_grid(5);  // Open the log
                      click_grid(3);  // Open saved games
                      click_grid(2);  // Check the game copy
                      report("check %s | %s", s->status, box_text().c_str());
                      // Renaming the folder makes the copy incomplete in a way that can be undone,
                      // so the translation further down still has the whole game.
                      std::string drivers = std::string(launcher_paths.game_path) + "/DRIVERS";
                      rename(drivers.c_str(), (drivers + ".away").c_str());
                      click_grid(2);
                      report("incomplete %s", box_text().c_str());
                      box_first_button();  // Open the log, from the box
                      // Opening the log does not answer the box, so it has to be closed
                      // separately.
                      report("box stays %d", modal.open);
                      ui_press(SDLK_ESCAPE), pass();
                      rename((drivers + ".away").c_str(), drivers.c_str());
                      click_grid(6);  // Check for updates
                      report("updates %s", s->status);
                      click_grid(1);  // Translate again
                      // Page 3 is the translating page. The launcher returns to the tools, page 8,
                      // when the work is done.
                      report("translating %d", s->page);
                      pass_until(idle, 30);
                      report("translated %d %s | %s", s->page, s->status, box_text().c_str());
                      click_grid(0);  // Change game folder…
                      int kind = -1;
                      bool entry = dialog_needs_entry(&kind);
                      report("folder entry %d kind %d", entry, kind);
                      // Cancelling the path entry must start nothing: the page is still the tools
                      // and no job is waiting.
                      ui_press(SDLK_ESCAPE), pass();
                      pass();
                      report("cancelled %d idle %d", s->page, launcher_idle());
                      click_grid(0);
                      enter(demo_game());
                      pass();
                      report("copying %d", s->page);
                      // The copy is not the end of the work, so an idle moment alone does not
                      // finish the wait: the translating page must have been left as well.
                      pass_until([] { return launcher_idle() && launcher.page != PAGE_TRANSLATING; }, 30);
                      report("copied %d | %s", s->page, box_text().c_str());
                      launcher_finish();
                  },
                  &arg, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    std::string game = arg.data + "/game";
    std::vector<std::string> want = {
        "tools 8",
        "check The game copy is complete: demo.json. | -",
        "incomplete The game copy is missing something. Please choose the game folder again under Tools. | " + game,
        "box stays 1",
        "updates This copy was built from source and does not update itself. Use git pull to get the new version.",
        "translating 3",
        "translated 8 H2.EXE has been translated again. | -",
        "folder entry 1 kind 0",
        "cancelled 8 idle 1",
        "copying 1",
        "copied 4 | -",
    };
    ASSERT_EQ(r.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(r[i], want[i]) << i;
    // The blank becomes %20, the two bytes of "ä" become %C3%A4 and the percent sign becomes %25.
    // The slashes stay as they are.
    std::string url = "file://" + arg.dir + "/Daten%20%C3%A4%20100%25/";
    // The log appears twice: once from its own button and once from the button in the box.
    EXPECT_EQ(read_text(arg.bin + "/opened"),
              url + "\n" + url + "kilnbrook.log\n" + url + "Demo/SAVE\n" + url + "kilnbrook.log\n");
    struct stat st;
    EXPECT_EQ(stat((arg.data + "/Demo/SAVE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---- updates ----

// "Check for updates" asks the stable channel unless nightly is chosen, and
// says every answer, even one that came before the next pass looked; the
// channel row checks the channel it turns to.
TEST_F(LauncherPages, CheckForUpdatesSaysTheAnswer) {
    struct Arg {
        std::string dir, bin, feed;
    } arg = {test_tmpdir("lupdates"), standin_bin(), test_tmpdir("lfeed")};
    // Only the stable channel's answer is put into this folder, so a check of nightly finds
    // nothing and fails.
    run_command("mkdir -p '" + arg.feed + "/releases'");
    // A release with version 0.0.1 and time 0 is not newer than the program under test, so the
    // answer is "up to date".
    write_text(arg.feed + "/releases/latest",
               "{\"body\": \"kilnbrook-build sha=0000000 time=0 version=0.0.1\", \"assets\": []}");
    std::string out;
    ASSERT_EQ(run_forked(
                  [](void *p) {
                      Arg *a = (Arg *)p;
                      setenv("KLB_UPDATE_URL", ("file://" + a->feed).c_str(), 1);
                      start_launcher(a->dir, nullptr, a->bin);
                      LauncherState *s = &launcher;
                      // The check at start-up.
                      pass_until([] { return launcher.update_seen == UPDATE_CURRENT; }, 20);
                      report("start %d", s->update_seen);
                      main_button(MAIN_TOOLS);
                      // Channel 0 means that updates are off, but the button still checks, against
                      // stable. Nightly comes last because its failure is the starting point for
                      // the settings part below.
                      for (int channel : {1, 0, 2}) {
                          settings_set("update_channel", channel);
                          // click_at is used here instead of click_grid because it makes one pass
                          // less, which leaves the answer for the pass further down.
                          float r[4];
                          sub_grid_rect(6, r);
                          click_at(r);
                          // The answer is in before the launcher's next pass.
                          while (update_state() == UPDATE_CHECKING) usleep(1000);
                          pass();
                          report("channel %d: %s", channel, s->status);
                      }
                      main_button(MAIN_SETTINGS);
                      // The channel was left at 2, so this click goes to 0. The state stays as the
                      // nightly check left it.
                      click_grid(7);  // nightly -> off: nothing to check
                      report("off %d", update_state());
                      click_grid(7);  // off -> stable
                      // A state other than failed proves that the second click started a check of
                      // its own.
                      report("stable checked %d", update_state() != UPDATE_FAILED);
                      while (update_state() == UPDATE_CHECKING) usleep(1000);
                      pass();
                      // The settings page says nothing about being up to date, so the status is
                      // empty.
                      report("stable %d [%s]", update_state(), s->status);
                      launcher_finish();
                  },
                  &arg, &out),
              0)
        << out;
    std::vector<std::string> r = reports(out);
    std::vector<std::string> want = {
        "start 2",
        "channel 1: Kilnbrook II is up to date.",
        "channel 0: Kilnbrook II is up to date.",
        "channel 2: Could not reach GitHub to check for updates. Details are in the log.",
        "off 7",
        "stable checked 1",
        "stable 2 []",
    };
    ASSERT_EQ(r.size(), want.size()) << out;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(r[i], want[i]) << i;
}

// ---- every page, sheet and box through a launcher script ----

struct Tour {
    // Also the name of the folder for the screenshots.
    const char *name;
    const char *phone;  // KLB_PHONE: the compact layout in a window of that size
    int language;       // launcher_language
    // The expected size of each screenshot, in pixels.
    int w, h;           // the window
};

// GoogleTest finds this by the argument's type and uses it to name the parameter in its messages,
// instead of printing the bytes of the struct.
static void PrintTo(const Tour &tour, std::ostream *os) { *os << tour.name; }

// Where a tour clicks, measured on the same layout and fonts in a launcher
// on the dummy driver: name -> design x, y.
typedef std::map<std::string, std::pair<float, float>> Spots;

// Name and centre on one line, separated by blanks, so a name must not contain any.
static void report_spot(const std::string &name, const float r[4]) {
    report("%s %.2f %.2f", name.c_str(), r[0] + r[2] / 2, r[1] + r[3] / 2);
}

static Spots measure(const Tour &tour) {
    struct Arg {
        const Tour *tour;
        std::string dir;
    } arg = {&tour, test_tmpdir("ltourprobe")};
    std::string out;
    EXPECT_EQ(run_forked(
                  [](void *p) {
                      Arg *a = (Arg *)p;
                      use_data_folder(a->dir);
                      demo_copied();
                      // The language is stored before the start because the width of a button can
                      // depend on its text.
                      settings_set("launcher_language", a->tour->language);
                      // A phone value of nullptr gives the normal layout, otherwise the compact
                      // one of that size.
                      start_launcher(a->dir, a->tour->phone);
                      LauncherState *s = &launcher;
                      pass();
                      const LauncherLayout *L = &s->L;
                      // The main page's column and the projects button.
                      for (int i = 1; i <= 4; i++) {
                          float r[4] = {75, 175 + 37.5f * (float)i, 250, 26.25f};
                          // The compact column takes its width from the side panel and its spacing
                          // from the button height plus 4.
                          if (L->compact) r[0] = 28, r[1] = 80 + (float)i * (L->button_h + 4), r[2] = L->side_w - 56, r[3] = L->button_h;
                          report_spot("main" + std::to_string(i), r);
                      }
                      // The button grows with its text but is at least 250 wide, and its right
                      // edge stays at 725: a need of 300 gives x = 425.
                      float need = ui_text_width(UI_FONT_BUTTON, tr(150)) + 40;
                      float pr[4] = {725 - fmaxf(250, need), 560, fmaxf(250, need), 26.25f};
                      if (L->compact) {
                          float pw = fmaxf(L->side_w - 56, need), ver_y = L->height - 46;
                          // Here the right edge keeps 24 from the window's, and the button stands
                          // above the line at ver_y.
                          pr[0] = L->width - 24 - pw, pr[1] = ver_y - (L->button_h + 10), pr[2] = pw, pr[3] = L->button_h;
                      }
                      report_spot("projects", pr);
                      float back[4] = {275, 550, 250, 26.25f};
                      if (L->compact) back[0] = 24, back[1] = 14, back[2] = 160, back[3] = L->button_h;
                      report_spot("back", back);
                      struct {
                          const char *name;
                          int page, buttons;
                      } pages[] = {{"maps", PAGE_MAPS, 3}, {"settings", PAGE_SETTINGS, 8}, {"tools", PAGE_TOOLS, 7}};
                      for (auto &pg : pages) {
                          s->page = pg.page;
                          pass();
                          // All buttons of these pages are measured, including those the tour does
                          // not click, and the count is checked later.
                          for (int n = 0; n < pg.buttons; n++) {
                              float r[4];
                              sub_grid_rect(n, r);
                              report_spot(std::string(pg.name) + std::to_string(n), r);
                          }
                      }
                      s->page = PAGE_PATCHES;
                      pass();
                      // A number of wheel steps is sent in the place of x, with 0 for y, so it
                      // passes through the same format as the spots.
                      report("wheel %d 0", show_row(ROW_SEAFARING));
                      report_spot("seafaring", s->patch_rect[ROW_SEAFARING]);
                      // Counted from where the first scrolling ended, so it is valid only after
                      // those steps have been made.
                      report("wheel-more %d 0", show_row(ROW_ALL_CHAPTERS));
                      launcher_finish();
                  },
                  &arg, &out),
              0)
        << out;
    Spots spots;
    for (const std::string &line : reports(out)) {
        char name[64];
        float x, y;
        // Lines that are not a name and two numbers are skipped, such as other output of the
        // child.
        if (sscanf(line.c_str(), "%63s %f %f", name, &x, &y) == 3) spots[name] = {x, y};
    }
    return spots;
}

class LauncherTour : public XvfbSuite<testing::TestWithParam<Tour>> {
protected:
    // This hides the base class's function of the same name, and GoogleTest calls only this one,
    // so the base has to be called explicitly for the display to start.
    static void SetUpTestSuite() {
        demo_config();
        XvfbSuite::SetUpTestSuite();
    }
};

// The script: every sub-page, the imports, the sheets, the box of each kind
// that a user meets there, and a screenshot of each.
TEST_P(LauncherTour, EveryPageSheetAndBoxByScript) {
    if (access(timgm, R_OK) != 0) GTEST_SKIP() << "no " << timgm;
    const Tour &tour = GetParam();
    Spots at = measure(tour);
    // Four main buttons, the projects button, Back, 3 + 8 + 7 grid buttons, one patch and two
    // wheel counts make 27. A spot missing here would otherwise appear later as a click that did
    // nothing.
    ASSERT_EQ(at.size(), 27u);
    std::string dir = test_tmpdir("ltour"), user = dir + "/user", bin = standin_bin();
    std::string shots = binary_path("launcher-shots");
    mkdir(shots.c_str(), 0755);
    shots += std::string("/") + tour.name;
    // Screenshots of an earlier run are removed, since they would pass for those of this one.
    run_command("rm -rf '" + shots + "' && mkdir -p '" + shots + "'");
    std::string out;
    // The game is installed by a separate run of the program, so the tour starts on the main page
    // with a complete copy.
    ASSERT_EQ(run_command(kilnbrook() + " --user-dir '" + user + "' --install '" + demo_game() + "' 2>&1", &out), 0) << out;
    std::string pics = user + "/game/GFX/PICS";
    run_command("mkdir -p '" + pics + "'");
    write_text(pics + "/SETUP010.LBM", picture(640, 480, 0x3c5a28, 0x8c6428));
    write_text(pics + "/SETUP013.LBM", picture(320, 200, 0x283c5a, 0x5a283c));
    // Written after the installation, with nothing but the language, so the other rows start from
    // their defaults.
    write_text(user + "/settings.ini", "launcher_language=" + std::to_string(tour.language) + "\n");
    Cartridge cart = cart_build(cart_dir("", {cart_dir("data", {cart_dir("worlds", {
        cart_file("Insel.swd", make_map("Insel", 2, 2, 2, 'a')),
        cart_file("Berg.swd", make_map("Berg", 3, 3, 4, 'b')),
    })})}));
    write_text(dir + "/cart.nds", cart.bytes);
    write_text(dir + "/Meine Insel.swd", make_map("Meine Insel", 2, 2, 2, 'm'));
    write_text(dir + "/notes.swd", "not a map");

    std::string script;
    // The time of the next line, in seconds.
    double t = 0.8;
    // The wait comes after the step: "main" is shot at 0.80, the click on Maps follows at 1.00 and
    // the next shot at 1.30.
    auto step = [&](double wait, const std::string &line) {
        char time[32];
        snprintf(time, sizeof time, "%.2f ", t);
        script += time + line + "\n";
        t += wait;
    };
    auto click = [&](const std::string &spot, double wait = 0.3) {
        // A misspelt spot throws here, where the index operator would add it and click at 0, 0.
        auto p = at.at(spot);
        char line[64];
        snprintf(line, sizeof line, "click %.2f %.2f", p.first, p.second);
        step(wait, line);
    };
    auto shot = [&](const char *name) { step(0.2, std::string("shot ") + name); };
    auto key = [&](const char *name) { step(0.25, std::string("key ") + name); };
    shot("main");
    click("main1");  // Maps
    shot("maps");
    // The answer has to be waiting before the button is clicked, because the dialog takes it
    // instead of asking.
    step(0.1, "choose " + dir + "/cart.nds");
    // A longer wait, as the import has to be finished before the next shot.
    click("maps0", 1.0);
    shot("maps-imported");
    step(0.1, "choose " + dir + "/Meine Insel.swd");
    click("maps1", 1.0);
    step(0.1, "choose " + dir + "/notes.swd");
    click("maps1", 1.0);
    shot("error");
    // The focus starts outside the buttons, so one Tab reaches the first. The box stays open after
    // it and needs the Escape.
    key("Tab");
    key("Return");  // Open the log
    key("Escape");
    click("maps2");  // Open the "Own" folder
    click("back");
    click("main2");  // Settings
    shot("settings");
    click("settings0");  // fullscreen
    click("settings2");  // music
    click("settings3");  // SoundFont…
    shot("soundfont");
    // Three Tabs reach the licence button. The sheet stays open with the focus on it.
    key("Tab"), key("Tab"), key("Tab");
    key("Return");  // Read the license
    step(0.1, std::string("choose ") + timgm);
    // From the third button three more Tabs pass the fourth and the first and end on the second,
    // which chooses a file.
    key("Tab"), key("Tab"), key("Tab");
    step(1.2, "key Return");  // Choose a file…
    shot("settings-soundfont");
    click("settings4");  // Language
    shot("language");
    key("Escape");
    click("back");
    click("main4");  // Patches
    shot("patches");
    // The steps measured become one negative wheel amount, such as -5 for five steps down.
    step(0.3, "wheel 400 300 -" + std::to_string((int)at.at("wheel").first));
    click("seafaring");
    shot("confirm");
    key("Return");  // Turn on
    // Continues from the scroll position reached above, as it was measured.
    step(0.3, "wheel 400 300 -" + std::to_string((int)at.at("wheel-more").first));
    shot("patches-scrolled");
    click("back");
    click("main3");  // Tools
    click("tools2");  // Check the game copy
    shot("tools");
    click("tools4");  // Open data folder
    click("tools5");  // Open the log
    click("tools3");  // Open saved games
    click("tools6");  // Check for updates
    shot("tools-updates");
    click("back");
    click("projects");
    shot("projects");
    key("Tab");
    key("Return");  // Open on GitHub
    key("Escape");
    // Ends the program normally. Without it only the time limit below would stop the run.
    step(0.2, "quit");
    write_text(dir + "/tour.txt", script);

    std::string env = "DISPLAY=" + display + " SDL_AUDIODRIVER=dummy HOME='" + dir + "' PATH='" + bin + ":/usr/bin:/bin'";
    if (tour.phone) env += std::string(" KLB_PHONE=") + tour.phone;
    // A launcher that hangs is stopped after 120 seconds, which gives a status other than 0 and
    // fails the assertion.
    int st = run_command(env + " timeout 120 " + kilnbrook() + " --user-dir '" + user + "' --script '" + dir +
                             "/tour.txt' --shots '" + shots + "' 2>&1",
                         &out);
    ASSERT_EQ(st, 0) << out;
    std::string log = read_text(user + "/kilnbrook.log");
    for (const char *name : {"main", "maps", "maps-imported", "error", "settings", "soundfont", "settings-soundfont",
                             "language", "patches", "patches-scrolled", "confirm", "tools", "tools-updates", "projects"}) {
        int w = 0, h = 0;
        std::vector<uint32_t> px;
        // The log goes into the message because a missing screenshot is usually explained there.
        EXPECT_TRUE(png_read_back(shots + "/" + name + ".png", &w, &h, &px)) << name << "\n" << log;
        // The fullscreen click comes early in the tour, so this also shows that the later pictures
        // keep the window's size.
        EXPECT_EQ(w, tour.w) << name;
        EXPECT_EQ(h, tour.h) << name;
    }
    // What the clicks did, in the order the script did it.
    std::string data = "file://" + user + "/";
    // The whole record is compared, so an extra, missing or misplaced click shows up here even if
    // the screenshots exist.
    EXPECT_EQ(read_text(bin + "/opened"),
              data + "kilnbrook.log\n" + data + "game/WORLDS\n" +
                  "https://github.com/kilnbrook/kilnbrook2/releases/tag/soundfont-generaluser-gs-2.0.3\n" + data + "\n" +
                  data + "kilnbrook.log\n" + data + "Demo/SAVE\n" + "https://github.com/kilnbrook/kilnbrook4\n")
        << log;
    std::string ini = read_text(user + "/settings.ini");
    // One click each took fullscreen and music from their defaults to 1, and the patch got its 1
    // through the box.
    for (const char *line : {"fullscreen=1\n", "music=1\n", "seafaring=1\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    int maps = 0;
    if (DIR *d = opendir((user + "/dsmaps").c_str())) {
        // Counts the two maps from the cartridge, stored with an upper-case extension. The map
        // imported on its own does not go into this folder.
        for (struct dirent *e; (e = readdir(d));) maps += strstr(e->d_name, ".SWD") != nullptr;
        closedir(d);
    }
    EXPECT_EQ(maps, 2) << log;
    EXPECT_EQ(read_text(user + "/soundfonts/TimGM6mb.sf2").size(), read_text(timgm).size()) << log;
}

// Both layouts are toured in both languages, as each combination can place the buttons
// differently.
INSTANTIATE_TEST_SUITE_P(Layouts, LauncherTour,
                         testing::Values(Tour{"tour-en", nullptr, 0, 800, 600}, Tour{"tour-de", nullptr, 1, 800, 600},
                                         Tour{"tour-compact-en", "1280x720", 0, 1280, 720},
                                         Tour{"tour-compact-de", "1280x720", 1, 1280, 720}),
                         [](const testing::TestParamInfo<Tour> &info) {
                             // GoogleTest does not accept a hyphen in a test's name, so
                             // "tour-compact-en" runs as "tour_compact_en". The folder for the
                             // screenshots keeps the hyphens.
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });
