/*
 * Checks the picture writer against one exact file, against decoders that share no code with it,
 * and on calls that have to fail. The tests hand png_write pixels as 0xAARRGGBB words, row by row
 * from the top, mostly with paths in a temporary folder. check_decoded derives its pattern from x
 * and y alone, so the Python script it writes can recompute each pixel without being given the
 * data. Those larger pictures need python3 and pngfix on the machine.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "devices/png.h"
#include "tests/testutil.h"

static std::string bytes_of(const std::string &path) { return read_text(path); }

// The IDAT payload is 15 bytes: the zlib header 78 01, the final stored block mark 01, the length
// 4 and its complement FFFBh, the filter byte 0, the pixel FF 00 00 and the Adler-32. Over 00 FF
// 00 00 the two sums end at A = 256 and B = 769, which gives 03 01 01 00.
TEST(Png, OneRedPixelByteForByte) {
    static const unsigned char want[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90,
        0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x04,
        0x00, 0xfb, 0xff, 0x00, 0xff, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x8d, 0x1d, 0xe5, 0x82,
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::string dir = test_tmpdir("png");
    // Alpha is dropped: an opaque and a transparent red give the same file.
    for (uint32_t px : {0xFFFF0000u, 0x00FF0000u}) {
        std::string path = dir + "/red.png";
        ASSERT_TRUE(png_write(path.c_str(), &px, 1, 1));
        EXPECT_EQ(bytes_of(path), std::string((const char *)want, sizeof want));
    }
    // Nothing but the picture is left in the folder.
    std::string ls;
    // -A lists dot files too, so a leftover temporary file shows up whatever its name. Both rounds
    // wrote the same path, hence the single entry.
    run_command("ls -A '" + dir + "'", &ls);
    EXPECT_EQ(ls, "red.png\n");
}

// Checks a written file with real decoders: Python's zlib (chunk CRCs, the
// stream, the pixels) and libpng through pngfix.
static void check_decoded(int w, int h, int blocks) {
    std::vector<uint32_t> px((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px[(size_t)y * w + x] = 0x80000000u | (uint32_t)((x * 7 + y * 13) & 0xFF) << 16 |
                                    (uint32_t)((x ^ y) & 0xFF) << 8 | (uint32_t)((x + y) & 0xFF);
    std::string dir = test_tmpdir("png");
    std::string path = dir + "/p.png";
    // A failed ASSERT returns from this helper only; the calling test goes on with its next size.
    ASSERT_TRUE(png_write(path.c_str(), px.data(), w, h));
    std::string script = dir + "/check.py";
    write_text(script, R"(import sys, struct, zlib
data = open(sys.argv[1], 'rb').read()
w, h, blocks = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, chunks = 8, []
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos+4]); t = data[pos+4:pos+8]; d = data[pos+8:pos+8+n]
    crc, = struct.unpack('>I', data[pos+8+n:pos+12+n])
    assert crc == zlib.crc32(t + d), t
    chunks.append((t, d)); pos += 12 + n
assert [c[0] for c in chunks] == [b'IHDR', b'IDAT', b'IEND']
assert struct.unpack('>IIBBBBB', chunks[0][1]) == (w, h, 8, 2, 0, 0, 0)
z = chunks[1][1]
raw = zlib.decompress(z)
# walk the stored blocks: all 65535 bytes but the last, only the last final
p, seen = 2, 0
while True:
    final = z[p]; ln, nl = struct.unpack('<HH', z[p+1:p+5]); assert ln ^ nl == 0xFFFF
    seen += 1; p += 5 + ln
    if final: break
    assert final == 0 and ln == 65535
assert seen == blocks and p + 4 == len(z), (seen, p, len(z))
assert len(raw) == h * (3 * w + 1)
for y in range(h):
    row = raw[y * (3 * w + 1):(y + 1) * (3 * w + 1)]
    assert row[0] == 0
    want = bytearray()
    for x in range(w):
        want += bytes([(x * 7 + y * 13) & 255, (x ^ y) & 255, (x + y) & 255])
    assert row[1:] == want, y
print('ok')
)");
    std::string out;
    // 2>&1 brings a failed Python assertion into out, so the test message shows which check or row
    // broke.
    EXPECT_EQ(run_command("python3 '" + script + "' '" + path + "' " + std::to_string(w) + " " +
                              std::to_string(h) + " " + std::to_string(blocks) + " 2>&1",
                          &out),
              0)
        << out;
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(run_command("pngfix '" + path + "' >/dev/null 2>&1"), 0) << w << "x" << h;
}

TEST(Png, RealDecodersReadLargerPictures) {
    // Each row takes 3 * w + 1 bytes, the extra one being the filter type: 480 * 1921 = 922,080
    // here.
    check_decoded(640, 480, 15);  // 922,080 bytes: 14 full blocks and 4,590
    check_decoded(428, 51, 1);    // rows of 1,285 bytes: exactly 65535, one final block
    check_decoded(428, 102, 2);   // two full blocks, the second one final
    check_decoded(3, 2, 1);
}

TEST(Png, FailuresReturnFalse) {
    uint32_t px[4] = {0};
    std::string dir = test_tmpdir("png");
    // Write error after the open (no space): reported, not success.
    EXPECT_FALSE(png_write("/dev/full", px, 2, 2));
    struct stat st;
    // The failed write must leave the device node itself in place, neither deleted nor replaced by
    // a regular file.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_FALSE(png_write((dir + "/missing/shot.png").c_str(), px, 2, 2));
    EXPECT_FALSE(png_write(dir.c_str(), px, 2, 2));  // a folder
    // A zero width is refused before a file appears; the empty listing below depends on that.
    EXPECT_FALSE(png_write((dir + "/empty.png").c_str(), px, 0, 2));
    std::string ls;
    run_command("ls -A '" + dir + "'", &ls);
    EXPECT_EQ(ls, "");
}

// A picture replacing an older one is complete or not there at all.
TEST(Png, ReplacesAnExistingFile) {
    std::string dir = test_tmpdir("png");
    std::string path = dir + "/shot.png";
    write_text(path, "old");
    uint32_t px = 0xFF00FF00u;
    ASSERT_TRUE(png_write(path.c_str(), &px, 1, 1));
    // 8 bytes of signature, 25 of IHDR, 27 of IDAT and 12 of IEND make 72.
    EXPECT_EQ(bytes_of(path).size(), 72u);
}
