// Opening pages and paths against a stand-in xdg-open, first on PATH, that
// records its arguments and ends with the status the test asks for. The
// log's standard error goes to a file the test reads, so that a line logged
// later by the watching thread can be waited for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frontend/openurl.h"
#include "runtime/host_posix.h"
#include "tests/testutil.h"

static std::string dir, bin, saved_path;

// Standard error into a file while it lives.
struct StderrFile {
    std::string path;
    int saved;
    StderrFile() : path(dir + "/stderr") {
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrFile() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
    std::string text() const { return read_text(path); }
    // Waits up to 10 s for part to appear.
    bool wait_for(const std::string &part) const {
        for (int i = 0; i < 1000; i++) {
            if (text().find(part) != std::string::npos) return true;
            host_sleep_us(10000);
        }
        return false;
    }
};

class OpenUrl : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = test_tmpdir("openurl");
        bin = dir + "/bin";
        mkdir(bin.c_str(), 0700);
        // Count and arguments, one a line; then the status from the file, or
        // a wait on the gate when there is one.
        write_text(bin + "/xdg-open",
                   "#!/bin/sh\n"
                   "d=$(dirname \"$0\")/..\n"
                   "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$d/record\"\n"
                   "[ -p \"$d/gate\" ] && read s < \"$d/gate\" && exit $s\n"
                   "[ -f \"$d/kill\" ] && kill -9 $$\n"
                   "exit $(cat \"$d/status\")\n");
        chmod((bin + "/xdg-open").c_str(), 0755);
        saved_path = getenv("PATH");
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    }
    static void TearDownTestSuite() { setenv("PATH", saved_path.c_str(), 1); }
    void SetUp() override {
        unlink((dir + "/record").c_str());
        unlink((dir + "/gate").c_str());
        unlink((dir + "/kill").c_str());
        write_text(dir + "/status", "0");
        open_set_wait_ms(1000);
    }
    static std::string record() { return read_text(dir + "/record"); }
};

TEST_F(OpenUrl, FileUrls) {
    struct Case {
        const char *path, *url;
    } cases[] = {
        {"/home/ann/Kilnbrook II/kilnbrook.log", "file:///home/ann/Kilnbrook%20II/kilnbrook.log"},
        {"/home/jürgen/Spiele/Höllmer", "file:///home/j%C3%BCrgen/Spiele/H%C3%B6llmer"},
        {"/data/100% done/%41", "file:///data/100%25%20done/%2541"},
        {"relative/WORLDS", "file:///relative/WORLDS"},
        {"C:\\Games\\H2\\SAVE", "file:///C:/Games/H2/SAVE"},
        {"/a-b_c.d~e:f/Z9", "file:///a-b_c.d~e:f/Z9"},
        {"/x/#?&+=;'\"$`*[]!", "file:///x/%23%3F%26%2B%3D%3B%27%22%24%60%2A%5B%5D%21"},
        {"/tab\tnew\nline", "file:///tab%09new%0Aline"},
    };
    for (const Case &c : cases) {
        unlink((dir + "/record").c_str());
        EXPECT_TRUE(open_path(c.path)) << c.path;
        EXPECT_EQ(record(), std::string("1\n") + c.url + "\n") << c.path;
    }
}

TEST_F(OpenUrl, NothingToOpen) {
    EXPECT_FALSE(open_path(""));
    EXPECT_FALSE(open_path(nullptr));
    EXPECT_FALSE(open_url(""));
    EXPECT_EQ(access((dir + "/record").c_str(), F_OK), -1);
}

// The URL stays below OPEN_URL_MAX bytes; a path that does not fit is
// refused whole, since a cut URL names another file.
TEST_F(OpenUrl, LengthLimit) {
    const size_t room = OPEN_URL_MAX - 1 - strlen("file://");
    struct Case {
        std::string path;
        bool opened;
    } cases[] = {
        {"/" + std::string(room - 1, 'a'), true},
        {"/" + std::string(room, 'a'), false},
        {std::string(room - 1, 'a'), true},  // the inserted '/' counts
        {std::string(room, 'a'), false},
        {"/" + std::string(room - 4, 'a') + " ", true},
        {"/" + std::string(room - 3, 'a') + " ", false},  // no half escape at the end
    };
    for (const Case &c : cases) {
        unlink((dir + "/record").c_str());
        std::string err;
        bool opened;
        {
            StderrFile capture;
            opened = open_path(c.path.c_str());
            err = capture.text();
        }
        SCOPED_TRACE(testing::Message() << "path of " << c.path.size() << " bytes");
        EXPECT_EQ(opened, c.opened);
        if (c.opened) {
            std::string r = record();
            EXPECT_EQ(r.size(), strlen("1\n") + OPEN_URL_MAX - 1 + strlen("\n"));
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(access((dir + "/record").c_str(), F_OK), -1);
            EXPECT_NE(err.find("[warn] cannot open " + c.path.substr(0, 40)), std::string::npos) << err;
            EXPECT_NE(err.find("…: File name too long\n"), std::string::npos) << err;
        }
    }
}

// A web page goes over as one argument, byte for byte: no shell sees it.
TEST_F(OpenUrl, WebPageAsOneArgument) {
    std::string url = "https://example.org/a b?q=Höllmer&x=$(touch " + dir + "/ran);'\"`id`";
    EXPECT_TRUE(open_url(url.c_str()));
    EXPECT_EQ(record(), "1\n" + url + "\n");
    EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), -1);
}

TEST_F(OpenUrl, FailuresAreLogged) {
    struct Case {
        const char *name, *status;
        bool kill, missing;
        bool opened;
        const char *line;
    } cases[] = {
        {"success", "0", false, false, true, ""},
        {"no handler", "3", false, false, false, "[warn] cannot open file:///srv/x: xdg-open ended with status 3\n"},
        {"action failed", "4", false, false, false, "[warn] cannot open file:///srv/x: xdg-open ended with status 4\n"},
        {"killed", "0", true, false, false, "[warn] cannot open file:///srv/x: xdg-open was stopped by signal 9\n"},
        {"no xdg-open", "0", false, true, false,
         "[warn] cannot open file:///srv/x: cannot run xdg-open: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        write_text(dir + "/status", c.status);
        if (c.kill) write_text(dir + "/kill", "");
        if (c.missing) setenv("PATH", dir.c_str(), 1);
        std::string err;
        bool opened;
        {
            StderrFile capture;
            opened = open_path("/srv/x");
            err = capture.text();
        }
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
        unlink((dir + "/kill").c_str());
        EXPECT_EQ(opened, c.opened) << c.name;
        EXPECT_EQ(err, c.line) << c.name;
    }
}

// Without a desktop environment xdg-open runs the program in the foreground;
// the caller goes on after its wait and the verdict is logged when it comes.
TEST_F(OpenUrl, OpenerStillRunning) {
    ASSERT_EQ(mkfifo((dir + "/gate").c_str(), 0600), 0);
    open_set_wait_ms(50);
    StderrFile capture;
    // The stand-in cannot end before the gate opens below.
    EXPECT_TRUE(open_url("https://example.org/"));
    EXPECT_EQ(capture.text(), "");
    int gate = open((dir + "/gate").c_str(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(write(gate, "4\n", 2), 2);
    close(gate);
    EXPECT_TRUE(capture.wait_for("[warn] cannot open https://example.org/: xdg-open ended with status 4\n"))
        << capture.text();
    EXPECT_EQ(record(), "1\nhttps://example.org/\n");
}
