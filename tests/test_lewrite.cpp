/*
 * Links small assembly programs into LE executables with the lewrite tool and checks both what it
 * produces and what it refuses. One test loads the output back through the LE loader and compares
 * the layout, entry point, stack, patched references and map text. The other expects an exit
 * status and a message for each bad input. Sources reach the tool in list order, which decides
 * where their sections land.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recomp/le.h"
#include "tests/testutil.h"

// Assembles each text with nasm -f elf32 and runs lewrite on the objects.
static int pack(const std::string &dir, const std::vector<std::string> &sources, const std::string &args,
                std::string *out) {
    std::string objs;
    for (size_t i = 0; i < sources.size(); i++) {
        std::string base = dir + "/s" + std::to_string(i);
        write_text(base + ".asm", sources[i]);
        // A failed assembly returns -1, which is none of the statuses the tests expect (0, 1 or
        // 2), so a source nasm rejects cannot pass for a refusal by the linker.
        if (run_command("nasm -f elf32 -I" + source_path("tools/") + " -o " + base + ".o " + base + ".asm", out))
            return -1;
        objs += " " + base + ".o";
    }
    return run_command(binary_path("tools/lewrite") + " " + args + " -o " + dir + "/out.exe" + objs, out);
}

TEST(LeWrite, DefaultObjectsEntryStackAndMap) {
    std::string dir = test_tmpdir("lewrite");
    std::string out;
    ASSERT_EQ(pack(dir,
                   {"extern other\nsection .text\nstart: call other\nmov eax, [value]\nret\n"
                    "section .data\nvalue: dd start\nsection .bss\nroom: resb 10\n",
                    "global other\nsection .text\nother: ret\n"},
                   "--entry start --stack 0x100 --map " + dir + "/out.map", &out),
              0)
        << out;
    std::string exe = read_text(dir + "/out.exe");
    LeImage im;
    le_load(&im, (const uint8_t *)exe.data(), exe.size(), 0);
    ASSERT_EQ(im.object_count, 3);
    // The first .text is 5 + 5 + 1 = 11 bytes, padded to 16, and the second file's ret makes 0x11.
    // The 10 bytes of .bss round up to 12 before the stack is added; that object has no
    // initialised data, hence no pages.
    struct Want {
        uint32_t base, size, flags, pages;
    } want[] = {{0x10000, 0x11, 0x2045, 1}, {0x20000, 4, 0x2043, 1}, {0x30000, 12 + 0x100, 0x2043, 0}};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(im.objects[k].base, want[k].base) << k;
        EXPECT_EQ(im.objects[k].size, want[k].size) << k;
        EXPECT_EQ(im.objects[k].flags, want[k].flags) << k;
        EXPECT_EQ(im.objects[k].page_count, want[k].pages) << k;
    }
    EXPECT_EQ(le_entry(&im), 0x10000u);
    // The stack starts at the end of the last object: 0x30000 + 12 + 0x100.
    EXPECT_EQ(le_initial_esp(&im), 0x3010Cu);
    // The second file's .text follows at its 16-byte alignment; the call is
    // fixed at link time, the data references are fixups.
    EXPECT_EQ(le_get32(im.objects[0].data + 1), 0x10u - 5);
    // The call fills bytes 0 to 4 and the mov opcode byte 5, so the address of value starts at 6.
    EXPECT_EQ(le_get32(im.objects[0].data + 6), 0x20000u);
    EXPECT_EQ(le_get32(im.objects[1].data), 0x10000u);
    EXPECT_EQ(im.fixup_count, 2u);
    // Lines follow the address, not the input order: other, from the second file, comes before
    // value.
    EXPECT_EQ(read_text(dir + "/out.map"), "00010000 start\n00010010 other\n00020000 value\n00030000 room\n");
    le_free(&im);
}

TEST(LeWrite, RefusesWhatItCannotExpress) {
    // Status 2 marks a malformed option, status 1 an input that cannot be linked.
    struct Case {
        const char *name;
        std::vector<std::string> sources;
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"undefined symbol", {"extern missing\nsection .text\ndd missing\n"}, "", 1, "undefined symbol missing"},
        {"defined twice", {"global twice\nsection .text\ntwice: ret\n", "global twice\nsection .text\ntwice: ret\n"},
         "", 1, "symbol twice is defined twice"},
        {"8-bit reference", {"section .text\nx: db x\n"}, "", 1, "relocation type 22 is not supported"},
        {"16-bit relative across objects", {"section .text\nx: dw y - $\nsection .data\ny: dd 0\n"}, "", 1,
         "16-bit relative reference to another object"},
        {"section in no object", {"section .text\nret\nsection .data\ndd 0\n"}, "--object 0x2045:.text", 1,
         "section .data is in no object"},
        {"entry symbol", {"section .text\nret\n"}, "--entry nowhere", 1, "entry symbol nowhere is not defined"},
        {"object option", {"section .text\nret\n"}, "--object code:.text", 2, "bad argument --object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = test_tmpdir("lewrite");
        std::string out;
        EXPECT_EQ(pack(dir, c.sources, c.args, &out), c.status);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    std::string dir = test_tmpdir("lewrite");
    write_text(dir + "/text.o", "not an object file");
    std::string out;
    // Runs the tool directly, since pack would have nasm produce a valid object.
    EXPECT_EQ(run_command(binary_path("tools/lewrite") + " -o " + dir + "/x.exe " + dir + "/text.o", &out), 1);
    EXPECT_NE(out.find("not an ELF file"), std::string::npos) << out;
}
