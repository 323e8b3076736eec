#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "recomp/sha256.h"
#include "runtime/install.h"
#include "runtime/jobs.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

// Configurations live in tcc/config beside the running program, here the
// test program's own folder in the build tree.
static std::string config_dir() { return std::string(platform_base_dir()) + "tcc/config"; }

static std::string digest_of(const std::string &bytes) {
    char d[65];
    sha256_hex(bytes.data(), bytes.size(), d);
    return d;
}

static void make_game(const std::string &dir, const std::string &exe, bool drivers = true) {
    mkdir(dir.c_str(), 0755);
    write_text(dir + "/h2.exe", exe);
    for (const char *sub : {"data", "gfx"}) mkdir((dir + "/" + sub).c_str(), 0755);
    write_text(dir + "/data/Map01.wld", std::string(3000, 'm'));
    write_text(dir + "/gfx/pic.lbm", "pic");
    if (drivers) {
        mkdir((dir + "/drivers").c_str(), 0755);
        write_text(dir + "/drivers/adlib.mdi", "AIL3MDI");
    }
}

class Install : public testing::Test {
protected:
    std::string data, games, exe = "MZ known game", config, decoy;
    void SetUp() override {
        // The data folder is fixed for the process once asked for.
        static std::string shared = test_tmpdir("installdata");
        data = shared;
        games = test_tmpdir("installsrc");
        chmod(data.c_str(), 0777);
        chmod(games.c_str(), 0777);
        opt_user_dir = data.c_str();
        remove_tree(module_installed_dir());
        run_command("mkdir -p '" + config_dir() + "'");
        // A file sorting first that names the digest in its text but not as
        // its "sha256": the copy must not accept on that alone.
        // Test processes run side by side: each has files of its own.
        std::string pid = std::to_string(getpid());
        // A game of its own too: another process's configuration must not match it.
        exe = "MZ known game " + pid;
        config = config_dir() + "/zz-install-test-" + pid + ".json";
        decoy = config_dir() + "/aa-install-decoy-" + pid + ".json";
        write_text(decoy,
                   "{\"sha256\": \"0\", \"note\": \"" + digest_of("MZ decoy") + "\"}");
        write_text(config, "{\"sha256\": \"" + digest_of(exe) + "\", \"delta\": 0}");
    }
    void TearDown() override {
        unlink(config.c_str());
        unlink(decoy.c_str());
    }
    std::string dest() { return std::string(module_installed_dir()); }
};

TEST_F(Install, CopiesCanonicalNamesAndReportsProgress) {
    make_game(games + "/g", exe);
    JobProgress progress = {};
    char message[4400] = "";
    ASSERT_EQ(module_install((games + "/g").c_str(), &progress, message, sizeof message), 0) << message;
    EXPECT_EQ(read_text(dest() + "/H2.EXE"), exe);
    EXPECT_EQ(read_text(dest() + "/DATA/Map01.wld").size(), 3000u);  // inner names keep their case
    EXPECT_EQ(read_text(dest() + "/GFX/pic.lbm"), "pic");
    EXPECT_EQ(read_text(dest() + "/DRIVERS/adlib.mdi"), "AIL3MDI");
    struct stat st;
    EXPECT_NE(stat((dest() + "/SAVE").c_str(), &st), 0);  // optional rows absent in the source
    EXPECT_EQ(progress.total.load(), (int)((exe.size() + 3000 + 3 + 7) / 1024));
    EXPECT_EQ(progress.done.load(), progress.total.load());
    char name[256];
    EXPECT_TRUE(module_installed(name, sizeof name));
    EXPECT_EQ(std::string(name), config.substr(config.rfind('/') + 1));
    EXPECT_EQ(std::string(module_game_dir()), dest());
}

TEST_F(Install, RefusesFoldersItCannotPlay) {
    make_game(games + "/nodrivers", exe, false);
    make_game(games + "/foreign", "MZ decoy");
    mkdir((games + "/empty").c_str(), 0755);
    struct Case { std::string dir; int code; std::string message; } cases[] = {
        {games + "/nodrivers", IMPORT_MISSING_GAME_FILES,
         games + "/nodrivers has no DRIVERS; choose the folder Die Hollmer II is installed in"},
        {games + "/foreign", IMPORT_UNKNOWN_GAME_EXE,
         "this build of Kilnbrook II has no version configuration for the H2.EXE in " + games + "/foreign (sha256 " +
             digest_of("MZ decoy") + "): configurations go into " + config_dir() +
             "; their format is described in README.md under \"Version configurations\""},
        {games + "/empty", IMPORT_NO_GAME_EXE,
         "there is no H2.EXE in " + games + "/empty; choose the folder Die Hollmer II is installed in"},
    };
    for (auto &c : cases) {
        char message[4400] = "";
        EXPECT_EQ(module_install(c.dir.c_str(), nullptr, message, sizeof message), c.code);
        EXPECT_EQ(message, c.message);
    }
    char name[256];
    EXPECT_FALSE(module_installed(name, sizeof name));
}

struct FailArgs {
    const char *source;
    int result;
};

static void install_as_nobody(void *p) {
    FailArgs *a = (FailArgs *)p;
    // Root reads any file; drop to an unprivileged user so the unreadable
    // file really fails the copy.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    char message[4400];
    int code = module_install(a->source, nullptr, message, sizeof message);
    fprintf(stderr, "%d %s\n", code, message);
    _exit(code == IMPORT_COPY_FAILED && strstr(message, "cannot copy") ? 0 : 1);
}

TEST_F(Install, AFailedCopyLeavesThePreviousCopyWhole) {
    make_game(games + "/g", exe);
    char message[4400];
    ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
    run_command("chmod -R a+rwX '" + data + "'");
    make_game(games + "/bad", exe);
    write_text(games + "/bad/gfx/secret.lbm", "x");
    chmod((games + "/bad/gfx/secret.lbm").c_str(), 0);
    run_command("chmod -R a+rX '" + games + "/bad/data' '" + games + "/bad/drivers'");
    std::string bad = games + "/bad";
    FailArgs args = {bad.c_str(), 0};
    std::string out;
    EXPECT_EQ(run_forked(install_as_nobody, &args, &out), 0) << out;
    EXPECT_EQ(read_text(dest() + "/GFX/pic.lbm"), "pic");
    struct stat st;
    EXPECT_NE(stat((dest() + ".new").c_str(), &st), 0);
    EXPECT_NE(stat((dest() + ".old").c_str(), &st), 0);
}

TEST_F(Install, SymbolicLinksAreNeitherCopiedNorFollowed) {
    std::string outside = test_tmpdir("outside");
    write_text(outside + "/precious", "keep");
    make_game(games + "/g", exe);
    symlink(outside.c_str(), (games + "/g/data/link").c_str());
    char message[4400];
    ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
    struct stat st;
    EXPECT_NE(lstat((dest() + "/DATA/link").c_str(), &st), 0);
    // Removal of a tree holding a link removes the link, not what it names.
    symlink(outside.c_str(), (dest() + "/DATA/link2").c_str());
    remove_tree(dest().c_str());
    EXPECT_EQ(read_text(outside + "/precious"), "keep");
}

static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static void install_big(void *source) {
    char message[4400];
    module_install((const char *)source, nullptr, message, sizeof message);
}

// The copy is killed while it writes a large file: the previous copy is
// still the installed one, and the next installation clears the remains.
TEST_F(Install, AKilledCopyLeavesThePreviousCopyWhole) {
    make_game(games + "/g", exe);
    char message[4400];
    ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
    make_game(games + "/big", exe);
    write_text(games + "/big/gfx/pic.lbm", "new pic");
    // Sparse: long to copy, nothing to store.
    std::string big = games + "/big/data/big.wld";
    write_text(big, "");
    ASSERT_EQ(truncate(big.c_str(), 1LL << 30), 0);

    std::string d = dest(), source = games + "/big", partial = d + ".new/DATA/big.wld";
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        install_big((void *)source.c_str());
        _exit(0);
    }
    // The large file is opened in game.new when its copy starts.
    for (int i = 0; i < 20000 && !exists(partial); i++) usleep(500);
    // A copy in progress is no remains: looking the copy up leaves it be,
    // and a second installation does not start over it.
    module_installed_dir();
    EXPECT_TRUE(exists(partial));
    EXPECT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), IMPORT_COPY_FAILED);
    EXPECT_EQ(std::string(message), "cannot copy the game into " + d + ": another copy into it is running");
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before it could be stopped";
    ASSERT_TRUE(exists(partial));

    // The next start (or installation) removes the remains and says so.
    log_level = LOG_INFO;
    std::string log = stderr_of([] { module_installed_dir(); });
    log_level = LOG_WARN;
    EXPECT_EQ(log, "[info] install: removed " + d + ".new, the remains of an interrupted installation\n");
    EXPECT_FALSE(exists(d + ".new"));

    char name[256];
    EXPECT_TRUE(module_installed(name, sizeof name));
    EXPECT_EQ(read_text(dest() + "/GFX/pic.lbm"), "pic");
    EXPECT_FALSE(exists(dest() + "/DATA/big.wld"));
    ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
    EXPECT_FALSE(exists(dest() + ".new"));
    EXPECT_FALSE(exists(dest() + ".old"));
}

// Whatever point an installation is stopped at, a copy is installed and the
// next installation starts clean.
TEST_F(Install, EveryStopPointLeavesAnInstalledCopy) {
    make_game(games + "/g", exe);
    make_game(games + "/g2", exe);
    write_text(games + "/g2/gfx/pic.lbm", "new pic");
    struct Case {
        const char *stop;
        bool game, fresh, old;  // which folders the stop leaves
        const char *pic;        // the installed copy's picture afterwards
    } cases[] = {
        {"while copying", true, true, false, "pic"},
        {"between moving the copy aside and the new one in", false, true, true, "pic"},
        {"before removing the previous copy", true, false, true, "new pic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stop);
        // Asked for once: looking the copy up is what mends the state.
        std::string d = dest();
        remove_tree(d.c_str());
        char message[4400], name[256];
        ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
        // The state the stop leaves, made by hand: the previous copy, the
        // new copy (whole or in part) and the renames done so far.
        run_command("cp -r '" + games + "/g2' '" + d + ".new' && mv '" + d + ".new/gfx' '" + d + ".new/GFX'");
        if (c.old) {
            ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
        }
        if (c.game && c.old) {
            ASSERT_EQ(rename((d + ".new").c_str(), d.c_str()), 0);
        }
        ASSERT_EQ(exists(d), c.game);
        ASSERT_EQ(exists(d + ".new"), c.fresh);

        EXPECT_TRUE(module_installed(name, sizeof name));
        EXPECT_EQ(read_text(d + "/GFX/pic.lbm"), c.pic);
        ASSERT_EQ(module_install((games + "/g").c_str(), nullptr, message, sizeof message), 0) << message;
        EXPECT_EQ(read_text(d + "/GFX/pic.lbm"), "pic");
        EXPECT_FALSE(exists(d + ".new"));
        EXPECT_FALSE(exists(d + ".old"));
    }
}
