// The picture reader on IFF files built here: plain and ByteRun1 rows, the
// chunk walk with its padding, repeats and lengths that lie, and files it
// must refuse. Every file is decoded from the very end of a readable
// mapping, so a read past its last byte faults. Good files are checked
// against netpbm's ilbmtoppm as well.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frontend/lbm.h"
#include "tests/testutil.h"

// --- a small IFF writer ---

static std::string be32(uint32_t v) {
    return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

static std::string be16(unsigned v) { return {(char)(v >> 8), (char)v}; }

// A chunk with its pad byte; length overrides the stated length.
static std::string chunk(const char *id, const std::string &data, int64_t length = -1, bool pad = true) {
    // The length is 64 bits wide so that -1 can mean the real size while 0xFFFFFFFF stays a length
    // that a case can state. Either way the data is written unchanged, which is how a chunk comes
    // to claim more bytes than it has.
    std::string c = std::string(id, 4) + be32(length < 0 ? (uint32_t)data.size() : (uint32_t)length) + data;
    // The stated length leaves the pad byte out: "odd" is stored with length 3 and followed by
    // four bytes. With pad false the file can end right after the third.
    if (pad && data.size() % 2) c += '\0';
    return c;
}

static std::string form(const std::string &chunks, const char *type = "PBM ") {
    return "FORM" + be32((uint32_t)(4 + chunks.size())) + std::string(type, 4) + chunks;
}

// The fields add up to 20 bytes: four 16-bit values, four single bytes, the transparent colour,
// the aspect pair and the page size. A smaller size cuts from the end, so 18 loses the second page
// value; a larger one appends zeros. chunk then states whatever length results.
static std::string bmhd(unsigned w, unsigned h, int compression = 0, int planes = 8, size_t size = 20) {
    std::string d = be16(w) + be16(h) + be16(0) + be16(0);
    d += (char)planes;
    d += '\0';  // masking
    d += (char)compression;
    d += '\0';           // pad
    d += be16(0);        // transparent colour
    d += "\x01\x01";     // aspect
    d += be16(w) + be16(h);
    d.resize(size, '\0');
    return chunk("BMHD", d);
}

static std::string cmap(const std::vector<uint32_t> &colours) {
    std::string d;
    for (uint32_t c : colours) d += {(char)(c >> 16), (char)(c >> 8), (char)c};
    return chunk("CMAP", d);
}

// Packs one row: runs of three or more equal bytes as repeats, the rest as copies.
static std::string pack_row(const uint8_t *row, size_t n) {
    // The row 5 5 7 7 7 packs to 01 05 05 FE 07: the pair is too short for a repeat and goes out
    // as a copy of two, which stops where the three sevens begin.
    std::string out;
    for (size_t i = 0; i < n;) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) run++;
        if (run >= 3) {
            // A repeat of n is stored as 1 - n: 3 gives -2 (0xFE) and the limit of 128 gives -127
            // (0x81). The value -128, which does nothing, is therefore never written.
            out += (char)(int8_t)(1 - (int)run);
            out += (char)row[i];
            i += run;
            continue;
        }
        // No run of three starts here, or the branch above would have taken it. The loop below
        // thus moves at least one byte, and the control byte, count minus one, stays between 0 and
        // 127.
        size_t start = i;
        while (i < n && i - start < 128 && !(i + 2 < n && row[i] == row[i + 1] && row[i] == row[i + 2])) i++;
        out += (char)(i - start - 1);
        out.append((const char *)row + start, i - start);
    }
    return out;
}

// The body for w x h indices; rows are padded to an even width with pad_index.
static std::string body(const std::vector<uint8_t> &indices, unsigned w, unsigned h, bool packed,
                        uint8_t pad_index = 0xAB) {
    size_t row_bytes = (w + 1) & ~1u;
    std::string d;
    std::vector<uint8_t> row(row_bytes);
    for (unsigned y = 0; y < h; y++) {
        // A reader that took the padding of an odd width for a pixel would show index 0xAB and
        // shift the rows after it, so the mistake cannot pass.
        for (size_t x = 0; x < row_bytes; x++) row[x] = x < w ? indices[y * w + x] : pad_index;
        d += packed ? pack_row(row.data(), row_bytes) : std::string((const char *)row.data(), row_bytes);
    }
    return chunk("BODY", d);
}

// --- decoding from the end of a mapping ---

struct Picture {
    bool ok;
    int w, h;
    std::vector<uint32_t> px;
};

static Picture decode(const std::string &file) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages a file of 100 bytes gets one page and one of
    // 4097 gets two. An empty file gets none, and the mapping is then just the guard page.
    size_t room = (file.size() + page - 1) / page * page;
    uint8_t *map = (uint8_t *)mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(map + room, page, PROT_NONE) != 0) abort();
    // The file ends exactly where the PROT_NONE page begins; 100 bytes in a room of 4096 start at
    // offset 3996. Placed at the start of the mapping, a read past the end would hit readable
    // filler unnoticed.
    uint8_t *start = map + room - file.size();
    memcpy(start, file.data(), file.size());
    // No picture has a size of -7, so a test can tell an output that was left alone from one that
    // was stored.
    Picture p = {false, -7, -7, {}};
    uint32_t *px = lbm_decode(start, file.size(), &p.w, &p.h);
    // Unmapping before the pixels are read means the result has to be memory of its own; a pointer
    // into the file would fault below.
    munmap(map, room + page);
    if (px) {
        p.ok = true;
        p.px.assign(px, px + (size_t)p.w * p.h);
        free(px);
    }
    return p;
}

// Palette whose entry i is blue i, so a pixel shows its index.
static std::vector<uint32_t> index_palette(size_t n = 256) {
    std::vector<uint32_t> c(n);
    for (size_t i = 0; i < n; i++) c[i] = (uint32_t)i;
    return c;
}

static std::vector<uint32_t> as_indices(const std::vector<uint32_t> &idx) {
    std::vector<uint32_t> px;
    for (uint32_t i : idx) px.push_back(0xFF000000u | i);
    return px;
}

// Indices with long runs and stretches of noise, from a fixed seed.
static std::vector<uint8_t> pattern(unsigned w, unsigned h, unsigned colours, uint32_t seed) {
    // Columns fall into strips of 24. Even strips take noise from the generator, odd ones a single
    // value per row, so column 30 of row 2 holds 3 % colours and its strip packs as repeats.
    // Pictures of 24 columns or fewer are noise only.
    std::vector<uint8_t> v(w * h);
    for (size_t i = 0; i < v.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        size_t x = i % w;
        v[i] = (uint8_t)(((x / 24) % 2 ? (i / w + x / 24) : (seed >> 16)) % colours);
    }
    return v;
}

static std::vector<uint32_t> colours(unsigned n, uint32_t seed) {
    std::vector<uint32_t> c(n);
    for (uint32_t &x : c) {
        seed = seed * 1664525u + 1013904223u;
        x = seed >> 8;
    }
    return c;
}

TEST(Lbm, PlainAndPackedRows) {
    struct Case {
        unsigned w, h;
        int compression;
        unsigned colours;
    } cases[] = {
        {1, 1, 0, 256},   {1, 1, 1, 256},   {2, 3, 1, 2},     {319, 3, 0, 256}, {319, 3, 1, 256},
        {320, 200, 1, 256}, {320, 200, 0, 64}, {7, 5, 2, 256},  {4096, 2, 1, 256}, {3, 4096, 1, 16},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> pal = colours(c.colours, c.w * 31 + c.h);
        std::vector<uint8_t> idx = pattern(c.w, c.h, c.colours, c.w + c.h);
        Picture p = decode(form(bmhd(c.w, c.h, c.compression) + cmap(pal) + body(idx, c.w, c.h, c.compression == 1)));
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " compression " << c.compression);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.w, (int)c.w);
        ASSERT_EQ(p.h, (int)c.h);
        for (size_t i = 0; i < idx.size(); i++) {
            ASSERT_EQ(p.px[i], 0xFF000000u | (pal[idx[i]] & 0xFFFFFF)) << "pixel " << i;
        }
    }
}

// A control byte c from 0 to 127 copies the next c + 1 bytes; as a negative number above -128 it
// repeats one byte 1 - c times. So 0xFD is -3 and fills a row of 4, while 0xF9 is -7 and asks for
// 8, of which the 4 in its row count. A copy cut at the row's end leaves its other source bytes
// unread, and the next row starts with them.
TEST(Lbm, ByteRun1RunsStayInTheirRow) {
    // Two rows of 4; each output pixel shows its palette index.
    struct Case {
        const char *name;
        std::vector<uint8_t> packed;
        std::vector<uint32_t> indices;
    } cases[] = {
        {"copies", {3, 1, 2, 3, 4, 3, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"repeats", {0xFD, 9, 0xFD, 7}, {9, 9, 9, 9, 7, 7, 7, 7}},
        {"copy of one, repeat of two", {0, 5, 0xFE, 6, 0xFF, 1, 0xFF, 2}, {5, 6, 6, 6, 1, 1, 2, 2}},
        {"-128 does nothing", {0x80, 3, 1, 2, 3, 4, 0x80, 0xFD, 5}, {1, 2, 3, 4, 5, 5, 5, 5}},
        {"a long repeat ends with its row", {0xF9, 9, 3, 1, 2, 3, 4}, {9, 9, 9, 9, 1, 2, 3, 4}},
        {"a long copy's rest is the next row's control", {5, 1, 2, 3, 4, 0xFD, 6}, {1, 2, 3, 4, 6, 6, 6, 6}},
        {"body ends inside a copy", {3, 1, 2}, {1, 2, 0, 0, 0, 0, 0, 0}},
        {"body ends after a repeat's control byte", {3, 1, 2, 3, 4, 0xFD}, {1, 2, 3, 4, 0, 0, 0, 0}},
        {"empty body", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::string packed(c.packed.begin(), c.packed.end());
        Picture p = decode(form(bmhd(4, 2, 1) + cmap(index_palette()) + chunk("BODY", packed)));
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(p.px, as_indices(c.indices)) << c.name;
    }
}

TEST(Lbm, ChunkWalk) {
    const std::string H = bmhd(2, 1), C = cmap(index_palette()), B = chunk("BODY", "\x01\x02");
    const std::string wide_h = bmhd(4, 1), wide_b = chunk("BODY", std::string("\x05\x06\x07\x08", 4));
    struct Case {
        const char *name;
        std::string file;
        bool ok;
        int w;
        std::vector<uint32_t> px;
    } cases[] = {
        {"in order", form(H + C + B), true, 2, as_indices({1, 2})},
        {"any order, unknown chunks skipped", form(chunk("ANNO", "hi") + B + C + chunk("DPPS", "xx") + H), true, 2, as_indices({1, 2})},
        {"odd chunk padded", form(chunk("ANNO", "odd") + H + C + B), true, 2, as_indices({1, 2})},
        {"odd last chunk without its pad byte", form(H + C + B + chunk("ANNO", "odd", -1, false)), true, 2, as_indices({1, 2})},
        {"odd body at the end without its pad byte",
         form(bmhd(3, 1) + C + chunk("BODY", "\x01\x02\x03", -1, false)), true, 3, as_indices({1, 2, 3})},
        // Entry 2 is incomplete: transparent black.
        {"odd palette: complete triplets only",
         form(H + chunk("CMAP", std::string("\0\0\0\0\0\x09\0", 7)) + B), true, 2, {0xFF000009u, 0}},
        {"later header replaces", form(H + C + wide_b + wide_h), true, 4, as_indices({5, 6, 7, 8})},
        {"later body replaces", form(H + C + chunk("BODY", "\x03\x04") + B), true, 2, as_indices({1, 2})},
        {"later palette replaces", form(H + cmap({7, 7, 7}) + C + B), true, 2, as_indices({1, 2})},
        {"18-byte header skipped", form(bmhd(2, 1, 0, 8, 18) + C + B), false, 0, {}},
        {"18-byte header after a good one", form(H + bmhd(4, 1, 0, 8, 18) + C + B), true, 2, as_indices({1, 2})},
        {"longer header", form(bmhd(2, 1, 0, 8, 41) + C + B), true, 2, as_indices({1, 2})},
        {"over-long chunk after the three", form(H + C + B + chunk("ANNO", "x", 0xFFFFFFFF)), true, 2, as_indices({1, 2})},
        {"over-long chunk before the body", form(H + C + chunk("ANNO", "xy", 0xFFFFFFF0) + B), false, 0, {}},
        {"length just past the end", form(H + C + chunk("BODY", "\x01\x02", 3, false)), false, 0, {}},
        {"body cut by the end of the file", form(H + C + B).substr(0, form(H + C + B).size() - 1), false, 0, {}},
        {"chunk header cut", form(H + C + B) + std::string("ANNO\0\0", 6), true, 2, as_indices({1, 2})},
        {"form length not used", "FORM" + be32(0) + form(H + C + B).substr(8), true, 2, as_indices({1, 2})},
        {"missing palette", form(H + B), false, 0, {}},
        {"missing body", form(H + C), false, 0, {}},
        {"missing header", form(C + B), false, 0, {}},
    };
    // A chunk whose stated length passes the end of the file stops the walk: after header, palette
    // and body it changes nothing, before the body it leaves the body unfound. A length of
    // 0xFFFFFFF0 would move a 32-bit offset 16 bytes back instead of out of the file. A body that
    // claims more than the file holds is refused, unlike one whose stated length is merely too
    // small for the picture.
    for (const Case &c : cases) {
        Picture p = decode(c.file);
        EXPECT_EQ(p.ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(p.w, -7) << c.name << ": sizes stored on failure";
            continue;
        }
        EXPECT_EQ(p.w, c.w) << c.name;
        EXPECT_EQ(p.h, 1) << c.name;
        EXPECT_EQ(p.px, c.px) << c.name;
    }
}

TEST(Lbm, RefusesOtherFiles) {
    // Sixteen body bytes are more than a 2 x 1 picture needs, and a body too short for its picture
    // is no reason to refuse, so the refusals below come from the header field that each case
    // changes.
    const std::string C = cmap(index_palette()), B = chunk("BODY", std::string(16, '\x01'));
    const std::string good = form(bmhd(2, 1) + C + B);
    struct Case {
        const char *name;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"19 bytes", good.substr(0, 19)},
        {"not FORM", "FORX" + good.substr(4)},
        {"interleaved", form(bmhd(2, 1) + C + B, "ILBM")},
        {"width 0", form(bmhd(0, 1) + C + B)},
        {"width 4097", form(bmhd(4097, 1) + C + B)},
        {"height 0", form(bmhd(2, 0) + C + B)},
        {"height 4097", form(bmhd(2, 4097) + C + B)},
        {"width 65535", form(bmhd(65535, 1) + C + B)},
        {"4 planes", form(bmhd(2, 1, 0, 4) + C + B)},
        {"24 planes", form(bmhd(2, 1, 0, 24) + C + B)},
    };
    for (const Case &c : cases) {
        Picture p = decode(c.file);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.w, -7) << c.name;
        EXPECT_EQ(p.h, -7) << c.name;
    }
}

TEST(Lbm, PaletteAndShortBody) {
    // Entry 0 is red so that pixels filled from the palette differ from transparent black and from
    // zeroed memory. The palette value has no alpha; the decoded pixel carries 0xFF there.
    const uint32_t red = 0xFF0000, entry0 = 0xFFFF0000u;
    std::vector<uint32_t> pal16 = index_palette(16);
    pal16[0] = red;
    std::vector<uint32_t> pal300 = index_palette(256);
    pal300.resize(300, 0x123456);
    struct Case {
        const char *name;
        std::string file;
        unsigned w, h;
        std::vector<uint32_t> px;  // empty: every pixel is entry 0
    } cases[] = {
        // Indices past a 16-colour palette are transparent black.
        {"16 colours", form(bmhd(4, 1) + cmap(pal16) + chunk("BODY", std::string("\x00\x0F\x10\xFF", 4))), 4, 1,
         {entry0, 0xFF00000Fu, 0, 0}},
        {"more than 256 colours", form(bmhd(2, 1) + cmap(pal300) + chunk("BODY", "\x01\xFF")), 2, 1,
         {0xFF000001u, 0xFF0000FFu}},
        // Half the rows: the lower ones take entry 0.
        {"half a body", form(bmhd(2, 4) + cmap(pal16) + chunk("BODY", "\x01\x02\x03\x04")), 2, 4,
         {0xFF000001u, 0xFF000002u, 0xFF000003u, 0xFF000004u, entry0, entry0, entry0, entry0}},
        {"half a packed body", form(bmhd(2, 4, 1) + cmap(pal16) + chunk("BODY", "\x01\x01\x02\xFF\x03")), 2, 4,
         {0xFF000001u, 0xFF000002u, 0xFF000003u, 0xFF000003u, entry0, entry0, entry0, entry0}},
        {"compression 2 is plain", form(bmhd(2, 1, 2) + cmap(pal16) + chunk("BODY", "\xFF\x03")), 2, 1,
         {0, 0xFF000003u}},
        {"largest picture, no body", form(bmhd(4096, 4096) + cmap(pal16) + chunk("BODY", "")), 4096, 4096, {}},
    };
    // In the half packed body, 01 01 02 copies two pixels and FF 03 repeats one twice, which
    // completes two rows. The other two find no control byte and take entry 0.
    for (const Case &c : cases) {
        Picture p = decode(c.file);
        ASSERT_TRUE(p.ok) << c.name;
        ASSERT_EQ(p.w, (int)c.w) << c.name;
        ASSERT_EQ(p.h, (int)c.h) << c.name;
        if (!c.px.empty()) {
            EXPECT_EQ(p.px, c.px) << c.name;
            continue;
        }
        for (uint32_t x : p.px) ASSERT_EQ(x, entry0) << c.name;
    }
}

TEST(Lbm, LoadsFiles) {
    std::string dir = test_tmpdir("lbm");
    std::vector<uint8_t> idx = pattern(6, 2, 256, 3);
    std::vector<uint32_t> pal = colours(256, 5);
    write_text(dir + "/SETUP010.LBM", form(bmhd(6, 2, 1) + cmap(pal) + body(idx, 6, 2, true)));
    write_text(dir + "/broken.lbm", form(bmhd(6, 2, 1) + cmap(pal)));
    int w = -7, h = -7;
    uint32_t *px = lbm_load((dir + "/SETUP010.LBM").c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 2);
    // Pixel 7 is the second pixel of the second row (1 * 6 + 1), so it is right only if the rows
    // follow each other without a gap.
    EXPECT_EQ(px[7], 0xFF000000u | (pal[idx[7]] & 0xFFFFFF));
    free(px);
    // The launcher logs the one line for a picture it could not use.
    for (std::string path : {dir + "/broken.lbm", dir + "/missing.lbm", dir}) {
        w = h = -7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lbm_load(path.c_str(), &w, &h), nullptr) << path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
        EXPECT_EQ(w, -7) << path;
    }
    EXPECT_EQ(lbm_load(nullptr, &w, &h), nullptr);
}

// --- against netpbm ---

static bool read_ppm(const std::string &bytes, int *w, int *h, std::vector<uint32_t> *rgb) {
    int maxval = 0, used = 0;
    // %n is not counted in the result, so the three numbers make 3. A maximum of 255 means one
    // byte per sample; above that a sample takes two, and the layout read below would not fit.
    if (sscanf(bytes.c_str(), "P6 %d %d %d%n", w, h, &maxval, &used) != 3 || maxval != 255) return false;
    // One whitespace byte separates the header from the samples: for "P6 2 2 255" used is 10 and
    // the first sample is at 11. Skipping more would eat samples that happen to equal a blank.
    size_t at = (size_t)used + 1, n = (size_t)*w * *h;
    if (bytes.size() < at + 3 * n) return false;
    rgb->resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = (const uint8_t *)bytes.data() + at + 3 * i;
        (*rgb)[i] = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }
    return true;
}

TEST(Lbm, AgreesWithIlbmtoppm) {
    if (run_command("command -v ilbmtoppm") != 0) GTEST_SKIP() << "ilbmtoppm is not installed";
    std::string dir = test_tmpdir("lbm-netpbm");
    struct Case {
        unsigned w, h;
        bool packed;
        unsigned colours;
    } cases[] = {
        {2, 2, false, 256}, {2, 2, true, 256}, {320, 200, true, 256}, {318, 5, false, 256},
        {64, 3, true, 16},  {640, 480, true, 256}, {4, 300, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.packed ? " packed" : " plain"));
        std::vector<uint32_t> pal = colours(c.colours, c.w ^ c.h);
        std::vector<uint8_t> idx = pattern(c.w, c.h, c.colours, c.w * c.h);
        std::string file = dir + "/pic.lbm";
        write_text(file, form(bmhd(c.w, c.h, c.packed) + cmap(pal) + body(idx, c.w, c.h, c.packed)));
        std::string out;
        ASSERT_EQ(run_command("(ilbmtoppm " + file + " > " + dir + "/pic.ppm)", &out), 0) << out;
        int w = 0, h = 0;
        std::vector<uint32_t> rgb;
        ASSERT_TRUE(read_ppm(read_text(dir + "/pic.ppm"), &w, &h, &rgb));
        Picture p = decode(read_text(file));
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.w, w);
        ASSERT_EQ(p.h, h);
        // PPM has no alpha, so the opaque byte is added to its colour before comparing.
        for (size_t i = 0; i < rgb.size(); i++) ASSERT_EQ(p.px[i], 0xFF000000u | rgb[i]) << "pixel " << i;
    }
}
