// settings.ini: reading, merging into the table, the 128-key limit and the
// rewrite that never leaves a cut file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "runtime/settings.h"
#include "runtime/startup.h"
#include "tests/testutil.h"

static std::string data;  // the data folder, with its separator

static bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Runs in the child of each test. The string is static because opt_user_dir keeps pointing into it
// after the return; the trailing separator is taken off.
static void use_data_folder() {
    static std::string dir;
    dir = data.substr(0, data.size() - 1);
    opt_user_dir = dir.c_str();
}

// The default of -7 tells a missing key from one that reads as 0: "dynamic_res=abc" gives 0, but
// "smooth" gives -7 because the space in the file is part of that key. Of the two long names the
// one with 31 characters is kept and the one with 32 is not.
static void read_file(void *) {
    use_data_folder();
    settings_load();
    const char *keys[] = {"fullscreen", "smooth", " smooth", "dynamic_res", "music",
                          "k234567890123456789012345678901", "k2345678901234567890123456789012",
                          "show_fps", "#fullscreen"};
    for (const char *k : keys) printf("%s=%d\n", k, settings_get(k, -7));
}

TEST(Settings, ReadsKeyValueLines) {
    data = test_tmpdir("settings") + "/";
    write_text(data + "settings.ini",
               "#fullscreen=1\nfullscreen\nfullscreen=1\n smooth=1\ndynamic_res=abc\nmusic=2x\n"
               "k234567890123456789012345678901=5\nk2345678901234567890123456789012=6\n"
               // The rest of an overlong comment is no line of its own.
               "#" + std::string(130, 'x') + "show_fps=1\n");
    std::string out;
    ASSERT_EQ(run_forked(read_file, nullptr, &out), 0);
    EXPECT_EQ(out,
              "fullscreen=1\nsmooth=-7\n smooth=1\ndynamic_res=0\nmusic=2\n"
              "k234567890123456789012345678901=5\nk2345678901234567890123456789012=-7\n"
              "show_fps=-7\n#fullscreen=-7\n");
}

// Each run is a new process, so nothing set here survives into the next run except through the
// file.
static void merge(void *) {
    use_data_folder();
    settings_set("early", 5);  // before the first load: memory only
    // Setting a key before the first load must leave the file alone: its size is 0 in the first
    // run and 19 in the second, as the test wrote it.
    printf("file before load: %d\n", (int)read_text(data + "settings.ini").size());
    settings_load();
    settings_set("late", -3);
    settings_load();  // the launcher loads again after a game child: merging
    printf("early=%d file=%d\n", settings_get("early", 0), settings_get("file", 0));
}

TEST(Settings, LoadMergesAndSetRewritesWhole) {
    data = test_tmpdir("settings") + "/";
    std::string out;
    ASSERT_EQ(run_forked(merge, nullptr, &out), 0);
    EXPECT_EQ(out, "file before load: 0\nearly=5 file=0\n");
    EXPECT_EQ(read_text(data + "settings.ini"), "early=5\nlate=-3\n");

    // Keys already in memory keep their place and those from the file follow, so "early" comes
    // before "file". The rewrite is made from the table, which is why the comment line is gone
    // afterwards.
    write_text(data + "settings.ini", "# a comment\nfile=7\n");
    ASSERT_EQ(run_forked(merge, nullptr, &out), 0);
    EXPECT_EQ(out, "file before load: 19\nearly=5 file=7\n");
    EXPECT_EQ(read_text(data + "settings.ini"), "early=5\nfile=7\nlate=-3\n");
}

// A full table still accepts a new value for a key it holds, so k0 becomes 42 while one_more is
// refused. The name of 32 letters fails for its length.
static void overflow(void *) {
    use_data_folder();
    settings_load();
    settings_set("one_more", 1);
    settings_set("k0", 42);
    settings_set(std::string(32, 'L').c_str(), 1);
    printf("k127=%d k128=%d\n", settings_get("k127", -1), settings_get("k128", -1));
}

TEST(Settings, At128KeysNewKeysAreRefused) {
    data = test_tmpdir("settings") + "/";
    std::string file, expect;
    // The loop includes 128, which makes 129 keys, one more than the table takes.
    for (int i = 0; i <= 128; i++) file += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    write_text(data + "settings.ini", file);
    std::string out;
    ASSERT_EQ(run_forked(overflow, nullptr, &out), 0);
    EXPECT_TRUE(has(out, "[warn] settings: no room for one_more\n")) << out;
    EXPECT_TRUE(has(out, "[warn] settings: the key LLLL")) << out;
    EXPECT_TRUE(has(out, "k127=127 k128=-1\n")) << out;
    // k0 is the one value that changed, hence 42 in place of 0.
    for (int i = 0; i < 128; i++) expect += "k" + std::to_string(i) + "=" + std::to_string(i ? i : 42) + "\n";
    EXPECT_EQ(read_text(data + "settings.ini"), expect);
}

static void write_fails(void *) {
    use_data_folder();
    settings_load();
    // Every write past 40 bytes fails, as a full disk or a crash would cut it.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    // The limit cannot be raised again without privileges, which is harmless in a child that is
    // about to exit.
    struct rlimit limit = {40, 40};
    setrlimit(RLIMIT_FSIZE, &limit);
    settings_set("a_long_key_to_pass_the_limit", 1);
    printf("value=%d\n", settings_get("a_long_key_to_pass_the_limit", 0));
}

TEST(Settings, AFailedRewriteKeepsTheOldFile) {
    data = test_tmpdir("settings") + "/";
    std::string old;
    // Ten lines of 7 bytes make 70, so a rewrite with one more key is bound to pass the limit of
    // 40.
    for (int i = 0; i < 10; i++) old += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    write_text(data + "settings.ini", old);
    std::string out;
    ASSERT_EQ(run_forked(write_fails, nullptr, &out), 0);
    EXPECT_TRUE(has(out, "[warn] cannot write " + data + "settings.ini\n")) << out;
    EXPECT_TRUE(has(out, "value=1\n")) << out;
    EXPECT_EQ(read_text(data + "settings.ini"), old);
    // The listing shows that the failed attempt left no temporary file. The new value stays in
    // memory all the same.
    std::string listing;
    run_command("ls -A " + data, &listing);
    EXPECT_EQ(listing, "settings.ini\n");
}

// Does not call use_data_folder, so there is no folder to write to and the value can come only
// from memory.
static void no_folder(void *) {
    opt_headless = true;
    settings_load();
    settings_set("fullscreen", 1);
    printf("fullscreen=%d\n", settings_get("fullscreen", 0));
}

TEST(Settings, WithoutADataFolderInMemoryOnly) {
    std::string out;
    ASSERT_EQ(run_forked(no_folder, nullptr, &out), 0);
    EXPECT_EQ(out, "fullscreen=1\n");
}
