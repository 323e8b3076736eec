#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/launcher_core.h"
#include "tests/testutil.h"
#include "tests/xvfb.h"


// A dialog program on PATH that records its arguments and answers as
// STANDIN_MODE says: a path, a cancel, a failure, a signal, nothing, or a
// path too long for the launcher.
static const char STANDIN[] =
    "#!/bin/sh\n"
    ": > \"$STANDIN_RECORD\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_RECORD\"; done\n"
    "case \"$STANDIN_MODE\" in\n"
    "  cancel) exit 1;;\n"
    "  fail) echo 'Gtk-WARNING: cannot open display' >&2; exit 5;;\n"
    "  signal) kill -9 $$;;\n"
    "  nothing) exit 0;;\n"
    "  long) i=0; while [ $i -lt 100 ]; do printf '/abcdefghijklmnopqrstuvwxyz'; i=$((i+1)); done; echo;;\n"
    "  *) printf '%s\\n' \"$STANDIN_PATH\";;\n"
    "esac\n";

class Dialog : public testing::Test {
protected:
    std::string bin, record, path;
    void SetUp() override {
        bin = test_tmpdir("dialogbin");
        record = test_tmpdir("dialogrec") + "/args";
        // Kept before tools() replaces PATH, so that TearDown can put it back.
        path = getenv("PATH");
        setenv("STANDIN_RECORD", record.c_str(), 1);
        // The spaces check that the answer is taken as a whole line and not split into words.
        setenv("STANDIN_PATH", "/home/u/Die Hollmer II", 1);
        unsetenv("STANDIN_MODE");
        dialog_parent(0);
        // A record left over from before would look as if a dialog had been shown.
        unlink(record.c_str());
    }
    void TearDown() override {
        setenv("PATH", path.c_str(), 1);
        dialog_parent(0);
    }
    // Only these programs on PATH (the stand-ins use shell built-ins only).
    void tools(std::vector<const char *> names) {
        for (const char *name : names) {
            write_text(bin + "/" + name, STANDIN);
            chmod((bin + "/" + name).c_str(), 0755);
        }
        setenv("PATH", ("relative/bin::" + bin).c_str(), 1);
    }
    // One line for each argument, in the order the program received them.
    std::vector<std::string> args() { return read_lines(record); }
    // Waits for the answer and takes it; false when nothing was chosen.
    bool wait_take(int *kind, std::string *chosen) {
        char got[DIALOG_PATH_SIZE];
        for (int i = 0; i < 10000; i++) {
            // A take that succeeds also closes the dialog, so it is tried first; a closed dialog
            // after a failed take then means that nothing was chosen.
            if (dialog_take(kind, got)) {
                *chosen = got;
                return true;
            }
            if (!dialog_is_open()) return false;
            usleep(1000);
        }
        ADD_FAILURE() << "the dialog never answered";
        return false;
    }
};

TEST_F(Dialog, ZenityArgumentsByKind) {
    // Both programs are there, so these cases also show that zenity is preferred.
    tools({"zenity", "kdialog"});
    struct Case {
        int kind;
        // A parent of 0 adds no argument. Any other window number is passed on in decimal, for
        // zenity as a single --attach= word at the end.
        unsigned long parent;
        std::vector<std::string> args;
    } cases[] = {
        {JOB_INSTALL, 0, {"--file-selection", "--directory"}},
        {JOB_DS_IMPORT, 0, {"--file-selection", "--file-filter=Nintendo DS | *.nds"}},
        {JOB_SOUNDFONT_IMPORT, 0, {"--file-selection", "--file-filter=SoundFont | *.sf2 *.SF2"}},
        {JOB_MAP_IMPORT, 0, {"--file-selection", "--file-filter=Die Hollmer II | *.swd *.wld *.SWD *.WLD"}},
        {JOB_INSTALL, 81788935, {"--file-selection", "--directory", "--attach=81788935"}},
    };
    for (const Case &c : cases) {
        dialog_parent(c.parent);
        open_dialog(c.kind);
        EXPECT_TRUE(dialog_is_open());
        EXPECT_FALSE(dialog_needs_entry(nullptr));
        int kind = -1;
        std::string chosen;
        ASSERT_TRUE(wait_take(&kind, &chosen)) << c.kind;
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(chosen, "/home/u/Die Hollmer II");
        EXPECT_EQ(args(), c.args) << c.kind;
        EXPECT_FALSE(dialog_is_open());
    }
}

TEST_F(Dialog, KdialogWhenOnlyThatExists) {
    tools({"kdialog"});
    // kdialog wants the parent as two words in front of the rest, and its filter has the patterns
    // in brackets after the name where zenity has a bar between them.
    struct Case {
        int kind;
        unsigned long parent;
        std::vector<std::string> args;
    } cases[] = {
        {JOB_INSTALL, 0, {"--getexistingdirectory"}},
        {JOB_SOUNDFONT_IMPORT, 0, {"--getopenfilename", "", "SoundFont (*.sf2 *.SF2)"}},
        {JOB_DS_IMPORT, 0, {"--getopenfilename", "", "Nintendo DS (*.nds)"}},
        {JOB_MAP_IMPORT, 7, {"--attach", "7", "--getopenfilename", "", "Die Hollmer II (*.swd *.wld *.SWD *.WLD)"}},
    };
    for (const Case &c : cases) {
        dialog_parent(c.parent);
        open_dialog(c.kind);
        int kind = -1;
        std::string chosen;
        ASSERT_TRUE(wait_take(&kind, &chosen)) << c.kind;
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(args(), c.args) << c.kind;
    }
}

// Every end but a path leaves the launcher idle with nothing chosen.
TEST_F(Dialog, AnswersWithoutAChoice) {
    tools({"zenity"});
    // An exit status of 0 is not enough, as "nothing" shows: a path has to come too. "long" prints
    // 100 times 27 bytes, 2700 in all, and must be refused whole, since a shortened path would
    // name something else.
    for (const char *mode : {"cancel", "fail", "signal", "nothing", "long"}) {
        setenv("STANDIN_MODE", mode, 1);
        open_dialog(JOB_INSTALL);
        int kind = -1;
        std::string chosen;
        EXPECT_FALSE(wait_take(&kind, &chosen)) << mode << ": " << chosen;
        EXPECT_FALSE(dialog_is_open()) << mode;
    }
    // A failing callback counts as answered too.
    setenv("PATH", "/nonexistent", 1);
    open_dialog(JOB_INSTALL);
    // With no program on PATH the dialog waits for an answer from elsewhere, and a null one closes
    // it as a cancel does.
    dialog_answer(nullptr);
    int kind;
    char got[DIALOG_PATH_SIZE];
    EXPECT_FALSE(dialog_take(&kind, got));
    EXPECT_FALSE(dialog_is_open());
}

TEST_F(Dialog, OwnEntryWithoutADialogProgram) {
    setenv("PATH", test_tmpdir("empty").c_str(), 1);
    open_dialog(JOB_DS_IMPORT);
    int kind = -1;
    char got[DIALOG_PATH_SIZE];
    EXPECT_TRUE(dialog_is_open());
    // The dialog counts as open while the launcher's own entry is wanted, and the kind tells the
    // window what to ask for.
    ASSERT_TRUE(dialog_needs_entry(&kind));
    EXPECT_EQ(kind, JOB_DS_IMPORT);
    EXPECT_FALSE(dialog_take(&kind, got));  // still waiting for the entry
    dialog_enter("/media/cart/hollmars.nds");
    // The entry is no longer wanted once a path is in, though the dialog stays open until that
    // path is taken.
    EXPECT_FALSE(dialog_needs_entry(nullptr));
    ASSERT_TRUE(dialog_take(&kind, got));
    EXPECT_STREQ(got, "/media/cart/hollmars.nds");
    EXPECT_FALSE(dialog_is_open());

    for (const char *cancel : {(const char *)nullptr, ""}) {
        open_dialog(JOB_INSTALL);
        dialog_enter(cancel);
        // A cancelled entry leaves nothing to take and frees the launcher for the next dialog.
        EXPECT_FALSE(dialog_take(&kind, got));
        EXPECT_FALSE(dialog_is_open());
    }
    // An entry with no dialog waiting for it does nothing.
    dialog_enter("/late");
    EXPECT_FALSE(dialog_is_open());
}

TEST_F(Dialog, ScriptAnswerComesFirst) {
    tools({"zenity"});
    std::string script = test_tmpdir("dialogscript") + "/s.txt";
    write_text(script, "0 choose /first\n0 choose /games/H2 copy\n");
    launcher_script_load(script.c_str());
    // One run works through both lines, and the later choose replaces the earlier. The path is the
    // rest of the line, space included.
    EXPECT_FALSE(launcher_script_run());
    open_dialog(JOB_INSTALL);
    int kind = -1;
    char got[DIALOG_PATH_SIZE];
    // A single take without waiting is enough, since the answer was there before the dialog was
    // asked for.
    ASSERT_TRUE(dialog_take(&kind, got));
    EXPECT_EQ(kind, JOB_INSTALL);
    EXPECT_STREQ(got, "/games/H2 copy");
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "no dialog was to be shown";

    // The answer serves one dialog only.
    open_dialog(JOB_INSTALL);
    std::string chosen;
    ASSERT_TRUE(wait_take(&kind, &chosen));
    EXPECT_EQ(chosen, "/home/u/Die Hollmer II");
}

// The real zenity takes the arguments of every kind: it shows its dialog
// (one it refuses ends at once with status 255), and the launcher's quit ends it.
TEST(DialogZenity, RealDialogAcceptsTheArguments) {
    if (run_command("command -v zenity >/dev/null") != 0) GTEST_SKIP() << "no zenity";
    std::string display;
    int xvfb = xvfb_start(&display);
    if (!xvfb) GTEST_SKIP() << "no Xvfb";
    // A process number with an empty display name means that the server was started but never
    // became ready.
    ASSERT_FALSE(display.empty()) << "Xvfb did not come up";
    // Copied into a string because setenv may invalidate what getenv returned. Empty stands for
    // unset when the variable is put back.
    std::string old_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", display.c_str(), 1);
    dialog_parent(0);
    for (int kind : {JOB_INSTALL, JOB_DS_IMPORT, JOB_SOUNDFONT_IMPORT, JOB_MAP_IMPORT}) {
        open_dialog(kind);
        // Gives a zenity that rejects its arguments 400 ms to exit. Still being open after the
        // take then means that it accepted them.
        usleep(400000);
        int got_kind;
        char got[DIALOG_PATH_SIZE];
        EXPECT_FALSE(dialog_take(&got_kind, got)) << kind;
        EXPECT_TRUE(dialog_is_open()) << "zenity refused the arguments of kind " << kind;
        // The process needs a moment to go, so the shutdown is repeated every 10 ms, for about 10
        // s at most, before the next kind is opened.
        for (int i = 0; i < 1000 && dialog_is_open(); i++) {
            dialog_shutdown();
            dialog_take(&got_kind, got);
            usleep(10000);
        }
        EXPECT_FALSE(dialog_is_open()) << kind;
    }
    if (old_display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", old_display.c_str(), 1);
    kill(xvfb, SIGTERM);
}
