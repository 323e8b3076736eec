#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/update.h"
#include "recomp/sha256.h"
#include "runtime/log.h"
#include "tests/https.h"
#include "tests/testutil.h"

static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The buffer holds 64 hex digits and the closing zero.
static std::string digest_of_file(const std::string &path) {
    std::string bytes = read_text(path);
    char d[65];
    sha256_hex(bytes.data(), bytes.size(), d);
    return d;
}

// Polls until the updater is in none of its three busy states, for about 3000 * 10 ms = 30
// seconds. On a timeout it returns the busy state, so the caller's comparison fails instead of
// hanging. It returns at once if the state is not busy, so callers rely on update_check and
// update_start having left the former end state when they return.
static UpdateState settle(void) {
    UpdateState s = UPDATE_IDLE;
    for (int i = 0; i < 3000; i++) {
        s = update_state();
        if (s != UPDATE_CHECKING && s != UPDATE_DOWNLOADING && s != UPDATE_INSTALLING) return s;
        usleep(10000);
    }
    return s;
}

// A stand-in program: "--version" answers like the real one, anything else
// records its arguments in STARTED and ends.
static std::string program(const std::string &version, const std::string &started, int version_status = 0) {
    // A nonzero version_status still prints the version but makes the "--version" run fail, which
    // stands for a program that does not start. Otherwise each argument goes on a line of its own,
    // so one with a space in it can be told from two. The record's path stands in single quotes
    // and must not contain one.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"Kilnbrook II " + version + " test\"; exit " +
           std::to_string(version_status) + "; fi\nprintf '%s\\n' \"$@\" > '" + started + "'\n";
}

// Deletes the folder first, so a repeated call also clears what an earlier case installed or added
// there. It makes the installed folder as well as the one that goes into an archive.
static void make_folder(const std::string &dir, const std::string &version, const std::string &started,
                        int version_status = 0) {
    run_command("rm -rf '" + dir + "' && mkdir -p '" + dir + "/tcc/config'");
    write_text(dir + "/kilnbrook-tcc", program(version, started, version_status));
    chmod((dir + "/kilnbrook-tcc").c_str(), 0755);
    write_text(dir + "/RELEASE", "kilnbrook-build sha=abc time=1 version=" + version + "\n");
    write_text(dir + "/tcc/config/game.json", "{}");
}

// Spoils inside the archive. make_archive applies them before offer takes the size, digest and
// signature, so those still match and the fault has to be found while unpacking or trying the new
// folder.
enum Archive { GOOD, NO_MARKER, NO_START, ESCAPE, LINK, TWO_TOPS, CORRUPT, REAL_PROGRAM };
enum Size { SIZE_RIGHT, SIZE_TEXT, SIZE_WRONG, SIZE_NONE };
enum Digest { DIGEST_RIGHT, DIGEST_UPPER, DIGEST_WRONG, DIGEST_NONE };
// SIG_NOT_LISTED makes a valid signature file but leaves it out of the feed; SIG_ABSENT lists one
// that does not exist. SIG_OTHER_FILE uses the right key on other content.
enum Signature { SIG_RIGHT, SIG_OTHER_KEY, SIG_OTHER_FILE, SIG_NOT_LISTED, SIG_ABSENT, SIG_GARBAGE, SIG_MINISIGN };

class Update : public testing::Test {
protected:
    std::string root, install, data, feed, assets, sign, started;
    // argv points into the strings of args_text, so args_text must not change once argv is filled.
    // Both are members and therefore last as long as the test.
    std::vector<std::string> args_text;
    std::vector<char *> argv;
    void SetUp() override {
        root = test_tmpdir("update");
        install = root + "/kilnbrook2";
        data = root + "/data/";
        feed = root + "/feed";
        assets = feed + "/assets";
        started = root + "/started";
        run_command("mkdir -p '" + feed + "/releases/tags' '" + assets + "' '" + data + "'");
        sign = binary_path("tools/sign_release");
        ASSERT_EQ(run_command(sign + " keygen " + root + "/release.pub " + root + "/release.sec"), 0);
        ASSERT_EQ(run_command(sign + " keygen " + root + "/other.pub " + root + "/other.sec"), 0);
        // The updater is given the public half of the release key only, so a signature made with
        // other.sec has to be refused.
        update_test_setup(install.c_str(), read_text(root + "/release.pub").c_str());
        setenv("KLB_UPDATE_URL", ("file://" + feed).c_str(), 1);
        args_text = {"kilnbrook-tcc", "--user-dir", data, "-v", "two words"};
        for (std::string &a : args_text) argv.push_back(a.data());
        // A closing null as in main's argv; the count passed below leaves it out.
        argv.push_back(nullptr);
        update_arguments((int)args_text.size(), argv.data());
        make_folder(install, "1.0", started + "-1.0");
    }
    // The environment outlives the test, and a URL left set would change what update_possible says
    // in a later one.
    void TearDown() override { unsetenv("KLB_UPDATE_URL"); }

    static std::string marker(const std::string &sha, long long time, const std::string &version) {
        return "kilnbrook-build sha=" + sha + " time=" + std::to_string(time) + " version=" + version;
    }
    // An hour after this build's own time, so that a release marked with it counts as newer.
    static long long later() { return rt_revision_time + 3600; }

    // body goes into the JSON text as it is, so it must hold no quotes or line breaks. where is
    // "latest" for the stable channel or "tags/nightly" for the nightly one.
    void write_feed(const std::string &where, const std::string &body, const std::string &asset_rows) {
        write_text(feed + "/releases/" + where,
                   "{\"tag_name\": \"v\", \"body\": \"" + body + "\", \"assets\": [" + asset_rows + "]}");
    }
    // extra is added after the URL and has to bring its own leading comma.
    static std::string row(const std::string &name, const std::string &url, const std::string &extra = "") {
        return "{\"name\": \"" + name + "\", \"browser_download_url\": \"" + url + "\"" + extra + "}";
    }

    // The release archive of version, made as the release steps make it (or
    // spoiled as the case asks); its path.
    std::string make_archive(const std::string &version, Archive kind) {
        std::string name = "kilnbrook2-" + version + "-linux-x86_64.tar.gz", path = assets + "/" + name;
        std::string build = test_tmpdir("release"), top = "kilnbrook2-" + version;
        make_folder(build + "/" + top, version, started + "-" + version, kind == NO_START ? 1 : 0);
        if (kind == NO_MARKER) unlink((build + "/" + top + "/RELEASE").c_str());
        if (kind == REAL_PROGRAM)
            run_command("cp '" + binary_path("kilnbrook-tcc") + "' '" + build + "/" + top + "/kilnbrook-tcc'");
        std::string cmd = "tar -czf '" + path + "' -C '" + build + "' " + top;
        if (kind == TWO_TOPS) {
            run_command("mkdir -p '" + build + "/second'");
            cmd += " second";
        }
        if (kind == ESCAPE || kind == LINK) {
            // Members that tar itself would not make from a folder.
            std::string evil = kind == ESCAPE ? "ti = tarfile.TarInfo(top + '/../../evil'); ti.size = 4; "
                                                "t.addfile(ti, io.BytesIO(b'evil'))"
                                              : "ti = tarfile.TarInfo(top + '/link'); ti.type = tarfile.SYMTYPE; "
                                                "ti.linkname = '" + root + "'; t.addfile(ti); "
                                                "ti = tarfile.TarInfo(top + '/link/evil'); ti.size = 4; "
                                                "t.addfile(ti, io.BytesIO(b'evil'))";
            // The ESCAPE member, top/../../evil, climbs one level above the folder it is unpacked
            // in. The LINK case first adds a symlink to root and then a file below that link,
            // which would land in root. expect_untouched looks for the file named evil.
            cmd = "cd '" + build + "' && python3 -c \"import io, tarfile; top = '" + top +
                  "'; t = tarfile.open('" + path + "', 'w:gz', format=tarfile.GNU_FORMAT); t.add(top); " + evil +
                  "; t.close()\"";
        }
        EXPECT_EQ(run_command(cmd), 0) << cmd;
        // Changes up to 64 bytes from a third of the way in, for example bytes 300 to 363 of a
        // 900-byte archive. The length stays the same, and the digest is taken later, so only the
        // unpacking can notice.
        if (kind == CORRUPT) {
            std::string bytes = read_text(path);
            for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64 && i < bytes.size(); i++) bytes[i] ^= 0x5a;
            write_text(path, bytes);
        }
        return path;
    }

    // Publishes version as the stable release with the asked-for spoils.
    void offer(const std::string &version, Archive kind, Size size, Digest digest, Signature sig) {
        std::string path = make_archive(version, kind);
        std::string name = path.substr(path.rfind('/') + 1);
        std::string key = sig == SIG_OTHER_KEY ? "other" : "release";
        if (sig == SIG_OTHER_FILE) {
            write_text(root + "/decoy", "another file");
            run_command(sign + " sign " + root + "/release.sec " + root + "/decoy");
            rename((root + "/decoy.minisig").c_str(), (path + ".minisig").c_str());
        } else if (sig == SIG_GARBAGE) {
            write_text(path + ".minisig", "untrusted comment: x\nnot base64 at all\n");
        } else if (sig == SIG_MINISIGN) {
            // With its input from /dev/null, minisign cannot sit waiting for someone to type a
            // password.
            EXPECT_EQ(run_command("minisign -S -s " + root + "/release.sec -m '" + path + "' </dev/null"), 0);
        } else if (sig != SIG_ABSENT) {
            EXPECT_EQ(run_command(sign + " sign " + root + "/" + key + ".sec '" + path + "'"), 0);
        }
        struct stat st;
        stat(path.c_str(), &st);
        std::string extra;
        if (size == SIZE_RIGHT) extra += ", \"size\": " + std::to_string(st.st_size);
        if (size == SIZE_TEXT) extra += ", \"size\": \"" + std::to_string(st.st_size) + "\"";
        // Seven bytes more than the file has, so a complete download looks cut short.
        if (size == SIZE_WRONG) extra += ", \"size\": " + std::to_string(st.st_size + 7);
        std::string d = digest_of_file(path);
        if (digest == DIGEST_UPPER)
            for (char &c : d) c = (char)toupper(c);
        // Swapping the first digit for one that is sure to differ keeps the digest well formed but
        // wrong.
        if (digest == DIGEST_WRONG) d[0] = d[0] == '0' ? '1' : '0';
        if (digest != DIGEST_NONE) extra += ", \"digest\": \"sha256:" + d + "\"";
        // The macOS row comes first and its URL leads nowhere, so the updater has to pick its
        // asset by name and not by position.
        std::string rows = row("kilnbrook2-" + version + "-macos-arm64.dmg", "file:///nowhere.dmg") + ", " +
                           row(name, "file://" + path, extra);
        if (sig != SIG_NOT_LISTED) rows += ", " + row(name + ".minisig", "file://" + path + ".minisig");
        write_feed("latest", marker("f00dfeed", later(), version), rows);
    }

    // The install is as it was: its program, its marker, nothing beside it.
    void expect_untouched(const std::string &what) {
        std::string out;
        EXPECT_EQ(run_command("'" + install + "/kilnbrook-tcc' --version", &out), 0) << what;
        EXPECT_EQ(out, "Kilnbrook II 1.0 test\n") << what;
        EXPECT_TRUE(has(read_text(install + "/RELEASE"), "version=1.0")) << what;
        EXPECT_FALSE(exists(install + ".new")) << what;
        EXPECT_FALSE(exists(install + ".old")) << what;
        EXPECT_FALSE(exists(root + "/evil")) << what;
        EXPECT_FALSE(exists(feed + "/evil")) << what;
    }
};

TEST_F(Update, Possible) {
    // The cases run in order and a removed RELEASE is not put back, so those with a marker must
    // come first. Either the marker or a nonempty KLB_UPDATE_URL makes an update possible; an
    // empty one counts like an unset one.
    struct Case {
        bool marker;
        const char *url;
        bool possible;
    } cases[] = {{true, nullptr, true}, {false, "file:///x", true}, {false, "", false}, {false, nullptr, false}};
    for (const Case &c : cases) {
        if (!c.marker) unlink((install + "/RELEASE").c_str());
        if (c.url)
            setenv("KLB_UPDATE_URL", c.url, 1);
        else
            unsetenv("KLB_UPDATE_URL");
        EXPECT_EQ(update_possible(), c.possible) << c.marker << " " << (c.url ? c.url : "(unset)");
    }
}

// What a check makes of the feed.
TEST_F(Update, Check) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    std::string archive = make_archive("2.0", GOOD);
    std::string linux_row = row("kilnbrook2-2.0-linux-x86_64.tar.gz", "file://" + archive, ", \"size\": \"x\"");
    std::string mac_row = row("kilnbrook2-2.0-macos-arm64.dmg", "file:///x.dmg");
    // The revision up to a "+", so "1234567+x" would give "1234567". With fewer than 7 characters
    // the "this build" case cannot be recognised by its sha, and the later time then makes it an
    // available update.
    std::string mine(rt_revision, strcspn(rt_revision, "+"));
    bool sha_compared = mine.size() >= 7;
    struct Case {
        const char *what;
        std::string body, rows;
        UpdateState state;
        const char *error;
    } cases[] = {
        {"newer", marker("f00dfeed", later(), "2.0"), mac_row + ", " + linux_row, UPDATE_AVAILABLE, ""},
        {"this build", marker(mine.substr(0, 7), later(), "2.0"), linux_row,
         sha_compared ? UPDATE_CURRENT : UPDATE_AVAILABLE, ""},
        {"older", marker("f00dfeed", rt_revision_time - 60, "0.9"), linux_row, UPDATE_CURRENT, ""},
        {"no archive for this platform", marker("f00dfeed", later(), "2.0"), mac_row, UPDATE_CURRENT, ""},
        {"name with ..", marker("f00dfeed", later(), "2.0"),
         row("kilnbrook2-..-linux-x86_64.tar.gz", "file://" + archive), UPDATE_CURRENT, ""},
        {"name with /", marker("f00dfeed", later(), "2.0"), row("a/kilnbrook2-linux-x86_64.tar.gz", "file://" + archive),
         UPDATE_CURRENT, ""},
        {"no marker", "Bug fixes.", linux_row, UPDATE_FAILED, "the release does not say which build it is"},
        {"marker without version", "kilnbrook-build sha=f00dfeed time=99999999999", linux_row, UPDATE_FAILED,
         "the release does not say which build it is"},
    };
    for (const Case &c : cases) {
        write_feed("latest", c.body, c.rows);
        update_check(1, data.c_str());
        EXPECT_EQ(settle(), c.state) << c.what;
        // Only a failed case fixes the message. For the others both sides are update_error(), so
        // the comparison says nothing about the text.
        EXPECT_EQ(std::string(update_error()), c.state == UPDATE_FAILED ? c.error : update_error()) << c.what;
        if (c.state == UPDATE_AVAILABLE) {
            EXPECT_STREQ(update_version(), "2.0") << c.what;
        }
    }

    // Answers that are no feed.
    write_text(feed + "/releases/latest", "<html><body>Rate limit</body></html>");
    update_check(1, data.c_str());
    EXPECT_EQ(settle(), UPDATE_FAILED);
    EXPECT_TRUE(has(update_error(), "GitHub's answer: ")) << update_error();
    unlink((feed + "/releases/latest").c_str());
    update_check(1, data.c_str());
    EXPECT_EQ(settle(), UPDATE_FAILED);
    EXPECT_TRUE(has(update_error(), "curl: (37)")) << update_error();

    // The nightly channel reads its own release; channel 0 checks nothing.
    write_feed("tags/nightly", marker("f00dfeed", later(), "nightly-7"), linux_row);
    update_check(2, data.c_str());
    EXPECT_EQ(settle(), UPDATE_AVAILABLE);
    EXPECT_STREQ(update_version(), "nightly-7");
    // The state is read without settle: channel 0 must start no check, so the result of the
    // nightly check just before still stands.
    update_check(0, data.c_str());
    EXPECT_EQ(update_state(), UPDATE_AVAILABLE);
}

// An install from a local feed, and every way it must refuse one; the
// running install stays whole each time.
TEST_F(Update, Install) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    struct Case {
        const char *what;
        Archive archive;
        Size size;
        Digest digest;
        Signature sig;
        const char *error;  // nullptr: installed and started
    } cases[] = {
        {"good", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, nullptr},
        {"size as text, digest in capitals", GOOD, SIZE_TEXT, DIGEST_UPPER, SIG_RIGHT, nullptr},
        {"no size listed", GOOD, SIZE_NONE, DIGEST_RIGHT, SIG_RIGHT, nullptr},
        {"wrong digest", GOOD, SIZE_RIGHT, DIGEST_WRONG, SIG_RIGHT, "the download's sha256 does not match the release"},
        {"no digest", GOOD, SIZE_RIGHT, DIGEST_NONE, SIG_RIGHT, "the release lists no sha256 for the download"},
        {"wrong size", GOOD, SIZE_WRONG, DIGEST_RIGHT, SIG_RIGHT, "the download is incomplete"},
        {"signed by another key", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_OTHER_KEY,
         "the download's signature is not valid: the signature is by key "},
        {"signature of another file", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_OTHER_FILE,
         "the download's signature is not valid: the signature does not match the file"},
        {"signature garbled", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_GARBAGE,
         "the download's signature is not valid: the signature is not in minisign's format"},
        {"no signature listed", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_NOT_LISTED,
         "the release lists no signature for the download"},
        {"signature listed, not there", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_ABSENT,
         "cannot download the signature: curl: (37)"},
        {"corrupt archive", CORRUPT, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, "is cut short or damaged"},
        {"member outside the folder", ESCAPE, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, "is not inside the archive's one folder"},
        {"link member", LINK, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, "link in "},
        {"two folders", TWO_TOPS, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, "is not inside the archive's one folder"},
        {"no RELEASE", NO_MARKER, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT, "the update has no RELEASE file"},
        {"program does not start", NO_START, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT,
         "the new program does not start: " },
    };
    // Each case gets a version of its own, so neither an archive nor a start record left by an
    // earlier case can be taken for this one's.
    int n = 0;
    for (const Case &c : cases) {
        std::string version = "2." + std::to_string(n++);
        make_folder(install, "1.0", started + "-1.0");
        // SoundFonts put into the installed folder move to the new one.
        run_command("mkdir -p '" + install + "/soundfonts'");
        write_text(install + "/soundfonts/Mine.sf2", "mine");
        offer(version, c.archive, c.size, c.digest, c.sig);
        update_check(1, data.c_str());
        // Even a spoiled release is reported as available, since the check reads the feed only.
        // Download, digest, signature and archive are judged after update_start.
        ASSERT_EQ(settle(), UPDATE_AVAILABLE) << c.what << ": " << update_error();
        update_start();
        UpdateState end = settle();
        std::string archive = data + "update/kilnbrook2-" + version + "-linux-x86_64.tar.gz";
        if (!c.error) {
            ASSERT_EQ(end, UPDATE_RELAUNCHED) << c.what << ": " << update_error();
            EXPECT_TRUE(has(read_text(install + "/RELEASE"), "version=" + version)) << c.what;
            EXPECT_FALSE(exists(install + ".new")) << c.what;
            EXPECT_FALSE(exists(archive)) << c.what;
            EXPECT_EQ(read_text(install + "/soundfonts/Mine.sf2"), "mine") << c.what;
            std::string got;
            // The new program runs as a process of its own and may write its record after the
            // state has changed, so the file is polled for up to about 5 seconds. This counts on
            // read_text giving an empty string while the file is missing.
            for (int i = 0; i < 500 && got.empty(); i++, usleep(10000)) got = read_text(started + "-" + version);
            // The arguments of the first start without the program name, with "two words" still a
            // single argument.
            EXPECT_EQ(got, "--user-dir\n" + data + "\n-v\ntwo words\n") << c.what;
            continue;
        }
        EXPECT_EQ(end, UPDATE_FAILED) << c.what;
        EXPECT_TRUE(has(update_error(), c.error)) << c.what << ": " << update_error();
        expect_untouched(c.what);
        EXPECT_EQ(read_text(install + "/soundfonts/Mine.sf2"), "mine") << c.what;
        // What failed its size test stays, as does a verified archive that did
        // not install; nothing that failed a digest or signature does.
        EXPECT_EQ(exists(archive), c.size == SIZE_WRONG || c.archive != GOOD) << c.what;
        // The signature file must be gone after a refusal, even where the archive stays.
        EXPECT_FALSE(exists(archive + ".minisig")) << c.what;
    }
}

// Outside tools that fail, and a folder that is no release, stop the install
// before the swap.
TEST_F(Update, InstallStops) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    std::string bin = test_tmpdir("updbin"), path = getenv("PATH");
    struct Case {
        const char *what, *tar, *error;
        bool marker;
    } cases[] = {
        {"tar fails", "exit 2", "tar exited with status 2", true},
        {"tar killed", "kill -9 $$", "tar was ended by signal 9", true},
        {"tar unpacks nothing", "exit 0", "the update unpacked no folder", true},
        {"not a released folder", nullptr, "is not a released Kilnbrook II folder", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string version = "3." + std::to_string(n++);
        make_folder(install, "1.0", started + "-1.0");
        // Has to come before PATH is changed, because offer runs tar itself to pack the archive.
        offer(version, GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT);
        // The set KLB_UPDATE_URL still lets the check run without a marker, so the refusal comes
        // from the install step.
        if (!c.marker) unlink((install + "/RELEASE").c_str());
        if (c.tar) {
            // A fake tar placed ahead of the real one in PATH. In the "killed" case $$ is the
            // script's own process id, so it ends by signal 9 instead of with an exit status.
            write_text(bin + "/tar", std::string("#!/bin/sh\n") + c.tar + "\n");
            chmod((bin + "/tar").c_str(), 0755);
            setenv("PATH", (bin + ":" + path).c_str(), 1);
        }
        update_check(1, data.c_str());
        ASSERT_EQ(settle(), UPDATE_AVAILABLE) << c.what;
        update_start();
        EXPECT_EQ(settle(), UPDATE_FAILED) << c.what;
        // Restored before the next round, whose offer needs the real tar.
        setenv("PATH", path.c_str(), 1);
        EXPECT_TRUE(has(update_error(), c.error)) << c.what << ": " << update_error();
        // Puts back the marker the case itself removed, since expect_untouched looks for
        // version=1.0 in it.
        if (!c.marker) write_text(install + "/RELEASE", "kilnbrook-build sha=abc time=1 version=1.0\n");
        expect_untouched(c.what);
    }
}

// The real program passes the check of the new folder, and a signature made
// by minisign itself is one the update takes.
TEST_F(Update, RealProgramAndMinisign) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    // Without minisign installed the test still covers the real program, signed by the project's
    // own tool.
    Signature sig = have_tool("minisign") ? SIG_MINISIGN : SIG_RIGHT;
    offer("4.0", REAL_PROGRAM, SIZE_RIGHT, DIGEST_RIGHT, sig);
    update_check(1, data.c_str());
    ASSERT_EQ(settle(), UPDATE_AVAILABLE) << update_error();
    update_start();
    ASSERT_EQ(settle(), UPDATE_RELAUNCHED) << update_error();
    std::string out;
    EXPECT_EQ(run_command("'" + install + "/kilnbrook-tcc' --version", &out), 0);
    // The binary reports its own rt_revision, not the 4.0 in the release marker. Position 0 means
    // the output must begin with this text; the build details after it are not compared.
    EXPECT_EQ(out.find(std::string("Kilnbrook II ") + rt_revision + ", Linux x86-64, built "), 0u) << out;
}

// Over HTTPS from start to end, as from the release service.
TEST_F(Update, OverHttps) {
    if (!have_tool("curl") || !have_tool("openssl") || !have_tool("python3"))
        GTEST_SKIP() << "needs curl, openssl and python3";
    HttpsServer server;
    // start returns an error text, and an empty one means the server is running.
    ASSERT_EQ(server.start(feed), "");
    offer("5.0", GOOD, SIZE_RIGHT, DIGEST_RIGHT, SIG_RIGHT);
    std::string text = read_text(feed + "/releases/latest");
    for (size_t at; (at = text.find("file://" + feed)) != std::string::npos;)
        text.replace(at, 7 + feed.size(), server.base + "/files");
    write_text(feed + "/releases/latest", text);
    setenv("KLB_UPDATE_URL", (server.base + "/files").c_str(), 1);
    update_check(1, data.c_str());
    ASSERT_EQ(settle(), UPDATE_AVAILABLE) << update_error();
    update_start();
    ASSERT_EQ(settle(), UPDATE_RELAUNCHED) << update_error();
    EXPECT_TRUE(has(read_text(install + "/RELEASE"), "version=5.0"));
}
