// The data folder from the options and the environment, moving the old
// folder, and the game's user data mounted into its DOS view.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/dospath.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "runtime/userdata.h"
#include "tests/testutil.h"

static bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct Env {
    const char *user_dir;  // --user-dir, below tmp
    bool headless;
    const char *xdg, *home;  // nullptr: unset; a leading '/' is below tmp
};

// Shared by the tests and the functions passed to run_forked: a test sets it first, and the
// function then builds its paths from it.
static std::string tmp;

// Only a leading '/' puts a path under tmp. An empty or relative text passes through as it is, so
// a case can set XDG_DATA_HOME to exactly "" or "relative".
static std::string below(const char *p) { return p[0] == '/' ? tmp + p : p; }

// Passed to run_forked, since it overwrites global options and environment variables that later
// cases must not inherit. The path goes to standard output, where user_dir_of picks it out from
// the log lines.
static void show_user_dir(void *arg) {
    const Env *e = (const Env *)arg;
    // Static because opt_user_dir keeps only the pointer, which must outlive the if block.
    static std::string u;
    if (e->user_dir) {
        u = below(e->user_dir);
        opt_user_dir = u.c_str();
    }
    opt_headless = e->headless;
    log_level = 2;
    e->xdg ? setenv("XDG_DATA_HOME", below(e->xdg).c_str(), 1) : unsetenv("XDG_DATA_HOME");
    e->home ? setenv("HOME", below(e->home).c_str(), 1) : unsetenv("HOME");
    const char *d = user_dir();
    printf("user_dir=%s\n", d ? d : "(none)");
}

// Returns the path that show_user_dir printed, and in log whatever came before it.
static std::string user_dir_of(Env e, std::string *log = nullptr) {
    std::string out;
    EXPECT_EQ(run_forked(show_user_dir, &e, &out), 0);
    size_t at = out.rfind("user_dir=");
    if (log) *log = out.substr(0, at);
    // Skips the 9 characters of "user_dir=" and drops the final newline: for "user_dir=(none)\n",
    // 16 characters long, it takes 16 - 10 = 6 characters, "(none)".
    std::string d = out.substr(at + 9, out.size() - at - 10);
    // Cutting the tmp prefix lets the tables hold fixed paths. "(none)" does not start with tmp
    // and stays whole.
    return d.compare(0, tmp.size(), tmp) == 0 ? d.substr(tmp.size()) : d;
}

static bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A given folder wins, headless or not. Without one, headless yields no folder; otherwise
// XDG_DATA_HOME is used if absolute, then HOME. Results end in a slash.
TEST(UserData, DataFolderFromOptionsAndEnvironment) {
    struct Case {
        Env env;
        const char *expect;
    } cases[] = {
        {{"/given/x", false, "/xdg", "/home"}, "/given/x/"},
        {{"/given/y", true, nullptr, nullptr}, "/given/y/"},
        {{nullptr, true, "/xdg", "/home"}, "(none)"},
        {{nullptr, false, "/xdg", "/home"}, "/xdg/Kilnbrook2/"},
        {{nullptr, false, nullptr, "/home"}, "/home/.local/share/Kilnbrook2/"},
        {{nullptr, false, "", "/home"}, "/home/.local/share/Kilnbrook2/"},
        {{nullptr, false, "relative", "/home"}, "/home/.local/share/Kilnbrook2/"},
        {{nullptr, false, nullptr, nullptr}, "(none)"},
    };
    for (const Case &c : cases) {
        tmp = test_tmpdir("userdir");
        std::string got = user_dir_of(c.env);
        EXPECT_EQ(got, c.expect);
        // A returned path must already exist as a folder, so user_dir has to create it along with
        // missing parents such as .local/share.
        if (got[0] == '/') {
            EXPECT_TRUE(is_dir(tmp + got)) << got;
        }
    }
    // A folder that cannot be made: a file stands in its way.
    tmp = test_tmpdir("userdir");
    // A regular file as the parent makes creation fail even for root, which permission bits would
    // not.
    write_text(tmp + "/file", "");
    std::string log;
    EXPECT_EQ(user_dir_of({"/file/sub", false, nullptr, nullptr}, &log), "(none)");
    EXPECT_TRUE(has(log, "[warn] cannot create " + tmp + "/file/sub/: ")) << log;
}

// The old folder moves when the new one is absent or empty. Once the new one holds a file, both
// must stay as they are, so that nothing in it is overwritten.
TEST(UserData, MovesTheOldDataFolder) {
    const Env env = {nullptr, false, "/xdg", nullptr};
    struct Case {
        bool new_exists, new_has_files, moved;
    } cases[] = {{false, false, true}, {true, false, true}, {true, true, false}};
    for (const Case &c : cases) {
        tmp = test_tmpdir("move");
        // mkdir makes one level at a time, so the parent has to come first.
        mkdir((tmp + "/xdg").c_str(), 0755);
        mkdir((tmp + "/xdg/Kilnbrook").c_str(), 0755);
        write_text(tmp + "/xdg/Kilnbrook/settings.ini", "fullscreen=1\n");
        if (c.new_exists) mkdir((tmp + "/xdg/Kilnbrook2").c_str(), 0755);
        if (c.new_has_files) write_text(tmp + "/xdg/Kilnbrook2/kilnbrook.log", "");
        std::string log;
        EXPECT_EQ(user_dir_of(env, &log), "/xdg/Kilnbrook2/");
        // Comparing the outcome with c.moved checks both directions: the settings must arrive
        // after a move and must not appear without one.
        EXPECT_EQ(read_text(tmp + "/xdg/Kilnbrook2/settings.ini") == "fullscreen=1\n", c.moved);
        EXPECT_EQ(is_dir(tmp + "/xdg/Kilnbrook"), !c.moved);
        EXPECT_EQ(has(log, "[info] moved the data folder " + tmp + "/xdg/Kilnbrook to " + tmp +
                               "/xdg/Kilnbrook2\n"),
                  c.moved)
            << log;
    }
}

TEST(UserData, BaseFolderIsTheExecutablesFolder) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating NUL, so the length has to come from n.
    std::string path(exe, (size_t)n);
    // The + 1 keeps the slash: "/a/b/test" gives "/a/b/".
    EXPECT_EQ(std::string(platform_base_dir()), path.substr(0, path.rfind('/') + 1));
}

// Folders to fill the save folder from. The first does not exist and must be passed over; the
// second must find SAVE on disk despite its leading backslash and other case.
static const char *const save_from[] = {"NOSUCH", "\\Save", nullptr};
static const char *const user_files[] = {"DATA\\SETUP.DAT", "SAVE\\LIST.TXT", nullptr};
// Pairs of name and content, ended by one nullptr. GAME01.SAV is also in the game's save folder,
// and that copy must win over "fresh".
static const char *const defaults[] = {"OPTIONS.INI", "sound=1\r\n", "GAME01.SAV", "fresh",
                                       nullptr};

// The bool behind arg decides whether a data folder is given. Headless is set both times, so
// without one there is no user folder to mount.
static void mount_user_data(void *arg) {
    static std::string game, data;
    game = tmp + "/game";
    data = tmp + "/data";
    game_dir = game.c_str();
    opt_user_dir = *(bool *)arg ? data.c_str() : nullptr;
    opt_headless = true;
    log_level = 2;
    user_data_mount("h2user", "SAVE", save_from, user_files, defaults);
    for (const char *p : {"SAVE\\GAME01.SAV", "SAVE\\LIST.TXT", "DATA\\SETUP.DAT"}) {
        char host[1024];
        // Adding tmp.size() skips the temporary prefix of the host path.
        printf("%s -> %s\n", p, dos_to_host(p, host, sizeof host, 1) ? host + tmp.size() : "(none)");
    }
}

TEST(UserData, MountsTheSaveFolderAndUserFiles) {
    tmp = test_tmpdir("mount");
    for (const char *d : {"/game", "/game/SAVE", "/game/SAVE/SUB", "/game/DATA"})
        mkdir((tmp + d).c_str(), 0755);
    write_text(tmp + "/game/SAVE/GAME01.SAV", "saved");
    write_text(tmp + "/game/SAVE/GAME02.SAV", "saved too");
    write_text(tmp + "/game/SAVE/SUB/deep", "");
    write_text(tmp + "/game/DATA/SETUP.DAT", "game copy");
    std::string save = tmp + "/data/h2user/SAVE";
    bool with_data = true;
    std::string out;
    ASSERT_EQ(run_forked(mount_user_data, &with_data, &out), 0);
    // Two files, not three: the subfolder SUB is not copied.
    EXPECT_TRUE(has(out, "[info] filled " + save + " with 2 files from " + tmp + "/game/SAVE\n"))
        << out;
    EXPECT_TRUE(has(out, "[info] wrote " + save + "/OPTIONS.INI with its initial content\n")) << out;
    // The save mount comes first and takes SAVE\LIST.TXT.
    EXPECT_TRUE(has(out, "SAVE\\GAME01.SAV -> /data/h2user/SAVE/GAME01.SAV\n"
                         "SAVE\\LIST.TXT -> (none)\n"
                         "DATA\\SETUP.DAT -> /data/h2user/SETUP.DAT\n"))
        << out;
    EXPECT_EQ(read_text(save + "/GAME01.SAV"), "saved");
    EXPECT_EQ(read_text(save + "/GAME02.SAV"), "saved too");
    EXPECT_EQ(read_text(save + "/OPTIONS.INI"), "sound=1\r\n");
    EXPECT_FALSE(is_dir(save + "/SUB"));

    // A second start copies nothing and keeps what the user changed.
    write_text(save + "/OPTIONS.INI", "sound=0\r\n");
    // A save the user deleted must not come back from the game's folder.
    unlink((save + "/GAME02.SAV").c_str());
    ASSERT_EQ(run_forked(mount_user_data, &with_data, &out), 0);
    // out still held the first run's "filled" line, so this also relies on run_forked replacing
    // the text.
    EXPECT_FALSE(has(out, "filled")) << out;
    EXPECT_FALSE(has(out, "wrote")) << out;
    EXPECT_EQ(read_text(save + "/OPTIONS.INI"), "sound=0\r\n");
    EXPECT_NE(access((save + "/GAME02.SAV").c_str(), F_OK), 0);
    EXPECT_EQ(read_text(tmp + "/game/DATA/SETUP.DAT"), "game copy");

    // Headless without --user-dir the game keeps its files in the game copy.
    with_data = false;
    ASSERT_EQ(run_forked(mount_user_data, &with_data, &out), 0);
    // The expected text runs from the log line straight into the first mapping, so nothing may be
    // printed between them.
    EXPECT_TRUE(has(out, "[info] headless without --user-dir: the game writes into its own "
                         "directory\n"
                         "SAVE\\GAME01.SAV -> /game/SAVE/GAME01.SAV\n"))
        << out;
}

static void nothing_to_fill_from(void *) {
    static std::string game, data;
    game = tmp + "/game";
    data = tmp + "/data";
    game_dir = game.c_str();
    opt_user_dir = data.c_str();
    const char *const none[] = {"NOSUCH", nullptr};
    // The lists of user files and defaults may be nullptr.
    user_data_mount("h2user", "SAVE", none, nullptr, nullptr);
}

TEST(UserData, NoSaveFolderToFillFrom) {
    tmp = test_tmpdir("nofill");
    mkdir((tmp + "/game").c_str(), 0755);
    std::string out;
    ASSERT_EQ(run_forked(nothing_to_fill_from, nullptr, &out), 0);
    // Compares the whole output, so one more log line would fail the test.
    EXPECT_EQ(out, "[warn] no save directory in the game directory to fill " + tmp +
                       "/data/h2user/SAVE from\n");
}
