#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "frontend/net.h"
#include "tests/https.h"
#include "tests/testutil.h"

// An empty part is found in any text, so table rows with an empty msg put no condition on the
// message.
static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A curl on PATH that records its arguments and then does what STANDIN_MODE
// says: write a body, an error text, end by a signal or with a status.
static std::string standin_curl() {
    std::string dir = test_tmpdir("curlbin");
    // The script empties the record first, so it holds the arguments of the latest call only, one
    // on each line. It then picks the paths after -o and --stderr out of its arguments. A mode
    // without a branch of its own, or none at all, writes a body and ends with status 0.
    write_text(dir + "/curl",
               "#!/bin/sh\n"
               ": > \"$STANDIN_RECORD\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STANDIN_RECORD\"; done\n"
               "while [ $# -gt 0 ]; do\n"
               "  case \"$1\" in -o) out=$2; shift;; --stderr) err=$2; shift;; esac; shift\n"
               "done\n"
               "case \"$STANDIN_MODE\" in\n"
               "  signal) printf body > \"$out\"; kill -9 $$;;\n"
               "  errtext) printf body > \"$out\"; printf 'curl: (6) first line\\r\\nsecond\\n' > \"$err\";;\n"
               "  blank) printf body > \"$out\"; printf '\\n' > \"$err\";;\n"
               "  status) printf body > \"$out\"; exit 3;;\n"
               "  empty) : > \"$out\";;\n"
               "  *) printf body > \"$out\";;\n"
               "esac\n");
    // Without the execute bit the search along PATH would not run the script.
    chmod((dir + "/curl").c_str(), 0755);
    return dir;
}

class NetStandin : public testing::Test {
protected:
    std::string bin, work, record, path;
    void SetUp() override {
        bin = standin_curl();
        work = test_tmpdir("net");
        record = work + "/args";
        path = getenv("PATH");
        // The old PATH stays behind the script's folder, because the script's interpreter and
        // other tools must still be found.
        setenv("PATH", (bin + ":" + path).c_str(), 1);
        setenv("STANDIN_RECORD", record.c_str(), 1);
        // Overrides from the developer's environment would change the protocols curl is given, and
        // a mode left by an earlier test would change what the script does.
        unsetenv("KLB_UPDATE_URL");
        unsetenv("KLB_SOUNDFONT_URL");
        unsetenv("STANDIN_MODE");
    }
    void TearDown() override { setenv("PATH", path.c_str(), 1); }
    std::vector<std::string> args() { return read_lines(record); }
};

// The options curl gets, and file:// only while an override is set to a
// location (an empty one counts as unset).
TEST_F(NetStandin, ArgumentsAndProtocols) {
    std::string out = work + "/body";
    char msg[200];
    ASSERT_TRUE(net_fetch("https://example.invalid/x", out.c_str(), "application/vnd.github+json", msg, sizeof msg))
        << msg;
    // The whole list is compared, order included. The "--" ends the options, so whatever follows
    // it is taken as a URL even if it starts with a dash.
    std::vector<std::string> want = {"-fsSL", "--proto", "=https", "--proto-redir", "=https",
                                     "--connect-timeout", "15", "--speed-limit", "1024", "--speed-time", "30",
                                     "-A", "Kilnbrook2", "-H", "Accept: application/vnd.github+json", "-o", out,
                                     "--stderr", out + ".err", "--", "https://example.invalid/x"};
    EXPECT_EQ(args(), want);
    // The file that collects curl's error text must be gone after the fetch; the other test on
    // this fixture checks the same after failures.
    EXPECT_NE(access((out + ".err").c_str(), F_OK), 0);

    struct Case {
        const char *name, *value, *protocols;
    } cases[] = {
        {"KLB_SOUNDFONT_URL", "file:///x", "=https,file"},
        {"KLB_UPDATE_URL", "file:///x", "=https,file"},
        {"KLB_UPDATE_URL", "", "=https"},
        {"KLB_SOUNDFONT_URL", "", "=https"},
    };
    for (const Case &c : cases) {
        setenv(c.name, c.value, 1);
        ASSERT_TRUE(net_fetch("https://example.invalid/x", out.c_str(), "*/*", msg, sizeof msg)) << msg;
        // Index 2 is the value after --proto, as in the full list above.
        EXPECT_EQ(args().at(2), c.protocols) << c.name << "=" << c.value;
        unsetenv(c.name);
    }
}

// Only an exit status 0 with no error text and a body is a download.
TEST_F(NetStandin, Judgement) {
    // Every mode except "empty" writes a body, so a body alone is not enough. "errtext" ends with
    // status 0 and still fails, and its message is the first line without the carriage return.
    // "blank" writes only a newline as error text, which also fails but leaves no line to quote.
    struct Case {
        const char *mode;
        bool good;
        const char *msg;
    } cases[] = {
        {"good", true, ""},
        {"signal", false, "curl was ended by signal 9"},
        {"status", false, "curl exited with status 3"},
        {"errtext", false, "curl: (6) first line"},
        {"blank", false, "curl gave nothing"},
        {"empty", false, "curl gave nothing"},
    };
    for (const Case &c : cases) {
        setenv("STANDIN_MODE", c.mode, 1);
        std::string out = work + "/" + c.mode;
        char msg[200] = "";
        EXPECT_EQ(net_fetch("https://example.invalid/x", out.c_str(), "*/*", msg, sizeof msg), c.good) << c.mode;
        if (!c.good) {
            EXPECT_STREQ(msg, c.msg) << c.mode;
        }
        EXPECT_NE(access((out + ".err").c_str(), F_OK), 0) << c.mode;
    }
    // PATH now holds only the work folder, which has no curl, so the message is the system's error
    // for a missing program. TearDown puts PATH back.
    setenv("PATH", work.c_str(), 1);
    char msg[200] = "";
    EXPECT_FALSE(net_fetch("https://example.invalid/x", (work + "/x").c_str(), "*/*", msg, sizeof msg));
    EXPECT_STREQ(msg, "curl: No such file or directory");
}

// The name in each message is the first argument, here "sh". Only the sleep case sets a limit, 1 s
// against a 5 s sleep, so it ends by the timeout and not by itself.
TEST(Net, RunJudgesTheEnd) {
    std::string work = test_tmpdir("netrun");
    struct Case {
        const char *script;
        int timeout;
        bool good;
        const char *msg;
    } cases[] = {
        {"echo said; echo more >&2", 0, true, ""},
        {"exit 3", 0, false, "sh exited with status 3"},
        {"kill -9 $$", 0, false, "sh was ended by signal 9"},
        {"sleep 5", 1, false, "sh did not end within 1 s"},
    };
    for (const Case &c : cases) {
        const char *args[] = {"sh", "-c", c.script, nullptr};
        std::string out = work + "/out";
        char msg[200] = "";
        EXPECT_EQ(net_run(args, out.c_str(), c.timeout, msg, sizeof msg), c.good) << c.script;
        EXPECT_STREQ(msg, c.msg) << c.script;
        if (c.good) {
            // Standard error goes to the same file as standard output, in the order written.
            EXPECT_EQ(read_text(out), "said\nmore\n");
        }
    }
    const char *missing[] = {"klb-no-such-tool", nullptr};
    char msg[200];
    EXPECT_FALSE(net_run(missing, nullptr, 0, msg, sizeof msg));
    EXPECT_STREQ(msg, "klb-no-such-tool: No such file or directory");
    // net_spawn has no message buffer, so its return value alone must tell a program that cannot
    // be started from one that can.
    EXPECT_FALSE(net_spawn(missing, true));
    const char *quick[] = {"true", nullptr};
    EXPECT_TRUE(net_spawn(quick, true));
}

// The real curl on file:// folders: refused unless an override is set.
TEST(Net, FileLocations) {
    if (!have_tool("curl")) GTEST_SKIP() << "no curl";
    std::string dir = test_tmpdir("netfile");
    write_text(dir + "/a.bin", "file body");
    std::string url = "file://" + dir + "/a.bin", out = dir + "/out";
    char msg[300] = "";
    unsetenv("KLB_UPDATE_URL");
    unsetenv("KLB_SOUNDFONT_URL");
    EXPECT_FALSE(net_fetch(url.c_str(), out.c_str(), "*/*", msg, sizeof msg));
    // Exit code 1 is curl's "unsupported protocol", which it also gives for a protocol that
    // --proto does not allow.
    EXPECT_TRUE(has(msg, "curl: (1)")) << msg;
    setenv("KLB_SOUNDFONT_URL", ("file://" + dir).c_str(), 1);
    ASSERT_TRUE(net_fetch(url.c_str(), out.c_str(), "*/*", msg, sizeof msg)) << msg;
    EXPECT_EQ(read_text(out), "file body");
    EXPECT_FALSE(net_fetch(("file://" + dir + "/none").c_str(), out.c_str(), "*/*", msg, sizeof msg));
    EXPECT_TRUE(has(msg, "curl: (37)")) << msg;
    unsetenv("KLB_SOUNDFONT_URL");
}

// The real curl against an HTTPS server with a certificate of its own.
TEST(Net, HttpsAnswers) {
    if (!have_tool("curl") || !have_tool("openssl") || !have_tool("python3"))
        GTEST_SKIP() << "needs curl, openssl and python3";
    std::string root = test_tmpdir("netroot"), work = test_tmpdir("netout");
    write_text(root + "/a.bin", "the body");
    HttpsServer server;
    std::string why = server.start(root);
    // An empty string from start means the server is up; otherwise the text says why not.
    ASSERT_EQ(why, "");
    // A null body means the contents are not compared. The two redirects differ only in their
    // target: the one to plain HTTP must fail with code 1, because redirects are limited to HTTPS
    // as well. Code 18 is a transfer that ended before its announced length.
    struct Case {
        const char *path;
        bool good;
        const char *msg;  // part of the reason
        const char *body;
    } cases[] = {
        {"/files/a.bin", true, "", "the body"},
        {"/redirect-https", true, "", "the body"},
        {"/missing", false, "404", nullptr},
        {"/redirect-http", false, "curl: (1)", nullptr},
        {"/truncated", false, "curl: (18)", nullptr},
        {"/empty", false, "curl gave nothing", nullptr},
        // A page with status 200 is a download; its reader refuses it.
        {"/html", true, "", nullptr},
    };
    for (const Case &c : cases) {
        std::string out = work + "/out";
        char msg[300] = "";
        EXPECT_EQ(net_fetch((server.base + c.path).c_str(), out.c_str(), "*/*", msg, sizeof msg), c.good) << c.path;
        EXPECT_TRUE(has(msg, c.msg)) << c.path << ": " << msg;
        if (c.body) {
            EXPECT_EQ(read_text(out), c.body) << c.path;
        }
    }
    // Without the test's certificate the server is not trusted.
    unsetenv("CURL_CA_BUNDLE");
    char msg[300] = "";
    // This file was fetched successfully in the first case above, so the trust setting is what
    // makes the difference. Code 60 means curl could not verify the server's certificate.
    EXPECT_FALSE(net_fetch((server.base + "/files/a.bin").c_str(), (work + "/x").c_str(), "*/*", msg, sizeof msg));
    EXPECT_TRUE(has(msg, "curl: (60)")) << msg;
}
