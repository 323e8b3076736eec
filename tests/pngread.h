// Reads a PNG back through Python's zlib, as an independent decoder would:
// chunk CRCs checked, the stream inflated, rows unfiltered (filter 0 only,
// which is all the writer uses). Pixels come back as 0xFFRRGGBB.
#ifndef KLB_TESTS_PNGREAD_H
#define KLB_TESTS_PNGREAD_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testutil.h"

// The outputs are written only after the last check has passed, so on false w, h and px keep what
// they held.
static inline bool png_read_back(const std::string &path, int *w, int *h,
                                 std::vector<uint32_t> *px) {
    std::string dir = test_tmpdir("pngread");
    // A failed assert or a zlib error ends the script with a nonzero status, which becomes false
    // below. It writes width and height as two little-endian words, then the rows without their
    // filter bytes.
    write_text(dir + "/read.py", R"(import sys, struct, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(d):
    n, = struct.unpack('>I', d[pos:pos+4]); t = d[pos+4:pos+8]; c = d[pos+8:pos+8+n]
    assert struct.unpack('>I', d[pos+8+n:pos+12+n])[0] == zlib.crc32(t + c)
    if t == b'IHDR': w, h = struct.unpack('>II', c[:8]); assert c[8:10] == b'\x08\x02'
    if t == b'IDAT': idat += c
    pos += 12 + n
raw = zlib.decompress(idat)
assert len(raw) == h * (3 * w + 1)
out = open(sys.argv[2], 'wb'); out.write(struct.pack('<II', w, h))
for y in range(h):
    r = raw[y * (3 * w + 1):(y + 1) * (3 * w + 1)]; assert r[0] == 0; out.write(r[1:])
)");
    std::string raw = dir + "/raw";
    if (run_command("python3 '" + dir + "/read.py' '" + path + "' '" + raw + "' 2>&1") != 0)
        return false;
    std::string b = read_text(raw);
    if (b.size() < 8) return false;
    uint32_t ww, hh;
    memcpy(&ww, b.data(), 4);
    memcpy(&hh, b.data() + 4, 4);
    // The size must match exactly: a 2 by 3 picture gives 8 + 18 = 26 bytes. The product is taken
    // in size_t, so it doesn't wrap at 32 bits.
    if (b.size() != 8 + (size_t)ww * hh * 3) return false;
    px->resize((size_t)ww * hh);
    const unsigned char *p = (const unsigned char *)b.data() + 8;
    // Bytes 12 34 56 become 0xFF123456.
    for (size_t i = 0; i < px->size(); i++, p += 3)
        (*px)[i] = 0xFF000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    *w = (int)ww;
    *h = (int)hh;
    return true;
}

#endif
