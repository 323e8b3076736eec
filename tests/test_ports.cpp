/*
 * Checks how port accesses, special instructions and fatal conditions of translated code are
 * answered and logged. Most tests run the calls inside stderr_of and then search the captured
 * text, so the exact wording of the log lines is part of what they pin down. The record of ports
 * and call sites already reported lasts as long as the process and SetUp does not clear it. Tests
 * that would fill such a record, or that end the program, therefore run in a child process through
 * EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/irq.h"
#include "runtime/log.h"
#include "runtime/ports.h"
#include "tests/rtest.h"

struct Ports : testing::Test {
    // Gives each test zeroed registers and a log level that lets warnings through. State kept
    // outside cpu, such as the interrupt controller's mask, carries over from one test to the
    // next.
    void SetUp() override {
        test_guest_memory();
        memset(&cpu, 0, sizeof cpu);
        log_level = LOG_WARN;
    }
};

static size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A reported row must use a port that no earlier access in this process has reported, or its count
// would be 0 instead of 1.
TEST_F(Ports, RoutingRowsAndUnknownPortsReportedOnce) {
    struct Row {
        uint16_t port;
        bool write;
        bool reported;
    } rows[] = {
        {0x3B0, false, false}, {0x3C9, false, false}, {0x3DF, true, false},  // video
        {0x3AF, false, true},  {0x3E0, true, true},                          // just outside it
        {0x60, false, false},  {0x61, true, false},   {0x64, false, false},  // keyboard controller
        {0x62, false, true},   {0x40, false, false},  {0x43, true, false},   // timer
        {0x44, false, true},   {0x20, true, false},   {0xA1, false, false},  // interrupt controller
        {0x24, false, true},   {0x70, true, false},   {0x80, true, false},   // CMOS index, POST code
        {0x70, false, true},   {0x71, false, true},   {0x81, true, true},
    };
    for (const Row &r : rows) {
        uint32_t got = 0;
        std::string log = stderr_of([&] {
            // Three accesses to the same port tell a line logged once from a line logged each
            // time.
            for (int i = 0; i < 3; i++) {
                if (r.write) {
                    rt_out8(r.port, 0x5A);
                } else {
                    got = rt_in8(r.port);
                }
            }
        });
        char line[80];
        // An unhandled read is logged with value 0 although the caller receives FFh, so the two
        // are checked separately.
        snprintf(line, sizeof line, "[warn] unhandled port %s %#x (value %#x)\n", r.write ? "write" : "read", r.port,
                 r.write ? 0x5A : 0);
        EXPECT_EQ(count_of(log, line), r.reported ? 1u : 0u) << std::hex << r.port << ": " << log;
        if (r.reported) {
            // Counts the bare phrase as well, so a second report with another port or value cannot
            // slip past the exact match above.
            EXPECT_EQ(count_of(log, "unhandled port"), 1u) << log;
        }
        if (r.reported && !r.write) {
            EXPECT_EQ(got, 0xFFu);
        }
    }
}

TEST_F(Ports, WideAccessesAreBytesInAscendingPortOrder) {
    // 20h reads 0, 21h the master mask, 22h and 23h nothing (FFh).
    rt_out16(0x20, 0xA500);  // low byte to 20h (ignored), high byte to 21h
    EXPECT_EQ(rt_in8(0x21), 0xA5u);
    uint32_t v;
    // Ports 20h to 23h fill the result from the low byte up: 00, A5, FF, FF make FFFFA500h.
    std::string log = stderr_of([&] { v = rt_in32(0x20); });
    EXPECT_EQ(v, 0xFFFFA500u);
    EXPECT_LT(log.find("read 0x22"), log.find("read 0x23")) << log;
    rt_out32(0x20, 0x00000011);  // 21h gets 0, then 22h and 23h are reported with their bytes
    EXPECT_EQ(rt_in8(0x21), 0x00u);

    // The port after FFFFh is 0.
    log = stderr_of([&] { v = rt_in16(0xFFFF); });
    EXPECT_EQ(v, 0xFFFFu);
    EXPECT_NE(log.find("read 0xffff"), std::string::npos) << log;
    // The # flag of printf adds no 0x to a zero, so port 0 is logged as plain 0.
    EXPECT_NE(log.find("read 0 (value 0)"), std::string::npos) << log;
    EXPECT_LT(log.find("read 0xffff"), log.find("read 0 (value 0)")) << log;

    // 40h and then 41h: the high byte comes from channel 1, which answers FFh.
    EXPECT_EQ(rt_in16(0x40) >> 8, 0xFFu);
    // Leaves the master mask clear for later tests, since SetUp does not reset it.
    pic_port_out(0x21, 0);
}

TEST_F(Ports, PastTheTableEveryNewPortIsReportedAtEachAccess) {
    // In a child process: the full table would change every later test.
    EXPECT_EXIT(
        {
            std::string log = stderr_of([] {
                // These are 256 ports, each read twice. In a fresh process they give 256 lines and
                // port 2000h adds two, so 258 is the minimum. Slots taken earlier make the last
                // ports of this range report in both rounds, which only raises the count.
                for (int round = 0; round < 2; round++)
                    for (uint32_t p = 0x1000; p < 0x1100; p++) rt_in8(p);
                rt_in8(0x2000);
                rt_in8(0x2000);
            });
            // Earlier tests in this process may have taken a few slots already.
            bool ok = count_of(log, "read 0x1000 ") == 1 && count_of(log, "read 0x2000 ") == 2 &&
                      count_of(log, "unhandled port") >= 258;
            fprintf(stderr, "%s", ok ? "table ok" : log.c_str());
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "table ok");
}

// verw and verr start with the opposite ZF, which proves they write it: verw on selector 0 clears
// it and verr on 10h sets it. The other rows end with the ZF they began with.
TEST_F(Ports, SpecialInstructions) {
    struct Row {
        const char *name;
        uint32_t value;
        uint32_t zf_before;
        uint32_t result;
        uint32_t zf_after;
        bool warned;
    } rows[] = {
        {"smsw", 0, 0, 17, 0, false},
        {"lsl", 0x10, 1, 0xFFFFFFFF, 1, false},
        {"lar", 0x10, 0, 0xCFF300, 0, false},
        {"verw", 0, 1, 0, 0, false},
        {"verr", 0x10, 0, 0, 1, false},
        {"sldt", 0, 0, 0, 0, false},
        {"str", 0, 1, 0, 1, false},
        {"mov cr0, eax", 0x11, 0, 0, 0, true},
        {"smsw2", 0, 0, 0, 0, true},  // names match exactly
    };
    for (const Row &r : rows) {
        cpu.zf = r.zf_before;
        uint32_t got;
        std::string log = stderr_of([&] { got = rt_special(0x12345, r.name, r.value); });
        EXPECT_EQ(got, r.result) << r.name;
        EXPECT_EQ(cpu.zf, r.zf_after) << r.name;
        std::string line = std::string("[warn] privileged/special instruction ") + r.name + " at 0x12345 ignored\n";
        // The whole log is compared, so an instruction that is handled must print nothing at all.
        EXPECT_EQ(log, r.warned ? line : "") << r.name;
    }
}

TEST_F(Ports, InterruptFlag) {
    cpu.iflag = 1;
    rt_cli();
    EXPECT_EQ(cpu.iflag, 0u);
    rt_sti();
    EXPECT_EQ(cpu.iflag, 1u);
}

TEST_F(Ports, CallsWithADsBaseAreWarnedOncePerSite) {
    // The child keeps the filled site record away from later tests. 65 sites called twice give 64
    // * 1 + 2 = 66 lines, and 0x1040 is the 65th site.
    EXPECT_EXIT(
        {
            cpu.sbase[SEG_DS] = 0x10000;
            std::string log = stderr_of([] {
                for (int round = 0; round < 2; round++)
                    for (uint32_t site = 0x1000; site < 0x1000 + 65; site++) rt_ds_warning(site);
            });
            // 64 sites are remembered; the 65th is warned at every call.
            bool ok = count_of(log, "made while DS") == 66 &&
                      count_of(log, "[warn] call at 0x1000 made while DS has a non-zero base (0x10000)\n") == 1 &&
                      count_of(log, "call at 0x1040 ") == 2;
            fprintf(stderr, "%s", ok ? "sites ok" : log.c_str());
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "sites ok");
}

TEST_F(Ports, ProgramEndingReports) {
    // The expected texts are regular expressions, so brackets and parentheses of the message are
    // escaped. Each call ends its process with status 1 and needs a child of its own.
    EXPECT_EXIT(rt_div0(0x401234), testing::ExitedWithCode(1), "\\[fatal\\] divide error at 0x401234");
    EXPECT_EXIT(rt_unimpl(0x1000, "arpl ax, bx (no translator)"), testing::ExitedWithCode(1),
                "untranslated instruction at 0x1000: arpl ax, bx \\(no translator\\)");
    EXPECT_EXIT(rt_fallthrough(0x2000), testing::ExitedWithCode(1), "execution reached undecoded code at 0x2000");
    EXPECT_EXIT(rt_bad_jump(0, 0x77), testing::ExitedWithCode(1), "jump table at 0 selected unknown target 0x77");
}
