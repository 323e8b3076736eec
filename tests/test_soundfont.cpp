/*
 * Exercises how a SoundFont reaches the soundfonts folder: by import of a local file, by taking
 * over a finished partial file, and by download through curl. The tests write small made-up files,
 * call the soundfont functions with the fixture's data folder, and judge the outcome by result
 * code, message, folder listing and stored bytes. After a refusal they look at the folder again,
 * because the SoundFont in use has to survive it. The download tests steer the code through
 * environment variables and a replaced digest, which belong to the whole process, so the variables
 * are put back at the end of a test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/soundfont.h"
#include "recomp/sha256.h"
#include "runtime/jobs.h"
#include "tests/https.h"
#include "tests/testutil.h"

static const char timgm[] = "/usr/share/sounds/sf2/TimGM6mb.sf2";

static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Goes through the shell, so the path must not contain a single quote. With -A hidden names are
// listed too, and a stray dot file would make the comparisons fail.
static std::vector<std::string> listing(const std::string &dir) {
    std::string out;
    run_command("ls -A '" + dir + "' | sort", &out);
    std::vector<std::string> names;
    // A name counts only once its newline is found, so empty output gives an empty list.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        names.push_back(out.substr(at, nl - at));
    return names;
}

// A small SoundFont-shaped file: a RIFF form sfbk whose size fits.
static std::string small_sf2(const std::string &fill) {
    std::string body = "sfbk" + fill;
    // The RIFF size leaves out the eight bytes of "RIFF" and the size itself but counts the form
    // tag: "notes" gives 4 + 5 = 9.
    uint32_t n = (uint32_t)body.size();
    std::string head = "RIFF";
    // RIFF sizes are little-endian, so the low byte goes first: 9 is stored as 09 00 00 00.
    for (int i = 0; i < 4; i++) head += (char)(n >> (8 * i));
    return head + body;
}

static std::string digest_of(const std::string &bytes) {
    // 64 hex digits and the closing zero byte.
    char d[65];
    sha256_hex(bytes.data(), bytes.size(), d);
    return d;
}

class SoundFont : public testing::Test {
protected:
    std::string data, src, folder;
    // Only the paths are set here. The soundfonts folder is not created, so a test that writes
    // into it directly has to run mkdir first. The two variables are cleared so that the
    // environment of whoever runs the tests cannot redirect a download.
    void SetUp() override {
        data = test_tmpdir("sfdata") + "/";
        src = test_tmpdir("sfsrc");
        folder = data + "soundfonts";
        unsetenv("KLB_SOUNDFONT_URL");
        unsetenv("KLB_UPDATE_URL");
    }
    // Wraps the buffer interface in strings. Both buffers start out empty, so name and msg are
    // valid strings even when the call writes nothing into them. A result of 0 means success.
    int import(const std::string &path, std::string *name, std::string *msg) {
        char n[256] = "", m[1200] = "";
        int r = soundfont_import(data.c_str(), path.c_str(), n, sizeof n, m, sizeof m);
        *name = n;
        *msg = m;
        return r;
    }
};

TEST_F(SoundFont, ImportNames) {
    std::string sf = small_sf2("notes");
    struct Case {
        const char *file, *stored;
    } cases[] = {{"Piano", "Piano.sf2"}, {"x.SF2", "x.SF2"}, {"Grand.sf2", "Grand.sf2"}, {".sf2", ".sf2.sf2"}};
    // The ending is added only where it is missing, and its case does not matter: "Piano" gains
    // .sf2 while "x.SF2" stays. A bare ".sf2" has nothing before the ending, so it counts as a
    // name without one and becomes ".sf2.sf2".
    for (const Case &c : cases) {
        write_text(src + "/" + c.file, sf);
        std::string name, msg;
        ASSERT_EQ(import(src + "/" + c.file, &name, &msg), 0) << c.file << ": " << msg;
        EXPECT_EQ(name, c.stored);
        // Only the newest SoundFont stays.
        EXPECT_EQ(listing(folder), std::vector<std::string>{c.stored}) << c.file;
        EXPECT_EQ(read_text(folder + "/" + c.stored), sf);
    }
}

TEST_F(SoundFont, ImportDebianTimGM6mb) {
    if (access(timgm, R_OK) != 0) GTEST_SKIP() << "no TimGM6mb";
    std::string name, msg;
    // A first import gives the real file something to replace.
    write_text(src + "/Old.sf2", small_sf2("old"));
    ASSERT_EQ(import(src + "/Old.sf2", &name, &msg), 0) << msg;
    ASSERT_EQ(import(timgm, &name, &msg), 0) << msg;
    EXPECT_EQ(name, "TimGM6mb.sf2");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"TimGM6mb.sf2"});
    EXPECT_EQ(read_text(folder + "/TimGM6mb.sf2"), read_text(timgm));
}

// Bad files leave the SoundFont in use as it was.
TEST_F(SoundFont, ImportRefusals) {
    std::string good = small_sf2("in use"), name, msg;
    write_text(src + "/InUse.sf2", good);
    ASSERT_EQ(import(src + "/InUse.sf2", &name, &msg), 0) << msg;
    // The size field says 5004 and the file has 5012 bytes. Keeping only the first 3000 leaves a
    // valid header that promises more than there is, which must be reported as cut short and not
    // as a wrong format.
    std::string whole = small_sf2(std::string(5000, 'z'));
    struct Case {
        const char *file;
        std::string bytes;
        int result;
        const char *msg;
    } cases[] = {
        {"music.wav", "RIFF\x10\0\0\0WAVEfmt ", IMPORT_NOT_A_SOUNDFONT, "is no SoundFont 2 file (RIFF form sfbk)"},
        {"text.sf2", "just some text here", IMPORT_NOT_A_SOUNDFONT, "is no SoundFont 2 file"},
        {"short.sf2", "RIFF\x10\0\0\0sfb", IMPORT_NOT_A_SOUNDFONT, "is no SoundFont 2 file"},
        {"empty.sf2", "", IMPORT_NOT_A_SOUNDFONT, "is no SoundFont 2 file"},
        {"cut.sf2", whole.substr(0, 3000), IMPORT_NOT_A_SOUNDFONT, "is cut short"},
    };
    for (const Case &c : cases) {
        write_text(src + "/" + c.file, c.bytes);
        EXPECT_EQ(import(src + "/" + c.file, &name, &msg), c.result) << c.file;
        EXPECT_TRUE(has(msg, c.msg)) << c.file << ": " << msg;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"InUse.sf2"}) << c.file;
    }
    // A source that cannot be opened has its own result code, and the message carries the path and
    // the system's reason.
    EXPECT_EQ(import(src + "/absent.sf2", &name, &msg), IMPORT_COPY_FAILED);
    EXPECT_TRUE(has(msg, "cannot read " + src + "/absent.sf2: No such file")) << msg;
    // The listings in the loop compare names only, so the bytes are compared here, after all the
    // refusals.
    EXPECT_EQ(read_text(folder + "/InUse.sf2"), good);
}

// The clean-up removes the folder's other regular files and nothing else:
// not ".part" files, not folders or what is in them, not links or what
// they point at.
TEST_F(SoundFont, TakeClearsOnlyFiles) {
    std::string outside = test_tmpdir("sfoutside");
    write_text(outside + "/target.sf2", "elsewhere");
    // With -p this also makes the soundfonts folder, which the writes below need.
    run_command("mkdir -p '" + folder + "/sub'");
    write_text(folder + "/old.sf2", "old");
    write_text(folder + "/notes.txt", "notes");
    write_text(folder + "/keep.part", "part");
    write_text(folder + "/GeneralUser-GS-LICENSE.txt", "licence");
    write_text(folder + "/sub/inner.sf2", "inner");
    // The link leads out of the folder: a clean-up that followed it would hit the file in the
    // other directory.
    ASSERT_EQ(symlink((outside + "/target.sf2").c_str(), (folder + "/link.sf2").c_str()), 0);
    // soundfont_take works on this fixed name and renames it to the one it is given, so "fresh"
    // must turn up in Fresh.sf2.
    write_text(folder + "/new.part", "fresh");
    char msg[600] = "";
    // With false as the third argument the licence text is cleared like any other file, as the
    // listing below shows.
    ASSERT_EQ(soundfont_take(data.c_str(), "Fresh.sf2", false, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"Fresh.sf2", "keep.part", "link.sf2", "sub"}));
    EXPECT_EQ(read_text(folder + "/sub/inner.sf2"), "inner");
    EXPECT_EQ(read_text(outside + "/target.sf2"), "elsewhere");
    EXPECT_EQ(read_text(folder + "/Fresh.sf2"), "fresh");
    EXPECT_EQ(listing(data.substr(0, data.size() - 1)), std::vector<std::string>{"soundfonts"});

    // Nothing to rename: the folder stays as it is.
    EXPECT_EQ(soundfont_take(data.c_str(), "Other.sf2", false, msg, sizeof msg), IMPORT_COPY_FAILED);
    // The first call used up new.part. The second fails at the rename, and Fresh.sf2 is still
    // there, so a failed rename must not lead to the clean-up.
    EXPECT_TRUE(has(msg, "cannot rename ")) << msg;
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"Fresh.sf2", "keep.part", "link.sf2", "sub"}));
}

TEST_F(SoundFont, Progress) {
    // No folder exists yet, which has to read as no progress and not as an error.
    EXPECT_EQ(soundfont_progress(data.c_str()), 0.0f);
    run_command("mkdir -p '" + folder + "'");
    struct Case {
        long bytes;
        float progress;
    } cases[] = {{SOUNDFONT_DOWNLOAD_SIZE / 2, 0.5f}, {0, 0.0f}, {SOUNDFONT_DOWNLOAD_SIZE + 5, 1.0f}};
    for (const Case &c : cases) {
        // Both calls return 0 if the file exists and -1 if not, so they agree in the first round,
        // without a file, and in the later ones.
        ASSERT_EQ(truncate((folder + "/new.part").c_str(), 0), access((folder + "/new.part").c_str(), F_OK));
        write_text(folder + "/new.part", "");
        // Sets the length without writing the contents, as progress depends only on the size of
        // new.part. A file longer than expected is still reported as 1.
        ASSERT_EQ(truncate((folder + "/new.part").c_str(), c.bytes), 0);
        EXPECT_NEAR(soundfont_progress(data.c_str()), c.progress, 1e-6) << c.bytes;
    }
    struct Name {
        const char *name;
        bool sf2;
    } names[] = {{"a.sf2", true}, {"A.SF2", true}, {".sf2", false}, {"sf2", false}, {"a.sf2x", false}, {"", false}};
    for (const Name &n : names) EXPECT_EQ(has_sf2_end(n.name), n.sf2) << n.name;
}

// Downloads from a folder named by KLB_SOUNDFONT_URL.
TEST_F(SoundFont, Download) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    std::string site = test_tmpdir("sfsite");
    std::string sf = small_sf2("general user");
    write_text(site + "/GeneralUser-GS.sf2", sf);
    soundfont_expect_digest(digest_of(sf).c_str());
    // A file URL lets the real curl fetch from a local folder, with no server or network.
    setenv("KLB_SOUNDFONT_URL", ("file://" + site).c_str(), 1);
    char name[256] = "", msg[1200] = "";

    // With its licence text, replacing what was there.
    write_text(site + "/GeneralUser-GS-LICENSE.txt", "licence text");
    run_command("mkdir -p '" + folder + "'");
    write_text(folder + "/Mine.sf2", "mine");
    ASSERT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), 0) << msg;
    EXPECT_STREQ(name, "GeneralUser-GS.sf2");
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"GeneralUser-GS-LICENSE.txt", "GeneralUser-GS.sf2"}));
    EXPECT_EQ(read_text(folder + "/GeneralUser-GS.sf2"), sf);

    // Without one: the old licence text goes too.
    unlink((site + "/GeneralUser-GS-LICENSE.txt").c_str());
    ASSERT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(listing(folder), std::vector<std::string>{"GeneralUser-GS.sf2"});

    // An error page of 20 kB instead of the SoundFont.
    std::string page(20480, 'e');
    write_text(site + "/GeneralUser-GS.sf2", page);
    EXPECT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), IMPORT_DOWNLOAD_FAILED);
    // The message gives size and digest of what did arrive, which tells an error page from a
    // damaged file.
    EXPECT_EQ(std::string(msg), "file://" + site + "/GeneralUser-GS.sf2 is not GeneralUser GS 2.0.3 (20480 bytes, sha256 " +
                                    digest_of(page) + ")");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"GeneralUser-GS.sf2"});
    EXPECT_EQ(read_text(folder + "/GeneralUser-GS.sf2"), sf);

    // Nothing there.
    unlink((site + "/GeneralUser-GS.sf2").c_str());
    EXPECT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), IMPORT_DOWNLOAD_FAILED);
    // 37 is curl's code for a file URL it could not read.
    EXPECT_TRUE(has(msg, "curl: (37)")) << msg;
    EXPECT_EQ(listing(folder), std::vector<std::string>{"GeneralUser-GS.sf2"});
    unsetenv("KLB_SOUNDFONT_URL");
}

// Over HTTPS: a missing file is curl's 404, and an empty override means the
// project's own location (asked of a curl stand-in, which records it).
TEST_F(SoundFont, DownloadLocations) {
    if (!have_tool("curl") || !have_tool("openssl") || !have_tool("python3"))
        GTEST_SKIP() << "needs curl, openssl and python3";
    std::string site = test_tmpdir("sfhttps");
    HttpsServer server;
    ASSERT_EQ(server.start(site), "");
    setenv("KLB_SOUNDFONT_URL", (server.base + "/files").c_str(), 1);
    char name[256] = "", msg[1200] = "";
    EXPECT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), IMPORT_DOWNLOAD_FAILED);
    EXPECT_TRUE(has(msg, "404")) << msg;
    // A failed download must not leave its partial file behind.
    EXPECT_NE(access((folder + "/new.part").c_str(), F_OK), 0);

    std::string bin = test_tmpdir("sfcurl"), record = bin + "/urls";
    write_text(bin + "/curl", "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> " + record + "\nexit 6\n");
    chmod((bin + "/curl").c_str(), 0755);
    std::string path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    setenv("KLB_SOUNDFONT_URL", "", 1);
    EXPECT_EQ(soundfont_download(data.c_str(), name, sizeof name, msg, sizeof msg), IMPORT_DOWNLOAD_FAILED);
    // Restored at once, so that whatever runs next finds the real curl again.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(read_text(record),
              "https://github.com/kilnbrook/kilnbrook2/releases/download/soundfont-generaluser-gs-2.0.3/"
              "GeneralUser-GS.sf2\n");
    unsetenv("KLB_SOUNDFONT_URL");
}
