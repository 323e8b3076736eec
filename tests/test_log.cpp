// The log's routing by level, its files across runs, and the two exits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <string>

#include "cpu.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

// Set before each run_forked call that opens a log, so the child finds the folder already chosen.
static std::string dir;  // ends with a separator, like the data folder

static bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Runs in the child. The level is set before the log opens, so it governs each line that follows.
static void levels(void *arg) {
    log_level = *(int *)arg;
    log_open(dir.c_str(), 0);
    rt_log(LOG_TRACE, "a trace line");
    rt_log(LOG_DEBUG, "a debug line");
    rt_log(LOG_INFO, "an info line");
    rt_log(LOG_WARN, "a warning");
    rt_log(LOG_ERROR, "an error");
}

// The two destinations have separate thresholds. At level 1 an info line reaches only the file, at
// 3 it reaches both; at 0 a warning drops out of stderr but stays in the file.
TEST(Log, LevelRouting) {
    struct Case {
        int level;
        const char *line;
        bool to_stderr, to_file;
    } cases[] = {
        {1, "[trace] a trace line", false, false}, {1, "[debug] a debug line", false, false},
        {1, "[info] an info line", false, true},   {1, "[warn] a warning", true, true},
        {1, "[error] an error", true, true},       {3, "[debug] a debug line", true, true},
        {3, "[trace] a trace line", false, false}, {3, "[info] an info line", true, true},
        {0, "[warn] a warning", false, true},      {0, "[error] an error", true, true},
    };
    for (const Case &c : cases) {
        dir = test_tmpdir("log") + "/";
        int level = c.level;
        std::string err;
        ASSERT_EQ(run_forked(levels, &level, &err), 0);
        std::string file = read_text(dir + "kilnbrook.log");
        EXPECT_EQ(has(err, c.line), c.to_stderr) << "log_level " << c.level << ": " << c.line;
        EXPECT_EQ(has(file, c.line), c.to_file) << "log_level " << c.level << ": " << c.line;
    }
}

// Prints the path because the log is opened in the child, where the parent cannot ask for it.
static void open_log(void *append) {
    log_open(dir.c_str(), *(int *)append);
    rt_log(LOG_WARN, "this run");
    printf("path=%s\n", rt_log_path());
}

TEST(Log, FilesAcrossRuns) {
    // log_open writes this line itself, ahead of any message from the caller.
    std::string first = std::string("[info] Kilnbrook II ") + rt_revision + ", Linux x86-64\n";
    for (int append : {0, 1}) {
        dir = test_tmpdir("logrun") + "/";
        write_text(dir + "kilnbrook.log", "the last run\n");
        write_text(dir + "kilnbrook-previous.log", "the run before\n");
        std::string out;
        ASSERT_EQ(run_forked(open_log, &append, &out), 0);
        EXPECT_TRUE(has(out, "path=" + dir + "kilnbrook.log\n")) << out;
        std::string current = read_text(dir + "kilnbrook.log");
        if (append) {
            // A game child of the launcher shares the launcher's file.
            EXPECT_EQ(current, "the last run\n" + first + "[warn] this run\n");
            EXPECT_EQ(read_text(dir + "kilnbrook-previous.log"), "the run before\n");
        } else {
            EXPECT_EQ(current, first + "[warn] this run\n");
            // Only one older log is kept: the last run moves here and replaces the run before it.
            EXPECT_EQ(read_text(dir + "kilnbrook-previous.log"), "the last run\n");
        }
    }
}

TEST(Log, NoFileWithoutAWritableFolder) {
    // The log is opened only in children here, so this process has no path.
    EXPECT_STREQ(rt_log_path(), "");
    // The subfolder is never created, so opening the file fails. The child must still finish with
    // status 0, with a warning on stderr and an empty path.
    dir = test_tmpdir("lognone") + "/missing/";
    int append = 0;
    std::string out;
    ASSERT_EQ(run_forked(open_log, &append, &out), 0);
    EXPECT_TRUE(has(out, "[warn] cannot write " + dir + "kilnbrook.log\n")) << out;
    EXPECT_TRUE(has(out, "path=\n")) << out;
}

static void long_line(void *) { rt_log(LOG_WARN, "%s", std::string(3000, 'm').c_str()); }

TEST(Log, LongMessageIsCutAndEndsTheLine) {
    std::string out;
    ASSERT_EQ(run_forked(long_line, nullptr, &out), 0);
    // The limit covers the message alone: 2047 of the 3000 characters remain, while the prefix and
    // the newline come on top.
    EXPECT_EQ(out, "[warn] " + std::string(2047, 'm') + "\n");
}

static void fatal_after(void *started) {
    opt_headless = true;
    log_open(dir.c_str(), 0);
    guest_started = *(int *)started;
    // Each value reveals its index: reg[0] holds 11111111 and reg[3] holds 44444444, which the
    // dump must show as ebx.
    for (int i = 0; i < 8; i++) cpu.reg[i] = 0x11111111u * (uint32_t)(i + 1);
    rt_shadow[0] = 0xaaaa;
    rt_shadow[1] = 0xbbbb;
    // The top counts the entries in use, so rt_shadow[1] is the innermost call and is printed
    // first.
    rt_shadow_top = 2;
    printf("earlier output\n");
    fatal("cannot read %s", "H2.EXE");
}

TEST(Log, FatalEndsWithStatusOne) {
    for (int started : {0, 1}) {
        dir = test_tmpdir("logfatal") + "/";
        std::string out;
        EXPECT_EQ(run_forked(fatal_after, &started, &out), 1);
        std::string file = read_text(dir + "kilnbrook.log");
        // The earlier text may still sit in the stdout buffer when fatal is called; its lower
        // position shows that it was flushed before the report.
        EXPECT_LT(out.find("earlier output\n"), out.find("[fatal] cannot read H2.EXE\n")) << out;
        EXPECT_TRUE(has(file, "[fatal] cannot read H2.EXE\n")) << file;
        // The guest dump only once the guest runs, registers in the usual order
        // rather than the record's, calls innermost first.
        const char *dump =
            "        eax=11111111 ebx=44444444 ecx=22222222 edx=33333333 esi=77777777 "
            "edi=88888888 ebp=66666666 esp=55555555\n"
            "        guest call stack (innermost first): 0000bbbb 0000aaaa\n";
        EXPECT_EQ(has(out, dump), started == 1) << out;
        EXPECT_EQ(has(file, dump), started == 1) << file;
        // Also catches a partial dump before the guest starts, which the comparison with the whole
        // text would miss.
        EXPECT_EQ(has(out, "eax="), started == 1) << out;
    }
}

// A standard output whose flush calls back into code of the test: the fatal
// path flushes standard output before it writes its line.
static void (*on_flush)(void);
// Returning the full size tells stdio that everything was written, so the text is dropped and the
// flush succeeds.
static ssize_t flush_hook(void *, const char *, size_t size) {
    if (on_flush) on_flush();
    return (ssize_t)size;
}

static void hooked_stdout(void) {
    static cookie_io_functions_t io = {nullptr, flush_hook, nullptr, nullptr};
    stdout = fopencookie(nullptr, "w", io);
    // Leaves text in the buffer, since flushing an empty stream would not call the hook.
    printf("pending output");
}

static void fatal_again(void) {
    // Cleared first so that a flush within the nested call cannot start a third one.
    on_flush = nullptr;
    fatal("the second error");
}

static void fatal_reentered(void *) {
    alarm(10);  // the fault being mended slept forever
    opt_headless = true;
    hooked_stdout();
    // The first fatal flushes stdout, the hook calls fatal_again, and the second fatal starts on
    // the same thread while the first is unfinished.
    on_flush = fatal_again;
    fatal("the first error");
}

TEST(Log, FatalReenteredOnItsThreadEnds) {
    std::string out;
    EXPECT_EQ(run_forked(fatal_reentered, nullptr, &out), 1);
    EXPECT_TRUE(has(out, "[fatal] another fatal error while reporting the first one\n")) << out;
}

// Posted once the fatal report has reached its flush, which releases the thread that wants to
// exit.
static sem_t reporting;

static void *exit_zero(void *) {
    sem_wait(&reporting);
    rt_exit(0);
}

static void slow_report(void) {
    sem_post(&reporting);
    // Holds the report in its flush for 300 ms, giving the other thread time to call rt_exit(0) in
    // the middle of it.
    usleep(300 * 1000);
}

static void exit_during_fatal(void *) {
    alarm(10);
    opt_headless = true;
    // Must come before the thread is created, as the thread waits on the semaphore at once.
    sem_init(&reporting, 0, 0);
    pthread_t t;
    pthread_create(&t, nullptr, exit_zero, nullptr);
    hooked_stdout();
    on_flush = slow_report;
    fatal("reported while the game ends");
}

TEST(Log, ExitDuringAFatalReportKeepsStatusOne) {
    std::string out;
    // The exit with 0 comes while the report is pending, yet the process must end with 1 and the
    // line must still be written.
    EXPECT_EQ(run_forked(exit_during_fatal, nullptr, &out), 1);
    EXPECT_TRUE(has(out, "[fatal] reported while the game ends\n")) << out;
}

static void exit_three(void *) {
    log_open(dir.c_str(), 0);
    rt_exit(3);
}

TEST(Log, ExitPassesTheGameCode) {
    dir = test_tmpdir("logexit") + "/";
    EXPECT_EQ(run_forked(exit_three, nullptr, nullptr), 3);
    // Read after the child has ended, so the line must have reached the file before the exit.
    EXPECT_TRUE(has(read_text(dir + "kilnbrook.log"), "[info] game exited with code 3\n"));
}
