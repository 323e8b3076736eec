/*
 * Checks the AIL3 driver fixtures byte by byte and then the command-line tool that writes such
 * files. The first test loads two built drivers, compares fixed header offsets, entry points and
 * code bytes with a table, and asks ail3_check to accept them. The second feeds the writer whole
 * and damaged input and compares its exit status and message. Both need nasm or the built tools
 * and fixtures in place, and they keep their working files in test folders.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "recomp/le.h"
#include "tests/testutil.h"
#include "tools/fixture/ail3.h"

typedef std::vector<uint8_t> Bytes;

static Bytes file_bytes(const std::string &path) {
    std::string s = read_text(path);
    return Bytes(s.begin(), s.end());
}

// The entries the translation takes: the word at 34h, then every word of
// 10Ah..124h from 130h up to below the file size.
static std::vector<uint32_t> entries(const Bytes &d) {
    // The last word read is at 124h, so d must hold at least 126h = 294 bytes; the test asserts
    // that before calling this. The word at 34h is taken without a range check, unlike the others.
    std::vector<uint32_t> e = {le_get16(&d[0x34])};
    for (uint32_t at = 0x10A; at <= 0x124; at += 2) {
        uint32_t v = le_get16(&d[at]);
        if (v >= 0x130 && v < d.size()) e.push_back(v);
    }
    return e;
}

// The DAC case uses the whole assembled body as its expected code, which proves that the header
// ends at 130h and that the body follows it unchanged. The FM case compares only the three bytes
// at its first entry.
TEST(Ail3Fixture, HeaderFieldsWhereTheDriverIsRead) {
    std::string dir = test_tmpdir("ail3");
    std::string out;
    // The body alone, as nasm assembles it, is what follows the built header.
    ASSERT_EQ(run_command("nasm -f bin -o " + dir + "/body.bin " + source_path("tests/fixtures/ail3_body.asm"), &out),
              0)
        << out;
    Bytes body = file_bytes(dir + "/body.bin");
    struct Case {
        const char *file, *signature, *name;
        uint32_t number;
        std::vector<uint32_t> entries;
        Bytes code;  // first bytes at the INT 66h entry
    } cases[] = {
        {"TESTFM.MDI", "AIL3MDI", "Test FM synthesizer", 3, {0x130, 0x13D, 0x147}, {0x3D, 0x00, 0x03}},
        {"TESTDIG.DIG", "AIL3DIG", "Test DAC", 7, {0x130, 0x134}, body},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes d = file_bytes(binary_path((std::string("fixtures/") + c.file).c_str()));
        ASSERT_GE(d.size(), 294u);
        EXPECT_EQ(std::string(d.begin(), d.begin() + 7), c.signature);
        EXPECT_EQ(le_get16(&d[0x32]), c.number);
        EXPECT_EQ(le_get16(&d[0x2E]), 0u);
        EXPECT_EQ(le_get32(&d[0x36]), 0u);
        EXPECT_STREQ((const char *)&d[0xBA], c.name);
        EXPECT_EQ(entries(d), c.entries);
        EXPECT_EQ(Bytes(d.begin() + 0x130, d.begin() + 0x130 + c.code.size()), c.code);
        // A null result means the driver was accepted; otherwise it is not null and the test
        // fails.
        EXPECT_EQ(ail3_check(d.data(), d.size()), nullptr);
    }
}

// Runs the writer as a separate process, so a refusal shows as status 1 for bad content and 2 for
// bad arguments.
TEST(Ail3Fixture, WriterRefusesWhatTheTranslationWouldNot) {
    std::string dir = test_tmpdir("ail3w");
    std::string tool = binary_path("tools/ail3write");
    std::string good(0x140, '\0');
    memcpy(&good[0], "AIL3MDI", 7);
    // Entry 0130h, low byte first, which lies inside the 140h bytes.
    good[0x34] = 0x30, good[0x35] = 0x01;
    // Two cases sit right at a limit. With --body a 130h header goes in front of the 140h input,
    // so entry 270h is the first offset past the end. The function words at 10Ah..124h give 14
    // places, so a fifteenth --function is one too many.
    struct Case {
        const char *name;
        std::string input, args;
        int status;
        const char *message;
    } cases[] = {
        {"whole driver", good, "", 0, ""},
        {"shorter than 294 bytes", good.substr(0, 293), "", 1, "shorter than 294 bytes"},
        {"signature", "AIL3XXX" + good.substr(7), "", 1, "no AIL3MDI or AIL3DIG signature"},
        {"entry past the end", good, "--body --entry 0x270", 1, "its entry at 34h lies outside its code"},
        {"header option without --body", good, "--number 3", 2, "usage"},
        {"fifteen functions", good,
         "--body --function 1 --function 2 --function 3 --function 4 --function 5 --function 6 --function 7 "
         "--function 8 --function 9 --function 10 --function 11 --function 12 --function 13 --function 14 "
         "--function 15",
         2, "bad argument --function"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir + "/in", c.input);
        std::string out;
        EXPECT_EQ(run_command(tool + " " + c.args + " -o " + dir + "/out " + dir + "/in", &out), c.status);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}
