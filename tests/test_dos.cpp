/*
 * Checks the DOS services that guest programs reach through interrupts 21h and 2Fh, using real
 * files in a temporary folder. For each test the fixture builds a small tree there, points
 * game_dir at it and runs dos_init. Tests fill an HleRegs, pass it to dos_int21 or dos_int2f, and
 * judge the answer by carry, AX and the files on the host. Paths and file data travel through
 * guest memory at separate offsets of one segment, so a read or write does not overwrite the name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/dos.h"
#include "runtime/dospath.h"
#include "runtime/startup.h"
#include "tests/rtest.h"
#include "tests/testutil.h"

// A real-mode address is segment * 16 + offset, which puts the names at 0x20000 and 0x20100 and
// the data at 0x21000.
enum { BUF_SEG = 0x2000, NAME_OFF = 0x0000, NAME2_OFF = 0x0100, DATA_OFF = 0x1000 };

class Dos : public testing::Test {
protected:
    std::string root;
    // Host names mix upper and lower case on purpose, so DOS names have to be matched without
    // regard to case. dos_cwd is a global and is emptied so that a directory chosen by an earlier
    // test does not carry over.
    void SetUp() override {
        test_guest_memory();
        root = test_tmpdir("dos");
        mkdir((root + "/Data").c_str(), 0755);
        mkdir((root + "/Data/Sub").c_str(), 0755);
        write_text(root + "/Data/Map01.Wld", "0123456789");
        write_text(root + "/README.TXT", "hello");
        write_text(root + "/ro.dat", "ro");
        chmod((root + "/ro.dat").c_str(), 0444);
        write_text(root + "/longfilename.txt", "");
        // game_dir borrows the string's buffer, so root must stay unchanged while a test runs.
        game_dir = root.c_str();
        dos_cwd[0] = 0;
        // There is no program name in front: the first element already belongs to the command
        // tail.
        char *argv[] = {(char *)"a", (char *)"b", (char *)"HEAP_MAX_SIZE=222298112"};
        dos_init(3, argv);
    }
    // A real-mode frame with AX and the path at DS:DX.
    HleRegs call(uint32_t ax, const char *path = nullptr, uint32_t bx = 0, uint32_t cx = 0) {
        HleRegs r = {};
        r.real_mode = 1;
        r.eax = ax;
        r.ebx = bx;
        r.ecx = cx;
        r.ds = BUF_SEG;
        r.es = BUF_SEG;
        r.edx = NAME_OFF;
        // Without a path the guest buffer is left as it is, so a test can place its own bytes at
        // DS:DX first, as PrintString does.
        if (path) strcpy((char *)guest_ptr(BUF_SEG * 16 + NAME_OFF), path);
        dos_int21(&r);
        return r;
    }
    // Serves read, write and close alike: the function number goes into AH, and the bytes are
    // found or expected at data().
    HleRegs io(uint32_t ah, uint32_t handle, uint32_t count) {
        HleRegs r = {};
        r.real_mode = 1;
        r.eax = ah << 8;
        r.ebx = handle;
        r.ecx = count;
        r.ds = BUF_SEG;
        r.edx = DATA_OFF;
        dos_int21(&r);
        return r;
    }
    uint8_t *data() { return guest_ptr(BUF_SEG * 16 + DATA_OFF); }
};

TEST_F(Dos, CommandTailAndEnvironment) {
    uint8_t *psp = guest_ptr(DOS_PSP);
    EXPECT_EQ(psp[0], 0xCD);
    EXPECT_EQ(psp[3], 0xA0);
    EXPECT_EQ(psp[0x2C], 0x20);
    // Each argument gets a leading space: 2 for \" a\", 2 for \" b\" and 24 for the last make 28.
    // The carriage return after the text is not counted.
    EXPECT_EQ(psp[0x80], 28);
    EXPECT_EQ(std::string((char *)psp + 0x81, 28), " a b HEAP_MAX_SIZE=222298112");
    EXPECT_EQ(psp[0x81 + 28], 0x0D);
    // The block holds zero bytes inside, so it is compared by length. The literal spells out 67
    // bytes and its own terminator is the 68th.
    static const char env[68] =
        "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0DOS4GVM=@HOLLMAR2.VMC\0\0\x01\0C:\\H2.EXE\0";
    EXPECT_EQ(std::string((char *)guest_ptr(DOS_ENV), 68), std::string(env, 68));
}

TEST_F(Dos, FixedAnswers) {
    struct Case { uint32_t ax; uint32_t want_ax; } cases[] = {
        {0x3000, 0x1606}, {0x0E00, 0x0E1A}, {0x1900, 0x1902}, {0x0B00, 0x0B00},
    };
    for (auto &c : cases) {
        HleRegs r = call(c.ax);
        EXPECT_EQ(r.eax & 0xFFFF, c.want_ax) << std::hex << c.ax;
        EXPECT_EQ(r.cf, 0u);
    }
    HleRegs r = call(0x0100);  // not a function this DOS offers
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 1u);
    EXPECT_EQ(call(0x5900).eax & 0xFFFF, 1u);  // extended error reports it
    // Clearing the frame leaves real_mode at 0, and the full 32 bits of EAX are compared here, not
    // just AX.
    r = {};
    r.eax = 0xFF00;
    r.edx = 0x78;
    dos_int21(&r);
    EXPECT_EQ(r.eax, 0x4734FFFFu);
}

TEST_F(Dos, OpenReadSeekClose) {
    HleRegs r = call(0x3D00, "c:\\DATA\\map01.wld");
    ASSERT_EQ(r.cf, 0u);
    EXPECT_EQ(r.eax & 0xFFFF, 5u);  // handles 3 and 4 stay invalid
    uint32_t h = r.eax & 0xFFFF;
    r = io(0x3F, h, 4);
    EXPECT_EQ(r.eax, 4u);
    EXPECT_EQ(std::string((char *)data(), 4), "0123");
    HleRegs s = {};
    s.eax = 0x4202;
    s.ebx = h;
    // CX:DX form one signed 32-bit offset: 0xFFFF and 0xFFFE give -2, and in a file of 10 bytes
    // that is position 8.
    s.ecx = 0xFFFF;
    s.edx = 0xFFFE;  // -2 from the end
    dos_int21(&s);
    EXPECT_EQ(s.cf, 0u);
    EXPECT_EQ(s.eax & 0xFFFF, 8u);
    s.eax = 0x4200;
    // CX still holds 0xFFFF from the call before, so changing DX alone makes the offset -1.
    s.edx = 0xFFFF;  // -1 from the start
    dos_int21(&s);
    EXPECT_EQ(s.cf, 1u);
    EXPECT_EQ(s.eax & 0xFFFF, 0x19u);
    EXPECT_EQ(io(0x3E, h, 0).cf, 0u);
    // A second close must fail with 6, invalid handle, which shows that the first one released the
    // entry.
    r = io(0x3E, h, 0);
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 6u);
    EXPECT_EQ(io(0x3F, 0, 10).eax, 0u);  // no console input
}

TEST_F(Dos, OpenFailures) {
    // Error 2 is file not found, 3 path not found and 5 access denied. A missing folder gives 2
    // when opening but 3 when creating.
    struct Case { uint32_t ax; const char *path; uint32_t err; } cases[] = {
        {0x3D00, "NOPE.DAT", 2},
        {0x3D02, "DATA\\NOPE\\X", 2},
        {0x3D00, "DATA", 5},  // a folder is not a file
        {0x3C00, "NOPE\\X.DAT", 3},
        {0x5B00, "README.TXT", 5},  // create new refuses an existing file
    };
    for (auto &c : cases) {
        HleRegs r = call(c.ax, c.path);
        EXPECT_EQ(r.cf, 1u) << c.path;
        EXPECT_EQ(r.eax & 0xFFFF, c.err) << c.path;
    }
    EXPECT_EQ(read_text(root + "/README.TXT"), "hello");
}

TEST_F(Dos, OverlongNamesAreNotCut) {
    // 255 characters are a name. One more, cut at 255, would name the file
    // FILE.DAT instead of FILE.DAT\\...\\X: it must not be found at all.
    write_text(root + "/FILE.DAT", "x");
    std::string ok = "FILE.DAT" + std::string(247, '\\');
    ASSERT_EQ(ok.size(), 255u);
    EXPECT_EQ(call(0x3D00, ok.c_str()).cf, 0u);
    std::string cut = ok + "X";
    // Open, create, delete, change directory and find first. With a cut name, create would empty
    // FILE.DAT and delete would remove it, hence the look at its content at the end.
    for (uint32_t ax : {0x3D00u, 0x3C00u, 0x4100u, 0x3B00u, 0x4E00u}) {
        HleRegs r = call(ax, cut.c_str());
        EXPECT_EQ(r.cf, 1u) << std::hex << ax;
        EXPECT_EQ(r.eax & 0xFFFF, 3u) << std::hex << ax;
    }
    EXPECT_EQ(read_text(root + "/FILE.DAT"), "x");
}

TEST_F(Dos, ReadOnlyFileOpenedForWriting) {
    if (geteuid() == 0) chmod((root + "/ro.dat").c_str(), 0444);  // root ignores modes: see below
    HleRegs r = call(0x3D02, "RO.DAT");
    // Opening a read-only file for reading and writing succeeds; the refusal comes with the first
    // write.
    ASSERT_EQ(r.cf, 0u);
    uint32_t h = r.eax & 0xFFFF;
    memcpy(data(), "xx", 2);
    r = io(0x40, h, 2);
    if (geteuid() != 0) {
        EXPECT_EQ(r.cf, 1u);
        EXPECT_EQ(r.eax & 0xFFFF, 5u);
        EXPECT_EQ(read_text(root + "/ro.dat"), "ro");
    }
    io(0x3E, h, 0);
    // Read access asked: writes are refused as access denied, whoever runs us.
    h = call(0x3D00, "README.TXT").eax & 0xFFFF;
    r = io(0x40, h, 2);
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 5u);
    io(0x3E, h, 0);
}

TEST_F(Dos, HandleTableHolds59Files) {
    std::vector<uint32_t> open;
    for (int i = 0; i < 59; i++) {
        HleRegs r = call(0x3D00, "README.TXT");
        ASSERT_EQ(r.cf, 0u) << i;
        open.push_back(r.eax & 0xFFFF);
    }
    // One more open must fail with error 4, too many open files, while the 59 before it are still
    // held.
    HleRegs r = call(0x3D00, "README.TXT");
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 4u);
    for (uint32_t h : open) io(0x3E, h, 0);
}

TEST_F(Dos, WriteZeroBytesTruncatesAndClosedStdoutIsInvalid) {
    HleRegs r = call(0x3C00, "NEW.DAT");
    ASSERT_EQ(r.cf, 0u);
    uint32_t h = r.eax & 0xFFFF;
    memcpy(data(), "abcdef", 6);
    EXPECT_EQ(io(0x40, h, 6).eax, 6u);
    HleRegs s = {};
    s.eax = 0x4200;
    s.ebx = h;
    s.edx = 2;
    dos_int21(&s);
    // A write of zero bytes cuts the file at the current position. After the seek to 2, \"abcdef\"
    // becomes \"ab\".
    EXPECT_EQ(io(0x40, h, 0).eax, 0u);
    io(0x3E, h, 0);
    EXPECT_EQ(read_text(root + "/NEW.DAT"), "ab");
    EXPECT_EQ(io(0x3E, 1, 0).cf, 0u);
    r = io(0x40, 1, 1);
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 6u);
}

TEST_F(Dos, RenameNeverReplaces) {
    HleRegs r = {};
    r.real_mode = 1;
    r.eax = 0x5600;
    r.ds = r.es = BUF_SEG;
    r.edx = NAME_OFF;
    r.edi = NAME2_OFF;
    strcpy((char *)guest_ptr(BUF_SEG * 16 + NAME_OFF), "README.TXT");
    strcpy((char *)guest_ptr(BUF_SEG * 16 + NAME2_OFF), "RO.DAT");
    dos_int21(&r);
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 5u);
    EXPECT_EQ(read_text(root + "/ro.dat"), "ro");
    strcpy((char *)guest_ptr(BUF_SEG * 16 + NAME2_OFF), "DATA\\READ.ME");
    // The failed call left its error code in AX and set carry, so both are reset before the frame
    // is used again.
    r.eax = 0x5600;
    r.cf = 0;
    dos_int21(&r);
    EXPECT_EQ(r.cf, 0u);
    EXPECT_EQ(read_text(root + "/Data/READ.ME"), "hello");
}

TEST_F(Dos, Folders) {
    EXPECT_EQ(call(0x3900, "NEWDIR").cf, 0u);
    struct stat st;
    EXPECT_EQ(stat((root + "/NEWDIR").c_str(), &st), 0);
    EXPECT_EQ(call(0x3A00, "newdir").cf, 0u);
    EXPECT_EQ(call(0x3A00, "newdir").eax & 0xFFFF, 3u);
    // The file's 0444 mode does not stop the delete: on the host, removing a name depends on the
    // folder's permissions.
    EXPECT_EQ(call(0x4100, "RO.DAT").cf, 0u);
    EXPECT_EQ(call(0x4100, "RO.DAT").eax & 0xFFFF, 2u);
    // Attribute 0x10 marks a directory, 0x20 an ordinary file with the archive bit.
    EXPECT_EQ(call(0x4300, "DATA").ecx & 0xFFFF, 0x10u);
    EXPECT_EQ(call(0x4300, "README.TXT").ecx & 0xFFFF, 0x20u);
}

// Function 47h writes the directory at DS:SI, without drive or leading backslash. Offset 0x300
// keeps the answer clear of the names and the data buffer.
static std::string cwd_reported() {
    HleRegs r = {};
    r.real_mode = 1;
    r.eax = 0x4700;
    r.ds = BUF_SEG;
    r.esi = 0x300;
    dos_int21(&r);
    return (const char *)guest_ptr(BUF_SEG * 16 + 0x300);
}

TEST_F(Dos, ChangeDirectory) {
    // The order matters, because relative paths start from where the previous case ended. \"..\"
    // is kept in the stored path, not folded away, and a failed change leaves the directory as it
    // was.
    struct Case { const char *path; uint32_t err; const char *cwd; } cases[] = {
        {"data", 0, "DATA"},
        {"sub\\", 0, "DATA\\SUB"},
        {"C:\\data", 0, "DATA"},
        {"..\\data", 0, "DATA\\..\\DATA"},
        {"\\", 0, ""},
        {"README.TXT", 3, ""},  // a file is no directory
        {"NOPE", 3, ""},
    };
    for (auto &c : cases) {
        HleRegs r = call(0x3B00, c.path);
        EXPECT_EQ(r.cf ? r.eax & 0xFFFF : 0, c.err) << c.path;
        EXPECT_EQ(cwd_reported(), c.cwd) << c.path;
    }
    // The current directory must fit the 64-byte answer of function 47h.
    std::string deep = root;
    std::string dos;
    // Eight names of 8 characters and 7 backslashes make 71 characters. The folders exist, so only
    // the length can be the reason for the refusal.
    for (int i = 0; i < 8; i++) {
        deep += "/ABCDEFGH";
        mkdir(deep.c_str(), 0755);
        dos += (i ? "\\" : "") + std::string("ABCDEFGH");
    }
    HleRegs r = call(0x3B00, dos.c_str());
    EXPECT_EQ(r.cf, 1u);
    EXPECT_EQ(r.eax & 0xFFFF, 3u);
}

TEST_F(Dos, ConsoleTextIsCodePage437) {
    uint8_t all[256];
    for (int i = 0; i < 256; i++) all[i] = (uint8_t)i;
    std::string dir = test_tmpdir("cp437");
    FILE *f = fopen((dir + "/ours").c_str(), "wb");
    // Byte 0 is left out, and iconv's conversion of the same 255 bytes serves as an independent
    // reference.
    console_write(f, all + 1, 255);
    fclose(f);
    write_text(dir + "/raw", std::string((char *)all + 1, 255));
    std::string theirs;
    ASSERT_EQ(run_command("iconv -f CP437 -t UTF-8 " + dir + "/raw", &theirs), 0);
    EXPECT_EQ(read_text(dir + "/ours"), theirs);

    char out[8];
    const uint8_t text[] = {'a', 0x84, 0x84, 0x84};
    // 0x84 becomes two bytes in UTF-8, so 1 + 3 * 2 and the terminator fill the 8 bytes exactly.
    // With a limit of 6, only two of the three fit: 1 + 4 + 1.
    EXPECT_STREQ(dos_text_utf8(text, 4, out, sizeof out), "a\xC3\xA4\xC3\xA4\xC3\xA4");
    EXPECT_STREQ(dos_text_utf8(text, 4, out, 6), "a\xC3\xA4\xC3\xA4");  // no half characters
}

TEST_F(Dos, PrintString) {
    std::string path = test_tmpdir("print") + "/out";
    // Text still buffered from earlier output would otherwise land in the capture file. The flush
    // after the call is needed for the same reason, before descriptor 1 is put back.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    strcpy((char *)guest_ptr(BUF_SEG * 16 + NAME_OFF), "Hello \x84$not this");
    call(0x0900);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(read_text(path), "Hello \xC3\xA4");
}

TEST_F(Dos, PackedTime) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 13;
    tm.tm_min = 14;
    tm.tm_sec = 59;
    // Lets mktime work out daylight saving time itself, so that 13:14 stays the local time.
    tm.tm_isdst = -1;
    uint16_t t, d;
    dos_time(mktime(&tm), &t, &d);
    // Seconds are stored halved, so 59 becomes 29: 29 + 448 + 26624 = 27101. The date counts years
    // from 1980, so 2024 is 44, and tm_mon 2 is month 3.
    EXPECT_EQ(t, 59 / 2 + 14 * 32 + 13 * 2048);
    EXPECT_EQ(d, 5 + 3 * 32 + 44 * 512);
    tm.tm_year = 1975 - 1900;
    dos_time(mktime(&tm), &t, &d);
    EXPECT_EQ(d >> 9, 0);  // years before 1980 clamp
}

TEST_F(Dos, Int2f) {
    // Only 1500h changes anything: BX becomes 0, meaning no CD-ROM drives. AX left nonzero by
    // 1687h tells the caller that no DPMI host is offered there.
    struct Case { uint32_t ax, ebx, want_ax, want_bx; } cases[] = {
        {0x1687, 7, 0x1687, 7}, {0x1600, 7, 0x1600, 7}, {0x1500, 7, 0x1500, 0}, {0x1234, 7, 0x1234, 7},
    };
    for (auto &c : cases) {
        HleRegs r = {};
        r.eax = c.ax;
        r.ebx = c.ebx;
        dos_int2f(&r);
        EXPECT_EQ(r.eax, c.want_ax);
        EXPECT_EQ(r.ebx, c.want_bx);
    }
}
