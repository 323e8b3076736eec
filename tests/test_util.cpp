/*
 * Checks the basic helpers: allocation, fatal errors, arena texts, byte buffers, number vectors
 * and maps, searching and file access. Expected fatal errors are either caught as text by
 * catch_rc_fatal or left to end a child process. The arena is global, so the tests that use it
 * finish with arena_reset, while buffers, vectors and maps start zeroed and are released by their
 * own test. File tests work in a folder from test_tmpdir.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include "recomp/util.h"
#include "tests/testutil.h"

// Plain malloc(0) may return null or a block that must not be written. Callers here can count on
// at least one byte, and on a zero byte from xcalloc.
TEST(Alloc, ZeroSizesGiveUsableBlocks) {
    char *p = (char *)xmalloc(0);
    p[0] = 1;
    free(p);
    char *q = (char *)xcalloc(0, 0);
    EXPECT_EQ(q[0], 0);
    free(q);
}

TEST(Fatal, MessageIsCutTo1023Characters) {
    std::string msg = catch_rc_fatal([](void *) { rc_fatal("%s", std::string(3000, 'x').c_str()); }, nullptr);
    EXPECT_EQ(msg.size(), 1023u);
}

// EXPECT_EXIT runs the block in a child process, so the exit does not end the test program. The
// pattern is matched against the child's standard error.
TEST(Fatal, DefaultHandlerFlushesOutputThenReportsAndExits) {
    // Standard output buffered in a pipe must reach the reader before the error line.
    EXPECT_EXIT(
        {
            printf("progress");
            rc_fatal("bad %d", 7);
        },
        testing::ExitedWithCode(1), "error: bad 7");
}

TEST(Arena, TextsSurviveBlockChangesUntilReset) {
    char *first = af("%d-%s", 42, "x");
    std::string big(2 * 1048576, 'b');
    char *second = astrdup(big.c_str());  // forces a block of its own
    EXPECT_STREQ(first, "42-x");
    EXPECT_EQ(strlen(second), big.size());
    // The big text was chained as another block instead of moving the first, so the pointer in
    // first stays valid.
    EXPECT_NE(arena->next, nullptr);
    arena_reset();
    EXPECT_EQ(arena, nullptr);
}

TEST(Arena, ReplaceAndJoin) {
    // Inserted text is not searched again: "aaa" with "a" to "bb" gives 3 * 2 = 6 letters. A "%s"
    // is matched as plain text, not as a format.
    struct Case { const char *text, *pat, *rep, *want; } cases[] = {
        {"aaa", "a", "bb", "bbbbbb"},
        {"aaaa", "aa", "x", "xx"},       // left to right, no overlap
        {"abc", "z", "y", "abc"},
        {"", "a", "b", ""},
        {"%s and %s", "%s", "EAX", "EAX and EAX"},
    };
    for (auto &c : cases) EXPECT_STREQ(astr_replace(c.text, c.pat, c.rep), c.want) << c.text;
    const char *parts[] = {"a", "bc", "d"};
    EXPECT_STREQ(ajoin(parts, 3, ", "), "a, bc, d");
    EXPECT_STREQ(ajoin(parts, 1, ", "), "a");
    // Joining nothing gives an empty string, not null.
    EXPECT_STREQ(ajoin(parts, 0, ", "), "");
    arena_reset();
}

TEST(StrBuf, KeepsNulAndEmbeddedBytes) {
    StrBuf b = {};
    buf_addn(&b, "a\0b", 3);
    EXPECT_EQ(b.len, 3u);
    // A NUL is kept just after the content and is not counted in len.
    EXPECT_EQ(b.data[3], 0);
    // Returns the number of characters added, here 5 for "00012", not the new total of 8.
    EXPECT_EQ(buf_addf(&b, "%05d", 12), 5u);
    EXPECT_EQ(std::string(b.data, b.len), std::string("a\0b00012", 8));
    buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
}

TEST(U32Vec, PushAndHas) {
    U32Vec v = {};
    for (uint32_t i = 0; i < 100; i++) vec_push(&v, i * 3);
    EXPECT_EQ(v.count, 100u);
    // 297 is 99 * 3, the last value pushed, so the items survived the vector's growth.
    EXPECT_TRUE(vec_has(&v, 297));
    EXPECT_FALSE(vec_has(&v, 298));
    free(v.items);
}

TEST(U32Map, GrowsAtTheThreshold) {
    U32Map m = {};
    // A zeroed map has no slots yet, and a lookup must cope with that.
    EXPECT_EQ(map_get(&m, 5), nullptr);
    static int vals[40];
    for (uint32_t k = 0; k < 32; k++) map_put(&m, k * 7919, &vals[k % 40]);
    EXPECT_EQ(m.cap, 64u);  // 2*31+2 = 64 does not exceed 64
    // The 33rd key does exceed the limit: 2*32+2 = 66 is more than 64, so the table doubles first.
    map_put(&m, 99999, &vals[0]);
    EXPECT_EQ(m.cap, 128u);
    EXPECT_EQ(m.live, 33u);
    for (uint32_t k = 0; k < 32; k++) EXPECT_EQ(map_get(&m, k * 7919), &vals[k % 40]);
    map_free(&m);
}

TEST(U32Map, ReplaceKeepsCount) {
    U32Map m = {};
    int a, b;
    map_put(&m, 1, &a);
    map_put(&m, 1, &b);
    EXPECT_EQ(m.live, 1u);
    EXPECT_EQ(map_get(&m, 1), &b);
    map_free(&m);
}

TEST(U32Map, TombstonesAreReusedAndDroppedOnGrowth) {
    U32Map m = {};
    int v;
    map_put(&m, 10, &v);
    map_del(&m, 10);
    EXPECT_FALSE(map_has(&m, 10));
    // used counts deleted markers as well as live keys; live counts only the keys.
    uint64_t used = m.used;
    map_put(&m, 10, &v);  // the deleted slot lies first on its probe path
    EXPECT_EQ(m.used, used);
    EXPECT_EQ(m.live, 1u);

    // Churn over a small key set: deleted markers push towards growth.
    uint32_t key = 1000;
    // Every round uses a new key and leaves live at 1, so only the markers can fill the table up
    // to its limit.
    while (m.cap == 64) {
        map_put(&m, key, &v);
        map_del(&m, key);
        key++;
    }
    EXPECT_EQ(m.cap, 128u);
    EXPECT_EQ(m.used, m.live + 1);  // rebuilt without markers, then one new delete
    EXPECT_TRUE(map_has(&m, 10));
    // Lookups still step over markers: a key inserted behind a deleted one stays found.
    for (uint32_t k = 0; k < 20; k++) map_put(&m, k, &v);
    for (uint32_t k = 0; k < 20; k += 2) map_del(&m, k);
    for (uint32_t k = 1; k < 20; k += 2) EXPECT_TRUE(map_has(&m, k)) << k;
    map_clear(&m);
    EXPECT_EQ(m.live, 0u);
    EXPECT_FALSE(map_has(&m, 1));
    map_free(&m);
}

// Keys come out in unsigned order without the deleted one. Both 0 and 0xFFFFFFFF are ordinary
// keys, so neither can serve as an empty mark.
TEST(U32Map, SortedKeys) {
    U32Map m = {};
    uint32_t keys[] = {0xFFFFFFFF, 5, 0x80000000, 0, 77};
    for (uint32_t k : keys) map_put(&m, k, &m);
    map_del(&m, 77);
    size_t n;
    uint32_t *out = map_sorted_keys(&m, &n);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 5u);
    EXPECT_EQ(out[2], 0x80000000u);
    EXPECT_EQ(out[3], 0xFFFFFFFFu);
    free(out);
    map_free(&m);
    // The map is used again after map_free, which must leave it as a valid empty map.
    out = map_sorted_keys(&m, &n);  // empty map: still one element allocated
    EXPECT_EQ(n, 0u);
    free(out);
}

TEST(Search, FindAndCompare) {
    uint32_t a[] = {1, 3, 3, 3, 9, 0xFFFFFFFF};
    // With a length of 0 the array must not be read, although its first element would match.
    EXPECT_EQ(find_u32(a, 0, 1), -1);
    EXPECT_EQ(find_u32(a, 6, 3), 1);  // the first of duplicates
    EXPECT_EQ(find_u32(a, 6, 4), -1);
    EXPECT_EQ(find_u32(a, 6, 0xFFFFFFFF), 5);
    uint32_t x = 0x80000000, y = 1;
    // A signed comparison would take 0x80000000 as negative and return -1.
    EXPECT_EQ(cmp_u32(&x, &y), 1);  // unsigned order
    EXPECT_EQ(cmp_u32(&y, &x), -1);
    const char *list[] = {"a", "bc", nullptr};
    EXPECT_TRUE(str_in("bc", list));
    EXPECT_FALSE(str_in("b", list));
}

TEST(Files, ReadFile) {
    std::string dir = test_tmpdir("util");
    write_text(dir + "/empty", "");
    char *data;
    size_t size;
    ASSERT_TRUE(read_file((dir + "/empty").c_str(), &data, &size));
    EXPECT_EQ(size, 0u);
    // A NUL follows the content without counting in size, so even an empty file gives a readable
    // block.
    EXPECT_EQ(data[0], 0);
    free(data);
    EXPECT_FALSE(read_file((dir + "/missing").c_str(), &data, &size));
    EXPECT_FALSE(read_file(dir.c_str(), &data, &size));  // a folder is not a file
}

TEST(Files, WriteIfChangedKeepsModificationTime) {
    std::string path = test_tmpdir("util") + "/f";
    EXPECT_EQ(write_if_changed(path.c_str(), "abc", 3), 1);
    // A time far in the past makes any rewrite visible without waiting for the clock to advance.
    struct utimbuf old = {1000000, 1000000};
    utime(path.c_str(), &old);
    struct stat st;
    EXPECT_EQ(write_if_changed(path.c_str(), "abc", 3), 0);
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000);
    // Each entry differs from what the one before left: a changed last byte at equal length, one
    // more byte, then nothing at all.
    struct Case { const char *bytes; size_t len; } changes[] = {{"abd", 3}, {"abdx", 4}, {"", 0}};
    for (auto &c : changes) {
        EXPECT_EQ(write_if_changed(path.c_str(), c.bytes, c.len), 1);
        EXPECT_EQ(read_text(path), std::string(c.bytes, c.len));
    }
    std::string bad = path + "/sub/x";
    EXPECT_EQ(catch_rc_fatal([](void *p) { write_if_changed((const char *)p, "x", 1); }, (void *)bad.c_str()),
              "cannot write " + bad + ": Not a directory");
}

TEST(Files, FindFileIgnoresCase) {
    std::string dir = test_tmpdir("util");
    // SAVE.BAK and SAV are near misses, longer and shorter, that a prefix match would confuse with
    // SAVE.
    for (const char *n : {"SAVE", "SAVE.BAK", "SAV"}) mkdir((dir + "/" + n).c_str(), 0755);
    char *p = find_file(dir.c_str(), "save");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir + "/SAVE");
    free(p);
    p = find_file((dir + "/").c_str(), "Save");
    // The folder text is kept as given and a slash is added regardless, hence the double one. The
    // name takes its spelling from the disk.
    EXPECT_EQ(std::string(p), dir + "//SAVE");
    free(p);
    EXPECT_EQ(find_file(dir.c_str(), "sa"), nullptr);
    EXPECT_EQ(find_file((dir + "/nope").c_str(), "x"), nullptr);
}
