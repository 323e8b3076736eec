// Patch support: the replacement check against the function map, the order
// patches start in, and the patch data region. Each case runs in a child,
// since the records and the fatal path are process-wide.
#include <gtest/gtest.h>
#include <stdio.h>

#include "runtime/host_posix.h"
#include "runtime/log.h"
#include "runtime/mod.h"
#include "runtime/startup.h"
#include "testutil.h"

namespace {

// Empty bodies are enough, because only the addresses are compared. fn_c stands in no row, so it
// can play a replacement whose address differs from the one in the function map.
void fn_a(void) {}
void fn_b(void) {}
void fn_c(void) {}

// 1000h: fn_a, 1010h: no function, 2000h: fn_b.
const GuestFunc rows[] = {{0x1000, fn_a}, {0x1010, nullptr}, {0x2000, fn_b}};
// func_count is written by hand and must follow the number of rows.
GameModule module_with_rows = {.funcs = rows, .func_count = 3};

struct Replace {
    uint32_t address;
    void (*fn)(void);
};

struct ReplaceCase {
    const char *what;
    std::vector<Replace> replaced;
    // The text also decides the expected exit code: the test looks at its second character, so a
    // fatal line has to begin with "[fatal]".
    const char *result;  // the fatal line, or the last line printed
};

// Set before the fork. The child inherits the pointer, so run_forked needs no argument.
const ReplaceCase *replace_case;

void run_replace_case(void *) {
    opt_headless = true;
    log_level = LOG_INFO;
    game = &module_with_rows;
    int line = 10;
    // The made-up source lines count up from 10, so the number in a message tells which entry was
    // refused: p.c:11 is the second one.
    for (const Replace &r : replace_case->replaced) mod_note_replace(r.address, r.fn, "p.c", line++);
    mods_start();
    // Reached only when mods_start returns, which makes this line the sign that all the
    // replacements were accepted.
    fprintf(stderr, "started\n");
}

}  // namespace

TEST(ModReplace, EveryReplacementMustOwnAGameFunctionsName) {
    const ReplaceCase cases[] = {
        {"first and last row", {{0x1000, fn_a}, {0x2000, fn_b}}, "started\n"},
        {"between rows", {{0x1000, fn_a}, {0x1004, fn_a}}, "[fatal] p.c:11: no game function starts at 0x1004 (see gen/funcs.h)\n"},
        {"below the first row", {{0x10, fn_a}}, "[fatal] p.c:10: no game function starts at 0x10 (see gen/funcs.h)\n"},
        {"past the last row", {{0x2001, fn_b}}, "[fatal] p.c:10: no game function starts at 0x2001 (see gen/funcs.h)\n"},
        {"row without a function", {{0x1010, fn_c}}, "[fatal] p.c:10: no game function starts at 0x1010 (see gen/funcs.h)\n"},
        {"the name did not take over",
         {{0x2000, fn_b}, {0x1000, fn_c}},
         "[fatal] p.c:11: the replacement for 0x1000 is not linked in; write the address with 8 digits: "
         "MOD_REPLACE(00001000)\n"},
    };
    for (const ReplaceCase &c : cases) {
        replace_case = &c;
        std::string out;
        int rc = run_forked(run_replace_case, nullptr, &out);
        EXPECT_EQ(out, c.result) << c.what;
        // "[fatal]..." has an 'f' at index 1 and expects exit code 1; "started" has a 't' there
        // and expects 0.
        EXPECT_EQ(rc, c.result[1] == 'f' ? 1 : 0) << c.what;
    }
}

TEST(ModReplace, MoreThanTheTableHoldsNamesTheDeclaration) {
    std::string out;
    int rc = run_forked(
        [](void *) {
            opt_headless = true;
            // The first 1024 notes fit and the last one, with i = 1024, is refused as q.c:1025.
            // All use one address, so repeated addresses take up room too. mods_start is not
            // called: the limit is checked while noting.
            for (int i = 0; i < 1025; i++) mod_note_replace(0x1000, fn_a, "q.c", i + 1);
        },
        nullptr, &out);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "[fatal] q.c:1025: more than 1024 replaced functions\n");
}

TEST(ModStart, PatchesStartInRegistrationOrderAndNoneLogsNothing) {
    std::string out;
    run_forked(
        [](void *) {
            log_level = LOG_INFO;
            game = &module_with_rows;
            mods_start();
        },
        nullptr, &out);
    EXPECT_EQ(out, "");

    run_forked(
        [](void *) {
            log_level = LOG_INFO;
            game = &module_with_rows;
            // The lambdas capture nothing, so they convert to plain function pointers. The records
            // are static because mod_register is handed their addresses.
            static Mod second = {"second", [] { mod_log("second starts with %d", 2); }, nullptr};
            static Mod quiet = {"quiet", nullptr, nullptr};
            // The third member already points at quiet, yet the expected output has second between
            // the two: registration decides the order, not what the record held before. quiet has
            // no start function and still gets its info line.
            static Mod first = {"first", [] { mod_log("first starts"); }, &quiet};
            mod_register(&first);
            mod_register(&second);
            mod_register(&quiet);
            mods_start();
            // With the level lowered, mod_log prints nothing, so the expected text ends with the
            // line for quiet.
            log_level = LOG_ERROR;
            mod_log("not shown at level 0");
        },
        nullptr, &out);
    EXPECT_EQ(out,
              "[info] mod first\n[mod] first starts\n[info] mod second\n[mod] second starts with 2\n"
              "[info] mod quiet\n");
}

namespace {

struct AllocCase {
    const char *what;
    std::vector<uint32_t> sizes;
    // The writes run in order, and a fault ends the child, so an address expected to fault has to
    // come last.
    std::vector<uint32_t> touch;  // guest addresses written after the requests
    const char *out;
};

const AllocCase *alloc_case;

void run_alloc_case(void *) {
    opt_headless = true;
    guest_mem_init();
    for (uint32_t size : alloc_case->sizes) fprintf(stderr, "%x\n", mod_alloc(size));
    // The volatile write has to reach memory, and its "wrote" line appears only if it did not
    // fault.
    for (uint32_t a : alloc_case->touch) {
        *(volatile uint8_t *)(uintptr_t)(GUEST_BASE + a) = 1;
        fprintf(stderr, "wrote %x\n", a);
    }
}

}  // namespace

TEST(ModAlloc, SixteenByteStepsCommittedIn64KiBlocksUpTo50000000h) {
    // One byte takes a 16-byte step, and a request for 0 bytes returns the next free address,
    // 40000020. After 0x0FFFFFE0 bytes 0x20 are left, so 0x30 (48) is refused. 0x40000000 +
    // 0xFFFFFFF0 would wrap to 0x3FFFFFF0 in 32 bits and look as if it fitted, hence the last
    // case.
    const AllocCase cases[] = {
        {"two bytes and nothing",
         {1, 1, 0},
         {0x4000FFFF, 0x40010000},
         "40000000\n40000010\n40000020\nwrote 4000ffff\n"
         "[fatal] guest memory fault (signal 11) at guest address 0x40010000\n"},
        {"a request past the committed end commits the next block",
         {0x10000, 0x10},
         {0x4001FFFF},
         "40000000\n40010000\nwrote 4001ffff\n"},
        {"the last bytes of the region",
         {0x0FFFFFE0, 0x10, 0x10},
         {0x4FFFFFFF},
         "40000000\n4fffffe0\n4ffffff0\nwrote 4fffffff\n"},
        {"a request passing the end, where a smaller one fits",
         {0x0FFFFFE0, 0x30},
         {},
         "40000000\n[fatal] mod_alloc: no room for 48 more bytes\n"},
        {"a size that wraps around", {0xFFFFFFF0}, {}, "[fatal] mod_alloc: no room for 4294967280 more bytes\n"},
    };
    for (const AllocCase &c : cases) {
        alloc_case = &c;
        std::string out;
        run_forked(run_alloc_case, nullptr, &out);
        EXPECT_EQ(out, c.out) << c.what;
    }
}
