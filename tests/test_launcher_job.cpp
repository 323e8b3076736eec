/*
 * Covers the launcher's background jobs: which text a failure gets, what the window does when a
 * job ends, and the jobs themselves run on the job thread. A start fills the shared work record,
 * job_collect is polled until the thread is done, and then the result, message and name are read
 * from it. job_outcome turns such a record, the current page and whether this is the first start
 * into a box, a page change, a status line and follow-up flags. The fixture's tests share one data
 * folder and the global paths, so they clear away what would disturb a later one. The rest checks
 * map counts, user data folders and SoundFont names.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frontend/launcher_core.h"
#include "frontend/launcher_text.h"
#include "runtime/module_tcc.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/testutil.h"

TEST(LauncherJob, ResultTextByKind) {
    // Each kind has texts for the failures it can meet, and other codes fall back to 126: a
    // download failure reported by a cartridge import gives 126, though the same code gives 56 for
    // a SoundFont download. A translation has the one text 127 whatever the code.
    struct Case {
        int kind, result, text;
    } cases[] = {
        {JOB_INSTALL, IMPORT_NO_GAME_EXE, 123},
        {JOB_INSTALL, IMPORT_UNKNOWN_GAME_EXE, 124},
        {JOB_INSTALL, IMPORT_MISSING_GAME_FILES, 125},
        {JOB_INSTALL, IMPORT_COPY_FAILED, 126},
        {JOB_INSTALL, -1, 126},
        {JOB_INSTALL, IMPORT_NOT_A_SOUNDFONT, 126},
        {JOB_DS_IMPORT, IMPORT_NOT_DS_IMAGE, 120},
        {JOB_DS_IMPORT, IMPORT_WRITE_FAILED, 122},
        {JOB_DS_IMPORT, IMPORT_DOWNLOAD_FAILED, 126},
        {JOB_MAP_IMPORT, IMPORT_NOT_A_MAP, 121},
        {JOB_MAP_IMPORT, IMPORT_WRITE_FAILED, 122},
        {JOB_MAP_IMPORT, -42, 126},
        {JOB_SOUNDFONT_IMPORT, IMPORT_NOT_A_SOUNDFONT, 49},
        {JOB_SOUNDFONT_IMPORT, IMPORT_COPY_FAILED, 126},
        {JOB_SOUNDFONT_IMPORT, IMPORT_NOT_A_MAP, 126},
        {JOB_SOUNDFONT_DOWNLOAD, IMPORT_DOWNLOAD_FAILED, 56},
        {JOB_SOUNDFONT_DOWNLOAD, IMPORT_COPY_FAILED, 126},
        {JOB_SOUNDFONT_DOWNLOAD, IMPORT_NOT_A_SOUNDFONT, 49},
        {JOB_TRANSLATE, -1, 127},
        {JOB_TRANSLATE, IMPORT_NOT_DS_IMAGE, 127},
    };
    for (const Case &c : cases) EXPECT_EQ(job_result_text(c.kind, c.result), c.text) << c.kind << " " << c.result;
    // The SoundFont download that could not store its file says so.
    EXPECT_STREQ(launcher_text(launcher_en, job_result_text(JOB_SOUNDFONT_DOWNLOAD, IMPORT_COPY_FAILED)),
                 "Copying failed.");
}

// A finished job as the job thread leaves it.
struct Finished {
    int kind, result;
    const char *message;
    bool play_after;
    int page_after;
    bool gcc_failed;
};

// Fills one static record again for each call, so the pointer is good only until the next call.
// Fields not set here, such as the name and the progress, keep what they had.
static const LauncherWork *finished(const Finished &f) {
    static LauncherWork w;
    w.kind = f.kind;
    w.result = f.result;
    snprintf(w.message, sizeof w.message, "%s", f.message);
    w.play_after = f.play_after;
    w.page_after = f.page_after;
    w.gcc_failed = f.gcc_failed;
    return &w;
}

// What the window does after each kind of job, from where it was started.
TEST(LauncherJob, OutcomeByKindPageAndStart) {
    struct Case {
        const char *what;
        Finished w;
        // The first start and the page change what a success leads to. A first copy goes on to the
        // cartridge offer and waits there, while a later copy begins translating at once. A
        // cartridge read on the offer page also moves on to translating, but from the maps page it
        // only reports.
        bool first_start;
        int page;
        // -1 stands for no box, for staying on the page and for no status line. say_arg has a
        // meaning only with a status line and is otherwise not compared.
        int box, new_page, say, say_arg;
        // A translation ends the first start even if it failed, and page_after is followed either
        // way, but play needs success. A failed gcc step still plays and merely adds text 25. The
        // result 112 of a cartridge import is a success, so failure cannot be told by a result
        // other than 0.
        bool translate, play, seed, copy, maps, soundfont, end_first, clear;
    } cases[] = {
        {"install fails at first start", {JOB_INSTALL, IMPORT_NO_GAME_EXE, "no H2.EXE", false, PAGE_MAIN, false}, true, PAGE_COPYING,
         123, PAGE_WELCOME, -1, 0, false, false, false, false, false, false, false, false},
        {"install fails later", {JOB_INSTALL, IMPORT_COPY_FAILED, "", false, PAGE_MAIN, false}, false, PAGE_COPYING,
         126, PAGE_TOOLS, -1, 0, false, false, false, false, false, false, false, false},
        {"first copy", {JOB_INSTALL, 0, "", false, PAGE_MAIN, false}, true, PAGE_COPYING,
         -1, PAGE_DS_OFFER, -1, 0, false, false, true, true, false, false, false, true},
        {"later copy", {JOB_INSTALL, 0, "", false, PAGE_MAIN, false}, false, PAGE_COPYING,
         -1, PAGE_TRANSLATING, 33, SAY_PLAIN, true, false, false, true, false, false, false, false},
        {"cartridge from the maps page", {JOB_DS_IMPORT, 112, "", false, PAGE_MAIN, false}, false, PAGE_MAPS,
         -1, -1, 39, SAY_RESULT, false, false, false, false, true, false, false, false},
        {"cartridge on the offer page", {JOB_DS_IMPORT, 112, "", false, PAGE_MAIN, false}, true, PAGE_DS_OFFER,
         -1, PAGE_TRANSLATING, 39, SAY_RESULT, true, false, false, false, true, false, false, false},
        {"no cartridge on the offer page", {JOB_DS_IMPORT, IMPORT_NOT_DS_IMAGE, "", false, PAGE_MAIN, false}, true, PAGE_DS_OFFER,
         120, -1, -1, 0, false, false, false, false, false, false, false, false},
        {"map", {JOB_MAP_IMPORT, 0, "", false, PAGE_MAIN, false}, false, PAGE_MAPS,
         -1, -1, 40, SAY_NAME, false, false, false, false, true, false, false, false},
        {"no map", {JOB_MAP_IMPORT, IMPORT_NOT_A_MAP, "", false, PAGE_MAIN, false}, false, PAGE_MAPS,
         121, -1, -1, 0, false, false, false, false, false, false, false, false},
        {"SoundFont", {JOB_SOUNDFONT_IMPORT, 0, "", false, PAGE_MAIN, false}, false, PAGE_SETTINGS,
         -1, -1, 48, SAY_SOUNDFONT, false, false, false, false, false, true, false, false},
        {"download not stored", {JOB_SOUNDFONT_DOWNLOAD, IMPORT_COPY_FAILED, "", false, PAGE_MAIN, false}, false, PAGE_SETTINGS,
         126, -1, -1, 0, false, false, false, false, false, false, false, false},
        {"translate again", {JOB_TRANSLATE, 0, "", false, PAGE_TOOLS, false}, false, PAGE_TRANSLATING,
         -1, PAGE_TOOLS, 119, SAY_PLAIN, false, false, false, false, false, false, true, false},
        {"play, slower code", {JOB_TRANSLATE, 0, "", true, PAGE_MAIN, true}, true, PAGE_TRANSLATING,
         -1, PAGE_MAIN, 25, SAY_PLAIN, false, true, false, false, false, false, true, false},
        {"play", {JOB_TRANSLATE, 0, "", true, PAGE_MAIN, false}, false, PAGE_TRANSLATING,
         -1, PAGE_MAIN, -1, 0, false, true, false, false, false, false, true, false},
        {"translation fails", {JOB_TRANSLATE, -1, "child said no", true, PAGE_MAIN, false}, true, PAGE_TRANSLATING,
         127, PAGE_MAIN, -1, 0, false, false, false, false, false, false, true, false},
    };
    for (const Case &c : cases) {
        JobOutcome o = job_outcome(finished(c.w), c.first_start, c.page);
        EXPECT_EQ(o.box.text, c.box) << c.what;
        if (c.box >= 0) {
            EXPECT_STREQ(o.box.detail, c.w.message) << c.what;
            // The box carries the job's own message as it stands, so no numbered text is named for
            // the detail.
            EXPECT_EQ(o.box.detail_text, -1) << c.what;
        }
        EXPECT_EQ(o.page, c.new_page) << c.what;
        EXPECT_EQ(o.say, c.say) << c.what;
        if (c.say >= 0) {
            EXPECT_EQ(o.say_arg, c.say_arg) << c.what;
        }
        EXPECT_EQ(o.translate, c.translate) << c.what;
        EXPECT_EQ(o.play, c.play) << c.what;
        EXPECT_EQ(o.seed_patches, c.seed) << c.what;
        EXPECT_EQ(o.copy_changed, c.copy) << c.what;
        EXPECT_EQ(o.maps_changed, c.maps) << c.what;
        EXPECT_EQ(o.soundfont_changed, c.soundfont) << c.what;
        EXPECT_EQ(o.end_first_start, c.end_first) << c.what;
        EXPECT_EQ(o.clear_status, c.clear) << c.what;
    }
}

TEST(LauncherJob, BoxShowsAtMostItsShareOfTheMessage) {
    std::string message(3000, 'm');
    JobOutcome o = job_outcome(finished({JOB_INSTALL, IMPORT_COPY_FAILED, message.c_str(), false, PAGE_MAIN, false}),
                               false, PAGE_COPYING);
    // The message is cut when the box is made, not when it is shown, so the formatting below gets
    // a detail that already fits.
    EXPECT_EQ(strlen(o.box.detail), (size_t)BOX_DETAIL_MAX);

    char text[300], detail[1200];
    // The detail buffer is larger than BOX_DETAIL_MAX, so a cut here would be the formatter's
    // doing.
    launcher_box_format(&o.box, text, sizeof text, detail, sizeof detail);
    EXPECT_STREQ(text, "Copying failed.");
    EXPECT_EQ(std::string(detail), std::string(BOX_DETAIL_MAX, 'm'));
    // The fields are text, code, numbered detail and literal detail. The code is put into text
    // 129, and 131 supplies the detail line.
    LauncherBox unexpected = {129, -6, 131, ""};
    launcher_box_format(&unexpected, text, sizeof text, detail, sizeof detail);
    EXPECT_STREQ(text, "The game stopped unexpectedly (code -6).");
    EXPECT_STREQ(detail, "Details are in the log.");
}

// The jobs run their real modules on the job thread.
class Jobs : public testing::Test {
protected:
    std::string data, src;
    void SetUp() override {
        // Static, so the whole fixture works in one data folder and files of an earlier test may
        // still be there. Tests that count on an empty folder remove it first.
        static std::string shared = test_tmpdir("jobdata");
        data = shared;
        src = test_tmpdir("jobsrc");
        opt_user_dir = data.c_str();
        // The paths are derived from opt_user_dir, so it has to be set before this call.
        ASSERT_TRUE(launcher_paths_init());
        // A translation runs this program as its child. /bin/false exits with 1 at once, so
        // translations fail quickly unless a test puts in another program.
        module_child_program = "/bin/false";
    }
    void TearDown() override { module_child_program = nullptr; }
    void run(int kind, const std::string &arg) {
        ASSERT_TRUE(start_job(kind, arg.c_str()));
        EXPECT_TRUE(job_running());
        // job_collect returns true once the job has ended and been taken over. Up to 30000 tries 1
        // ms apart allow at least 30 s.
        for (int i = 0; i < 30000 && !job_collect(); i++) usleep(1000);
        ASSERT_FALSE(job_running()) << "job " << kind << " did not end";
    }
};

TEST_F(Jobs, FoldersOfTheDataFolder) {
    EXPECT_EQ(std::string(launcher_paths.data_dir), data + "/");
    EXPECT_EQ(std::string(launcher_paths.game_path), data + "/game");
    EXPECT_EQ(std::string(launcher_paths.gen_path), data + "/gen");
    EXPECT_EQ(std::string(launcher_paths.ds_path), data + "/dsmaps");
}

TEST_F(Jobs, FailuresOfEachKind) {
    // 4000 equal letters match none of the formats, so one file serves all three imports. It also
    // leaves the source folder without an H2.EXE for the install.
    write_text(src + "/junk.bin", std::string(4000, 'j'));
    struct Case {
        int kind;
        std::string arg;
        int result;
        const char *message_part;
    } cases[] = {
        {JOB_INSTALL, src, IMPORT_NO_GAME_EXE, "no H2.EXE"},
        {JOB_DS_IMPORT, src + "/junk.bin", IMPORT_NOT_DS_IMAGE, "junk.bin"},
        {JOB_MAP_IMPORT, src + "/junk.bin", IMPORT_NOT_A_MAP, "junk.bin"},
        {JOB_SOUNDFONT_IMPORT, src + "/junk.bin", IMPORT_NOT_A_SOUNDFONT, "RIFF"},
        {JOB_TRANSLATE, "", -1, "translating the H2.EXE"},
    };
    for (const Case &c : cases) {
        run(c.kind, c.arg);
        EXPECT_EQ(work.result, c.result) << c.kind;
        EXPECT_NE(strstr(work.message, c.message_part), nullptr) << c.kind << ": " << work.message;
        // The kind is passed along with the result because a result above 0 can be a success, as
        // for cartridge maps.
        EXPECT_TRUE(job_failed(c.kind, work.result)) << c.kind;
    }
}

TEST_F(Jobs, OneJobAtATime) {
    // A translate child that takes a moment.
    std::string slow = src + "/slow";
    write_text(slow, "#!/bin/sh\nsleep 0.3\nexit 1\n");
    chmod(slow.c_str(), 0755);
    // Only a pointer is handed over, so the string has to live until the job has been collected at
    // the end of the test.
    module_child_program = slow.c_str();
    ASSERT_TRUE(start_translation(false, PAGE_MAIN, ""));
    // The child sleeps for 0.3 s, so both of these starts come while the first job is running and
    // must be refused.
    EXPECT_FALSE(start_job(JOB_INSTALL, src.c_str()));
    EXPECT_FALSE(start_translation(true, PAGE_TOOLS, "gcc"));
    // A refused start may not touch the record, because the running job and its outcome still
    // depend on it.
    EXPECT_EQ(work.kind, JOB_TRANSLATE);
    EXPECT_STREQ(work.arg, "");
    EXPECT_FALSE(work.play_after);
    EXPECT_EQ(work.page_after, PAGE_MAIN);
    for (int i = 0; i < 30000 && !job_collect(); i++) usleep(1000);
    EXPECT_FALSE(job_running());
}

// A new job starts from a clean record: the "gcc" translation writes no
// result of its own when no faster build is wanted, and a failed import no
// name, so the previous job's would show.
TEST_F(Jobs, StartClearsThePreviousJob) {
    std::string sf = src + "/Piano Grand.sf2";
    // The length is given because the text holds null bytes that would end it early: 4 for RIFF, 4
    // for the size and 4 for sfbk make 12. The size of 4 counts just the sfbk behind it, and this
    // much is enough for the import to accept the file.
    write_text(sf, std::string("RIFF\x04\0\0\0sfbk", 12));
    run(JOB_SOUNDFONT_IMPORT, sf);
    ASSERT_EQ(work.result, 0) << work.message;
    // The name is the file name without its folder.
    EXPECT_STREQ(work.name, "Piano Grand.sf2");

    run(JOB_MAP_IMPORT, src + "/missing.swd");
    EXPECT_EQ(work.result, IMPORT_NOT_A_MAP);
    EXPECT_STREQ(work.name, "");

    run(JOB_TRANSLATE, "");
    // A failed result stays in the record, and the lines below add progress and a gcc failure by
    // hand. No job is running, so nothing else writes there. Each of these must be gone after the
    // next start.
    ASSERT_EQ(work.result, -1);
    work.progress.total = 10;
    work.progress.done = 4;
    work.gcc_failed = true;
    ASSERT_TRUE(start_translation(true, PAGE_MAIN, "gcc"));
    for (int i = 0; i < 30000 && !job_collect(); i++) usleep(1000);
    EXPECT_EQ(work.result, 0);
    EXPECT_STREQ(work.message, "");
    EXPECT_FALSE(work.gcc_failed);
    EXPECT_EQ(work.progress.total.load(), 0);
    EXPECT_EQ(work.progress.done.load(), 0);
    JobOutcome o = job_outcome(&work, false, PAGE_TRANSLATING);
    EXPECT_EQ(o.box.text, -1);
    // The clean record leads to play. The old -1 would have brought up the translation box
    // instead.
    EXPECT_TRUE(o.play);
}

TEST_F(Jobs, CountsMapsInBothFolders) {
    std::string copy = launcher_paths.game_path;
    run_command("rm -rf '" + copy + "' '" + std::string(launcher_paths.ds_path) + "'");
    // -1 cannot be a count, so a value the call left unset would show.
    int ds = -1, own = -1;
    count_maps(&ds, &own);
    EXPECT_EQ(ds, 0);
    EXPECT_EQ(own, 0);

    mkdir(launcher_paths.ds_path, 0755);
    // Only A.SWD and b.swd count, which gives 2: the ending may be in either case, but .wld files,
    // a temporary file with more behind .SWD and a name without a dot do not.
    for (const char *name : {"A.SWD", "b.swd", "c.wld", "D.SWD.123.tmp", "swd"})
        write_text(std::string(launcher_paths.ds_path) + "/" + name, "m");
    mkdir(copy.c_str(), 0755);
    // The folder is found whatever the case of its name, and its path comes back as it is spelled
    // on disk.
    mkdir((copy + "/Worlds").c_str(), 0755);
    write_text(copy + "/Worlds/MINE.SWD", "m");
    count_maps(&ds, &own);
    EXPECT_EQ(ds, 2);
    EXPECT_EQ(own, 1);
    char worlds[1400];
    ASSERT_TRUE(launcher_worlds_dir(worlds, sizeof worlds));
    EXPECT_EQ(std::string(worlds), copy + "/Worlds");

    // Without one, the copy gets its WORLDS folder.
    run_command("rm -rf '" + copy + "/Worlds'");
    // Counting has a side effect here: a copy without a worlds folder gets one, which the stat
    // below looks for.
    count_maps(&ds, &own);
    EXPECT_EQ(own, 0);
    struct stat st;
    EXPECT_EQ(stat((copy + "/WORLDS").c_str(), &st), 0);
    run_command("rm -rf '" + copy + "'");
}

TEST_F(Jobs, UserDataFoldersFromTheConfiguration) {
    // The configurations are read from the program's own folder, not from the data folder, so the
    // test files lie beside real ones. The process number in their names keeps parallel runs
    // apart, and each is removed after its case.
    std::string dir = std::string(platform_base_dir()) + "tcc/config";
    run_command("mkdir -p '" + dir + "'");
    std::string pid = std::to_string(getpid());
    // Folder and save name fall back separately: "folder only" keeps h2 and gets SAVE. The
    // folder's fallback is the configuration name up to its first dot, so .v2.json is dropped as a
    // whole. Broken JSON, values that are not strings and a missing file all end in the fallbacks.
    struct Case {
        const char *what;
        std::string config, text;
        std::string folder, save;
    } cases[] = {
        {"named", "lj-named-" + pid + ".json", R"({"user_data": {"dir": "hollmars", "save": "SPIEL"}})",
         data + "/hollmars", "SPIEL"},
        {"folder only", "lj-dir-" + pid + ".json", R"({"user_data": {"dir": "h2"}})", data + "/h2", "SAVE"},
        {"no user data", "lj-none-" + pid + ".v2.json", R"({"sha256": "0"})", data + "/lj-none-" + pid, "SAVE"},
        {"broken", "lj-broken-" + pid + ".json", "{\"user_data\": ", data + "/lj-broken-" + pid, "SAVE"},
        {"not a string", "lj-num-" + pid + ".json", R"({"user_data": {"dir": 5, "save": []}})",
         data + "/lj-num-" + pid, "SAVE"},
        {"missing file", "lj-gone-" + pid + ".json", "", data + "/lj-gone-" + pid, "SAVE"},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/" + c.config;
        // A case without text writes no file, which makes it the missing one.
        if (!c.text.empty()) write_text(path, c.text);
        snprintf(launcher_paths.config, sizeof launcher_paths.config, "%s", c.config.c_str());
        // The call is given no sizes, so these arrays have to be large enough for the longest
        // folder and save name it can write.
        char folder[1100], save[64];
        user_data_dirs(folder, save);
        EXPECT_EQ(std::string(folder), c.folder) << c.what;
        EXPECT_EQ(std::string(save), c.save) << c.what;
        unlink(path.c_str());
    }
    // Later tests must not find the name of a configuration that was just removed.
    launcher_paths.config[0] = 0;
}

TEST(LauncherJob, SoundFontLabel) {
    // The label is the last part of the path without a closing .sf2 in either case. x.sf2.bak
    // stays whole because the ending is not last, and .sf2 stays because nothing would be left of
    // it. In a content address %2F parts folders as a slash does, so Music%2FOrgan.sf2 gives
    // Organ.
    struct Case {
        const char *path, *label;
    } cases[] = {
        {"/d/soundfonts/GeneralUser GS 2.0.3.sf2", "GeneralUser GS 2.0.3"},
        {"/d/soundfonts/PIANO.SF2", "PIANO"},
        {"/d/soundfonts/x.sf2.bak", "x.sf2.bak"},
        {"/d/.sf2", ".sf2"},
        {"content://docs/tree/primary%3AMusic%2FOrgan.sf2", "Organ"},
    };
    for (const Case &c : cases) {
        char out[256];
        soundfont_label(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.label) << c.path;
    }
}
