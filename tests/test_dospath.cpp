// DOS paths over a mixed-case game copy with mounts for the user's saves.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "runtime/dospath.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

static std::string tmp;

static void mk(const std::string &rel) { mkdir((tmp + "/" + rel).c_str(), 0755); }
static void touch(const std::string &rel) { write_text(tmp + "/" + rel, "x"); }

class DosPath : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tmp = test_tmpdir("dospath");
        for (const char *d : {"game", "game/data", "game/GFX", "game/GFX/Pics", "game/etc",
                              "game/drivers", "game/Both", "game/save", "usersave", "usersave/x",
                              "other", "user", "etc"})
            mk(d);
        for (const char *f : {"game/data/x.dat", "game/GFX/Pics/setup010.lbm", "game/SETUP.INI",
                              "game/etc/passwd", "game/drivers/DIG.INI", "game/drivers/mdi.ini",
                              "game/Both/File", "game/Both/FILE", "game/save/GAME01.SAV",
                              "usersave/Game01.sav", "etc/passwd", "x"})
            touch(f);
        static std::string root = tmp + "/game";
        game_dir = root.c_str();
        dos_mount("SAVE", (tmp + "/usersave").c_str());
        dos_mount("SAVE\\X", (tmp + "/other").c_str());
        dos_mount("DATA\\SETUP.DAT", (tmp + "/user/SETUP.DAT").c_str());
        dos_mount("\\", (tmp + "/other").c_str());  // no component: never matches
    }
    void TearDown() override {
        opt_sound = 1;
        dos_cwd[0] = 0;
    }
};

TEST_F(DosPath, MapsPathsOntoTheHostTree) {
    struct Case {
        int sound;
        const char *cwd, *path;
        int must_exist;
        const char *expect;  // below tmp; nullptr: the mapping fails
    } cases[] = {
        {1, "", "C:\\DATA\\X.DAT", 1, "game/data/x.dat"},
        {1, "", "\\DATA\\X.DAT", 1, "game/data/x.dat"},
        {1, "", "DATA/x.dat", 1, "game/data/x.dat"},
        {1, "", "Z:data\\X.DAT", 1, "game/data/x.dat"},
        {1, "", ".\\DATA\\.\\\\X.DAT", 1, "game/data/x.dat"},
        {1, "DATA", "X.DAT", 1, "game/data/x.dat"},
        {1, "DATA\\..", "data\\x.dat", 1, "game/data/x.dat"},
        {1, "DATA", "\\SETUP.INI", 1, "game/SETUP.INI"},
        {1, "", "", 1, "game"},
        {1, "", "C:\\", 1, "game"},
        {1, "", "DATA\\..\\..\\SETUP.INI", 1, "game/SETUP.INI"},
        // ".." stops at the root: nothing outside the game copy is reachable.
        {1, "", "..\\..\\..\\etc\\passwd", 1, "game/etc/passwd"},
        {1, "DATA", "..\\..\\x", 0, "game/x"},
        {1, "", "C:\\..\\x", 0, "game/x"},
        {1, "", "SAVE\\..\\..\\x", 0, "game/x"},
        {1, "", "DATA\\NEW.DAT", 0, "game/data/NEW.DAT"},
        {1, "", "DATA\\NEW.DAT", 1, nullptr},
        {1, "", "NODIR\\NEW.DAT", 0, nullptr},
        // Names differing only in case: the exact spelling wins every time.
        {1, "", "Both\\FILE", 1, "game/Both/FILE"},
        {1, "", "Both\\File", 1, "game/Both/File"},
        // The save mount, spelt as the host spells it.
        {1, "", "SAVE\\GAME01.SAV", 1, "usersave/Game01.sav"},
        {1, "", "save\\game02.sav", 0, "usersave/game02.sav"},
        {1, "", "SAVE\\GAME02.SAV", 1, nullptr},
        {1, "SAVE", "GAME01.SAV", 1, "usersave/Game01.sav"},
        {1, "", "SAVE", 1, "usersave"},
        // The earlier mount SAVE takes paths below the later SAVE\X.
        {1, "", "SAVE\\X\\A.TXT", 0, "usersave/x/A.TXT"},
        // A mounted file need not exist yet.
        {1, "", "DATA\\SETUP.DAT", 1, "user/SETUP.DAT"},
        // \H2\ names the game's own folder; the rest maps with the mounts.
        {1, "", "\\H2\\GFX\\PICS\\SETUP010.LBM", 1, "game/GFX/Pics/setup010.lbm"},
        {1, "", "\\H2\\SAVE\\GAME01.SAV", 1, "usersave/Game01.sav"},
        {1, "", "\\H2\\SAVE\\NEW.SAV", 0, "usersave/NEW.SAV"},
        {1, "", "\\H2", 1, nullptr},
        // Without sound the driver configuration is hidden from opening only.
        {0, "", "DRIVERS\\DIG.INI", 1, nullptr},
        {0, "", "DRIVERS/MDI.INI", 1, nullptr},
        {0, "DRIVERS", "mdi.ini", 1, nullptr},
        {0, "", "DRIVERS\\DIG.INI", 0, "game/drivers/DIG.INI"},
        {1, "", "DRIVERS/MDI.INI", 1, "game/drivers/mdi.ini"},
    };
    for (const Case &c : cases) {
        opt_sound = c.sound;
        snprintf(dos_cwd, sizeof dos_cwd, "%s", c.cwd);
        char out[1024] = "untouched";
        bool ok = dos_to_host(c.path, out, sizeof out, c.must_exist);
        std::string what = std::string("cwd '") + c.cwd + "' path '" + c.path + "' must_exist " +
                           std::to_string(c.must_exist) + " sound " + std::to_string(c.sound);
        if (!c.expect) {
            EXPECT_FALSE(ok) << what << " gave " << out;
            EXPECT_STREQ(out, "untouched") << what;
        } else {
            EXPECT_TRUE(ok) << what;
            EXPECT_EQ(std::string(out), tmp + "/" + c.expect) << what;
        }
    }
}

// Paths that do not fit fail whole instead of naming a shorter path.
TEST_F(DosPath, TooLongFailsInsteadOfCutting) {
    char out[1024];
    std::string name(300, 'A');
    EXPECT_FALSE(dos_to_host(("DATA\\" + name + "\\" + name).c_str(), out, sizeof out, 0));

    // The result does not fit the caller's buffer: out stays as it was.
    char small[16] = "untouched";
    EXPECT_FALSE(dos_to_host("DATA\\X.DAT", small, sizeof small, 1));
    EXPECT_STREQ(small, "untouched");

    // A mount host near the limit plus a long last component.
    std::string host = tmp + "/" + std::string(1000 - tmp.size(), 'h');
    dos_mount("LONGHOST", host.c_str());
    EXPECT_TRUE(dos_to_host("LONGHOST\\A", out, sizeof out, 0));
    EXPECT_EQ(std::string(out), host + "/A");
    EXPECT_FALSE(dos_to_host(("LONGHOST\\" + std::string(40, 'B')).c_str(), out, sizeof out, 0));

    // Many components resolve whole (".." after them included).
    std::string deep;
    for (int i = 0; i < 70; i++) deep += "D\\";
    for (int i = 0; i < 70; i++) deep += "..\\";
    EXPECT_TRUE(dos_to_host((deep + "DATA\\X.DAT").c_str(), out, sizeof out, 1));
    EXPECT_EQ(std::string(out), tmp + "/game/data/x.dat");
}

static void too_long_mounts(void *) {
    // A prefix of more than 63 characters or 8 components is not stored cut.
    std::string fine = tmp + "/other";
    dos_mount(std::string(64, 'P').c_str(), fine.c_str());
    dos_mount("A\\B\\C\\D\\E\\F\\G\\H\\I", fine.c_str());
    char out[1024];
    printf("long prefix %d\n", dos_to_host((std::string(64, 'P') + "\\F").c_str(), out, 1024, 0));
    printf("nine components %d\n", dos_to_host("A\\B\\C\\D\\E\\F\\G\\H\\I", out, 1024, 1));
    // 16 mounts in all are allowed (4 made by the fixture), the 17th is fatal.
    log_level = 2;
    opt_headless = true;
    for (int i = 0; i < 16; i++) dos_mount(("M" + std::to_string(i)).c_str(), fine.c_str());
}

TEST_F(DosPath, MountLimits) {
    std::string out;
    EXPECT_EQ(run_forked(too_long_mounts, nullptr, &out), 1);
    EXPECT_NE(out.find("long prefix 0"), std::string::npos) << out;
    EXPECT_NE(out.find("nine components 0"), std::string::npos) << out;
    EXPECT_NE(out.find("the name is too long"), std::string::npos) << out;
    EXPECT_NE(out.find("[fatal] too many DOS mounts"), std::string::npos) << out;
    EXPECT_NE(out.find("M11 is"), std::string::npos) << out;
    EXPECT_EQ(out.find("M12 is"), std::string::npos) << out;
}
