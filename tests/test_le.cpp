/*
 * Builds small LE executables, loads them and compares the image with bytes, fixup lists and stop
 * texts worked out by hand or produced by nasm and ld. Module collects objects and fixups; its
 * write produces the file along with the layout that tells where each table lies, so a case can
 * damage one field before loading. The try_ helpers run the loader, the reader or the relocation
 * under catch_rc_fatal and return the stop text, with an empty string for success. A Module has to
 * be complete before write is called, and loaded images are released with le_free.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recomp/le.h"
#include "recomp/util.h"
#include "tests/testutil.h"
#include "tools/fixture/le_writer.h"

typedef std::vector<uint8_t> Bytes;

static Bytes file_bytes(const std::string &path) {
    std::string s = read_text(path);
    return Bytes(s.begin(), s.end());
}



static void put32(Bytes &b, size_t at, uint32_t v) { le_put32(&b[at], v); }

// A module of hand-made objects; each keeps its bytes alive.
struct Module {
    // Keeps the initial bytes until write has run; objects only hold pointers to them, and these
    // stay null until write sets them.
    std::vector<Bytes> bytes;
    std::vector<LwObject> objects;
    std::vector<LwFixup> fixups;
    LwModule m = {};
    LwLayout layout = {};

    void object(uint32_t base, uint32_t size, Bytes init, uint32_t flags = 0x2043) {
        bytes.push_back(init);
        // The object's size and its count of stored bytes are separate, so an object can be larger
        // than its data or, with an empty init, have none at all.
        objects.push_back(LwObject{base, size, flags, nullptr, (uint32_t)init.size()});
    }
    void fixup(uint8_t type, uint32_t sobj, uint32_t soff, uint32_t tobj, uint32_t toff, uint8_t extra = 0) {
        fixups.push_back(LwFixup{type, sobj, soff, tobj, toff, extra});
    }
    Bytes write() {
        for (size_t k = 0; k < objects.size(); k++) objects[k].bytes = bytes[k].data();
        m.objects = objects.data();
        m.object_count = (uint32_t)objects.size();
        m.fixups = fixups.data();
        m.fixup_count = (uint32_t)fixups.size();
        // An unset entry object puts both entry and stack in object 1; a test that sets eip_object
        // has to set esp_object as well.
        if (!m.eip_object) m.eip_object = m.esp_object = 1;
        StrBuf b = {};
        lw_write(&m, &b, &layout);
        Bytes out((uint8_t *)b.data, (uint8_t *)b.data + b.len);
        buf_free(&b);
        return out;
    }
};


struct LoadCall {
    const Bytes *file;
    uint32_t delta;
    LeImage *image;
};

// Loads through rc_fatal's hook; returns the stop text or "".
static std::string try_load(const Bytes &file, LeImage *image, uint32_t delta = 0) {
    LoadCall c = {&file, delta, image};
    return catch_rc_fatal(
        [](void *p) {
            LoadCall *c = (LoadCall *)p;
            le_load(c->image, c->file->data(), c->file->size(), c->delta);
        },
        &c);
}

// The loaded objects must hold exactly what nasm assembles at the final
// addresses: sections of the -f bin build sit at these file offsets.
TEST(LeLoad, FixturesMatchNasmAtFinalAddresses) {
    // Shifts all addresses by 1 MiB, so an entry at 0x10000 is expected at 0x110000. nasm gets the
    // same number as DELTA and assembles for the final addresses, which makes its output a
    // reference for what the loader's fixups must produce.
    const uint32_t delta = 0x100000;
    std::string dir = test_tmpdir("le");
    std::string bin = dir + "/mix.bin";
    std::string out;
    ASSERT_EQ(run_command("nasm -f bin -I" + source_path("tools/") + " -DDELTA=" + std::to_string(delta) + " -o " +
                              bin + " " + source_path("tests/fixtures/le_mix.asm"),
                          &out),
              0)
        << out;
    Bytes ref = file_bytes(bin);
    const uint32_t file_at[] = {0, 0x8000, 0x10000};
    for (const char *name : {"le_mix", "le_mix_lists"}) {
        SCOPED_TRACE(name);
        Bytes exe = file_bytes(binary_path((std::string("fixtures/") + name + ".exe").c_str()));
        LeImage im;
        ASSERT_EQ(try_load(exe, &im, delta), "");
        ASSERT_EQ(im.object_count, 4);
        for (int k = 0; k < 3; k++) {
            const LeObject *o = &im.objects[k];
            ASSERT_LE(file_at[k] + o->size, ref.size());
            EXPECT_EQ(Bytes(o->data, o->data + o->size), Bytes(&ref[file_at[k]], &ref[file_at[k]] + o->size))
                << "object " << k + 1;
        }
        EXPECT_EQ(file_at[2] + im.objects[2].size, ref.size());  // the data object is complete
        EXPECT_EQ(im.objects[0].flags, 0x2045u);
        EXPECT_EQ(im.objects[2].page_count, 2u);
        const LeObject *bss = &im.objects[3];
        EXPECT_EQ(bss->page_count, 0u);
        EXPECT_EQ(bss->size, 0x1100u);
        EXPECT_EQ(Bytes(bss->data, bss->data + bss->size), Bytes(bss->size, 0));
        EXPECT_EQ(le_entry(&im), 0x110000u);
        EXPECT_EQ(le_initial_esp(&im), 0x131100u);
        // The pointer straddling the data pages is listed in both of them.
        int straddle = 0, types = 0;
        // Site 0x120ffe takes bytes up to 0x121001 and so crosses the page boundary at 0x121000,
        // which gives two entries for one pointer. types gathers one bit per fixup type, and the
        // equality below fails on a type that is missing as well as on one that should not occur.
        for (uint64_t i = 0; i < im.fixup_count; i++) {
            if (im.fixups[i].site == 0x120ffe) straddle++;
            types |= 1 << im.fixups[i].type;
        }
        EXPECT_EQ(straddle, 2);
        EXPECT_EQ(types, 1 << 2 | 1 << 5 | 1 << 6 | 1 << 7 | 1 << 8);
        le_free(&im);
    }
}

// Adding 7 per byte visits all 256 values before repeating, so within 0x100 bytes a shifted or
// swapped copy shows. Larger patterns repeat every 0x100 bytes.
static Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}

static void set_page_entry(Bytes &f, const LwLayout &l, uint32_t number, uint32_t page, uint8_t flags) {
    // Entries are 4 bytes and numbered from 1. The page number is stored with its high byte first,
    // unlike the values put32 writes: page 2 with flags 0 becomes 00 00 02 00.
    size_t at = l.page_map + 4 * (number - 1);
    f[at] = (uint8_t)(page >> 16);
    f[at + 1] = (uint8_t)(page >> 8);
    f[at + 2] = (uint8_t)page;
    f[at + 3] = flags;
}

// Object 1 (0x100 bytes) is tested; object 2 supplies another page.
TEST(LeLoad, PageMapEntriesThatCarryNoData) {
    struct Case {
        const char *name;
        uint32_t page;
        uint8_t flags;
        int want;  // 0 zeros, 1 its own bytes, 2 object 2's bytes
    } cases[] = {
        {"plain", 1, 0, 1},       {"iterated", 1, 1, 0}, {"invalid", 1, 2, 0},
        {"zero-filled", 1, 3, 0}, {"page 0", 0, 0, 0},   {"page of object 2", 2, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod;
        mod.object(0x10000, 0x100, pattern(0x100, 1));
        mod.object(0x20000, 0x100, pattern(0x100, 99));
        Bytes f = mod.write();
        // Entry 1 belongs to object 1, whose data is stored as page 1; object 2 has page 2.
        // Pointing entry 1 at page 2 makes both objects load the same bytes, and object 2 must
        // stay as it was.
        set_page_entry(f, mod.layout, 1, c.page, c.flags);
        LeImage im;
        ASSERT_EQ(try_load(f, &im), "");
        Bytes got(im.objects[0].data, im.objects[0].data + 0x100);
        EXPECT_EQ(got, c.want == 0 ? Bytes(0x100, 0) : c.want == 1 ? mod.bytes[0] : mod.bytes[1]);
        EXPECT_EQ(Bytes(im.objects[1].data, im.objects[1].data + 0x100), mod.bytes[1]);
        le_free(&im);
    }
}

// How much of a page reaches the object: the page size, the last page's
// byte count, what the file holds and the object's size all limit it.
TEST(LeLoad, PageCopyLimits) {
    struct Case {
        const char *name;
        uint32_t size, len;  // object 1
        int last;            // object 1 holds the module's last page (object 2 has none)
        int last_page_size;  // header override, -1 keeps
        uint32_t size_field; // object table override, 0 keeps
        int cut;             // bytes removed from the file's end (negative: 0xEE bytes added)
        uint32_t want_size, want_data, want_pad;  // own bytes, then pad bytes, then zeros
    } cases[] = {
        {"whole page", 0x1000, 0x1000, 0, -1, 0, 0, 0x1000, 0x1000, 0},
        {"ends inside its page", 0x300, 0x200, 0, -1, 0, 0, 0x300, 0x200, 0x100},
        {"size below the stored bytes", 0x200, 0x200, 0, -1, 0x80, 0, 0x80, 0x80, 0},
        {"last page stored short", 0x300, 0x200, 1, -1, 0, 0, 0x300, 0x200, 0},
        {"last page size limits", 0x200, 0x200, 1, 0x80, 0, -0x100, 0x200, 0x80, 0},
        {"file ends inside the last page", 0x200, 0x200, 1, -1, 0, 0x40, 0x200, 0x1C0, 0},
    };
    // Each object has one page unless object 2 is left empty. A page that is not the last is
    // stored in full, so an object of 0x300 with 0x200 bytes also gets 0x100 of the filler 0xCC.
    // The last page is stored short, and what lies past it is zero: with 0x40 bytes cut from the
    // file, 0x200 - 0x40 = 0x1C0 remain.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod;
        mod.m.pad = 0xCC;
        mod.object(0x10000, c.size, pattern(c.len, 3));
        mod.object(0x20000, 0x40, c.last ? Bytes() : pattern(0x40, 50));
        Bytes f = mod.write();
        // With the header stating 0x80 bytes for the last page, the file still holds more; the
        // limit must come from the header and not from the file's end.
        if (c.last_page_size >= 0) put32(f, mod.layout.header + 0x2C, (uint32_t)c.last_page_size);
        if (c.size_field) put32(f, mod.layout.object_table, c.size_field);
        if (c.cut > 0) f.resize(f.size() - c.cut);
        if (c.cut < 0) f.insert(f.end(), (size_t)-c.cut, 0xEE);
        LeImage im;
        ASSERT_EQ(try_load(f, &im), "");
        const LeObject *o = &im.objects[0];
        ASSERT_EQ(o->size, c.want_size);
        Bytes want(mod.bytes[0].begin(), mod.bytes[0].begin() + c.want_data);
        want.resize(c.want_data + c.want_pad, 0xCC);
        want.resize(c.want_size, 0);
        EXPECT_EQ(Bytes(o->data, o->data + o->size), want);
        le_free(&im);
    }
}

// Every record form resolves to the same kind of entry; each type writes
// only its own bytes. Object 1 at 0x10000 (+ delta 0x1000000) holds the
// site at offset 0x10, object 2 at 0x20000 the targets.
TEST(LeFixups, RecordFormsAndWhatEachTypeWrites) {
    struct Case {
        const char *name;
        uint8_t type, extra;
        uint32_t tobj, toff;
        uint32_t want_target;
        Bytes want;  // bytes 0x10..0x17 of object 1, which start as 0xAA
    } cases[] = {
        {"32-bit offset", 7, 0, 2, 0x24, 0x1020024, {0x24, 0x00, 0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"32-bit target offset form", 7, 0x10, 2, 0x24, 0x1020024, {0x24, 0x00, 0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"offset above 64 KiB", 7, 0, 2, 0x12345, 0x1032345, {0x45, 0x23, 0x03, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"16-bit object number", 7, 0x40, 2, 0x24, 0x1020024, {0x24, 0x00, 0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"both wide forms", 7, 0x50, 1, 0x8, 0x1010008, {0x08, 0x00, 0x01, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"16-bit offset", 5, 0, 2, 0x1234, 0x1021234, {0x34, 0x12, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"16:32 pointer keeps its selector", 6, 0, 2, 0x30, 0x1020030, {0x30, 0x00, 0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA}},
        // 0x1020000 - (0x1010010 + 4)
        {"self-relative", 8, 0, 2, 0, 0x1020000, {0xEC, 0xFF, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"selector reads no offset", 2, 0, 2, 0x99, 0x1020000, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"16:16 pointer is listed only", 3, 0, 2, 0x40, 0x1020040, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    };
    // Self-relative values are counted from the end of the four-byte field: 0x1020000 - 0x1010014
    // = 0xFFEC, stored as EC FF 00 00, where the delta cancels out. A selector entry targets the
    // object's base, so its offset 0x99 does not appear.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod;
        mod.object(0x10000, 0x100, Bytes(0x100, 0xAA), 0x2045);
        mod.object(0x20000, 0x20000, Bytes(0x10, 0x55));
        mod.fixup(c.type, 1, 0x10, c.tobj, c.toff, c.extra);
        Bytes f = mod.write();
        LeImage im;
        // The delta moves the bases to 0x1010000 and 0x1020000. A loader that wrote the unshifted
        // 0x20024 in place of 0x1020024 would thus fail in the top byte.
        ASSERT_EQ(try_load(f, &im, 0x1000000), "");
        ASSERT_EQ(im.fixup_count, 1u);
        EXPECT_EQ(im.fixups[0].site, 0x1010010u);
        EXPECT_EQ(im.fixups[0].type, c.type);
        EXPECT_EQ(im.fixups[0].target, c.want_target);
        EXPECT_EQ(Bytes(im.objects[0].data + 0x10, im.objects[0].data + 0x18), c.want);
        EXPECT_EQ(im.objects[0].data[0xF], 0xAA);
        le_free(&im);
    }
}

// Page size 0x100: object 1 has two pages, object 2 follows it directly.
TEST(LeFixups, SitesListedAcrossPagesAndObjects) {
    Module mod;
    mod.m.page_size = 0x100;
    mod.m.source_lists = 1;
    mod.object(0x10000, 0x200, Bytes(0x200, 0));
    mod.object(0x10200, 0x100, Bytes(0x100, 0));
    mod.fixup(7, 1, 0xFE, 2, 0x10);                // straddles pages 1 and 2
    mod.fixup(7, 1, 0x1FE, 2, 0x20);               // overhangs its object, which has no next page
    mod.fixup(7, 2, (uint32_t)-4, 2, 0x30);        // listed in object 2, patches object 1
    mod.fixup(7, 2, 0x40, 1, 0x4);                 // three sources of one target
    mod.fixup(7, 2, 0x50, 1, 0x4);
    mod.fixup(7, 2, 0x60, 1, 0x4);
    Bytes f = mod.write();
    LeImage im;
    ASSERT_EQ(try_load(f, &im), "");
    // Entries are expected in page order. The pointer at 0xFE covers 0xFE to 0x101 and is listed
    // for page 1 and again for page 2, where its source offset is 0xFE - 0x100 = -2; both give
    // site 0x100FE.
    struct Want { uint32_t site, target; } want[] = {
        {0x100FE, 0x10210},   // page 1
        {0x100FE, 0x10210},   // page 2, source offset -2
        {0x101FE, 0x10220},   // page 2
        {0x101FC, 0x10230},   // page 3, source offset -4
        {0x10240, 0x10004}, {0x10250, 0x10004}, {0x10260, 0x10004},
    };
    ASSERT_EQ(im.fixup_count, sizeof want / sizeof want[0]);
    for (size_t i = 0; i < im.fixup_count; i++) {
        EXPECT_EQ(im.fixups[i].site, want[i].site) << i;
        EXPECT_EQ(im.fixups[i].target, want[i].target) << i;
    }
    EXPECT_EQ(le_get32(im.objects[0].data + 0xFE), 0x10210u);
    // The fixup at 0x1FE would run past its object and writes nothing.
    EXPECT_EQ(le_get32(im.objects[0].data + 0x1FC), 0x10230u);
    EXPECT_EQ(le_get32(im.objects[1].data + 0x50), 0x10004u);
    // The three sources went into one record with a list.
    static const uint8_t listed[] = {0x27, 0x00, 3, 1, 4, 0, 0x40, 0, 0x50, 0, 0x60, 0};
    // 0x27 is type 7 with the list bit 0x20; then come target flags 0, count 3, target object 1,
    // target offset 4 and the three source offsets. The search covers the bytes between the start
    // of the records and the data pages, and the end of that range means the list was not found.
    EXPECT_NE(std::search(f.begin() + mod.layout.fixup_records, f.begin() + mod.layout.data_pages, listed,
                          listed + sizeof listed),
              f.begin() + mod.layout.data_pages);
    le_free(&im);
}

// Every stop names what does not fit; truncations give the file offset.
TEST(LeLoad, DamagedFilesStopWithTheirOffset) {
    // Edits the written file and returns the stop text to expect, since offsets such as the object
    // table's are known only after writing.
    typedef std::string (*Damage)(Bytes &f, const LwLayout &l);
    struct Case {
        const char *name;
        uint32_t tobj;  // of the fixup in object 2's page
        uint8_t extra;
        // Null for the cases whose fault lies in the fixup's target; the file stays as written and
        // the text is taken from target_stops, which has to keep the order of these cases.
        Damage damage;
    } cases[] = {
        {"file under 64 bytes", 1, 0, [](Bytes &f, const LwLayout &) {
             f.resize(63);
             return std::string("H2.EXE is truncated (LE structure at 0x3c)");
         }},
        {"header cut", 1, 0, [](Bytes &f, const LwLayout &l) {
             f.resize(l.header + 0xAF);
             return std::string("H2.EXE is truncated (LE structure at 0x80)");
         }},
        {"header offset far out", 1, 0, [](Bytes &f, const LwLayout &) {
             put32(f, 0x3C, 0xFFFFFFF0);
             return std::string("H2.EXE is truncated (LE structure at 0xfffffff0)");
         }},
        {"signature", 1, 0, [](Bytes &f, const LwLayout &l) {
             f[l.header + 1] = 'X';
             return std::string("not an LE executable");
         }},
        {"object table cut", 1, 0, [](Bytes &f, const LwLayout &l) {
             f.resize(l.object_table + 30);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.object_table)) + ")";
         }},
        {"object count", 1, 0, [](Bytes &f, const LwLayout &l) {
             // The table would take 0x10000000 * 24 = 0x180000000 bytes, more than 32 bits hold;
             // the stop still names where it starts.
             put32(f, l.header + 0x44, 0x10000000);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.object_table)) + ")";
         }},
        {"page table index far out", 1, 0, [](Bytes &f, const LwLayout &l) {
             // Offset 12 of the second 24-byte entry is the number of its first page map entry.
             // Entry n lies at 4 * (n - 1), so 0x100000 leads to 0x3FFFFC past the map's start;
             // number 0, in the next case, leads to 4 bytes before it.
             put32(f, l.object_table + 24 + 12, 0x100000);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.page_map + 0x3FFFFC)) + ")";
         }},
        {"page table index 0", 1, 0, [](Bytes &f, const LwLayout &l) {
             put32(f, l.object_table + 12, 0);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.page_map - 4)) + ")";
         }},
        {"fixup page table cut", 1, 0, [](Bytes &f, const LwLayout &l) {
             f.resize(l.fixup_pages + 6);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.fixup_pages + 4)) + ")";
         }},
        {"record range past the file", 1, 0, [](Bytes &f, const LwLayout &l) {
             put32(f, l.fixup_pages + 4, 0x100000);
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#x", l.fixup_records + 0x100000)) +
                    ")";
         }},
        {"record runs past the file", 1, 0, [](Bytes &f, const LwLayout &l) {
             // Moves the record area to the last three bytes. Page 1 then has the range 0 to 2 and
             // page 2 an empty one, so both ranges fit the file and only reading the record runs
             // out: type and flags are there, but just one of the two source offset bytes.
             size_t at = f.size() - 3;
             put32(f, l.header + 0x6C, (uint32_t)(at - l.header));
             put32(f, l.fixup_pages, 0);
             put32(f, l.fixup_pages + 4, 2);
             put32(f, l.fixup_pages + 8, 2);
             f[at] = 7;  // 32-bit offset, internal target, then the source offset is cut
             f[at + 1] = 0;
             return "H2.EXE is truncated (LE structure at " + std::string(af("%#zx", at)) + ")";
         }},
        {"import by ordinal", 1, 1, nullptr},
        {"import by name", 1, 2, nullptr},
        {"entry table target", 1, 3, nullptr},
        {"object 0", 0, 0, nullptr},
        {"object above the count", 3, 0, nullptr},
        {"16-bit object number above the count", 0x101, 0, nullptr},
    };
    const char *target_stops[] = {"fixup target type 1 (imports) at page 2", "fixup target type 2 (imports) at page 2",
                                  "fixup target type 3 (imports) at page 2", "fixup to object 0",
                                  "fixup to object 3", "fixup to object 257"};
    int next_target_stop = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod;
        mod.object(0x10000, 0x100, pattern(0x100, 1));
        mod.object(0x20000, 0x100, pattern(0x100, 2));
        mod.fixup(7, 1, 0x10, 2, 0x20);
        mod.fixup(7, 2, 0x10, c.tobj, 0x20, c.extra);
        Bytes f = mod.write();
        std::string want = c.damage ? c.damage(f, mod.layout) : target_stops[next_target_stop++];
        LeImage im;
        EXPECT_EQ(try_load(f, &im), want);
        // The image is freed after a stop just as after a full load, so le_load must bring it into
        // a state le_free accepts before it can stop.
        le_free(&im);
    }
    arena_reset();
}

struct ReadCall {
    const LeImage *image;
    uint32_t address;
    size_t n, got;
    uint8_t out[16];
};

static std::string try_read(ReadCall *c) {
    return catch_rc_fatal(
        [](void *p) {
            ReadCall *c = (ReadCall *)p;
            c->got = le_read(c->image, c->address, c->out, c->n);
        },
        c);
}

// Objects 0x10000 (0x100 bytes), 0x10100 (empty) and 0x20000 (0x10 bytes).
TEST(LeRead, CopiesWhatTheHoldingObjectHas) {
    Module mod;
    mod.object(0x10000, 0x100, pattern(0x100, 1));
    // The empty object begins where the first ends, so 0x10100 belongs to it and gives 0 bytes,
    // while one byte higher no object is left and the read stops.
    mod.object(0x10100, 0, Bytes());
    mod.object(0x20000, 0x10, pattern(0x10, 9));
    Bytes f = mod.write();
    LeImage im;
    ASSERT_EQ(try_load(f, &im), "");
    struct Case {
        uint32_t address;
        size_t n, want;
        const char *stop;
    } cases[] = {
        {0x10000, 8, 8, ""},
        {0x100FD, 8, 3, ""},  // 3 bytes before the end
        {0x100FF, 16, 1, ""},
        {0x10100, 8, 0, ""},  // an empty object still holds its base
        {0x20008, 16, 8, ""},
        {0x10101, 4, 0, "read outside the image at 0x10101"},
        {0x20010, 1, 0, "read outside the image at 0x20010"},
        {0xFFFF, 4, 0, "read outside the image at 0xffff"},
    };
    // A read is cut at the end of its object: from 0x100FD only 0x10100 - 0x100FD = 3 of 8 bytes
    // come back, without a stop and without going on into the object that starts there.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        ReadCall call = {&im, c.address, c.n, 0, {}};
        EXPECT_EQ(try_read(&call), c.stop);
        if (*c.stop) continue;
        EXPECT_EQ(call.got, c.want);
        const LeObject *o = le_object_at(&im, c.address);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(Bytes(call.out, call.out + call.got), Bytes(o->data + (c.address - o->base),
                                                              o->data + (c.address - o->base) + call.got));
    }
    le_free(&im);
}

// A fixup whose bytes would run past the end of its object writes nothing.
TEST(LeFixups, NoWritePastTheObjectEnd) {
    struct Case {
        uint8_t type;
        uint32_t offset;  // in the 0x20-byte object
        int written;
    } cases[] = {
        {7, 0x1C, 1}, {7, 0x1D, 0}, {6, 0x1C, 1}, {6, 0x1F, 0},
        {8, 0x1C, 1}, {8, 0x1E, 0}, {5, 0x1E, 1}, {5, 0x1F, 0},
    };
    // A field has to fit whole: 4 bytes at 0x1C end at 0x20, at 0x1D they would end at 0x21. Type
    // 6 counts with the 4 offset bytes it writes, so 0x1C passes though its selector would lie
    // past the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)c.type << " at " << c.offset);
        Module mod;
        mod.object(0x10000, 0x20, Bytes(0x20, 0xAA));
        mod.fixup(c.type, 1, c.offset, 1, 0);
        Bytes f = mod.write();
        LeImage im;
        // With this delta the target is 0x5010000, and no byte of the values written equals the
        // filler 0xAA, so a write cannot go unseen. The self-relative value at 0x1C is 0x5010000 -
        // 0x5010020 = -0x20.
        ASSERT_EQ(try_load(f, &im, 0x5000000), "");
        ASSERT_EQ(im.object_count, 1);
        ASSERT_EQ(im.fixup_count, 1u);
        int changed = 0;
        for (uint32_t i = 0; i < 0x20; i++) changed |= im.objects[0].data[i] != 0xAA;
        EXPECT_EQ(changed, c.written);
        le_free(&im);
    }
}

// Object 1 at 0x1000 (0x2000 bytes), object 2 at 0x5000 holding references.
static Bytes relocation_image(Module &mod) {
    // Of the four references below, the one to 0x1010 and the two to 0x1040 are affected when
    // 0x1000-0x1100 moves, which makes three; the one to 0x1800 is not. The two equal targets
    // share one cut, so a split gives pieces from 0x1000, 0x1010 and 0x1040.
    mod.object(0x1000, 0x2000, pattern(0x2000, 5));
    mod.object(0x5000, 0x100, Bytes(0x100, 0));
    mod.fixup(7, 1, 0x20, 1, 0x10);    // site and target inside the moved range
    mod.fixup(7, 2, 0x00, 1, 0x40);
    mod.fixup(7, 2, 0x04, 1, 0x800);   // outside it
    mod.fixup(8, 2, 0x08, 1, 0x40);    // the same target, self-relative
    return mod.write();
}

struct RelocCall {
    LeImage *image;
    uint32_t start, end, scale, base;
    int split, pieces, refs;
    LeObject *made;
};

static std::string try_relocate(RelocCall *c) {
    return catch_rc_fatal(
        [](void *p) {
            RelocCall *c = (RelocCall *)p;
            c->made = le_relocate_range(c->image, c->start, c->end, c->scale, c->base, c->split, &c->pieces,
                                        &c->refs);
        },
        c);
}

TEST(LeRelocate, PiecesKeepTheirPlaceModulo64) {
    struct Case {
        const char *name;
        uint32_t start, end, scale, base;
        int split;
        int pieces;
        uint32_t starts[3], dests[3];
        uint32_t size;
        int refs;
    } cases[] = {
        {"one piece, base 0x20 above 64", 0x1000, 0x1100, 1, 0x40020, 0, 1, {0x1000}, {0x40040}, 0x120, 3},
        {"split at the targets", 0x1000, 0x1100, 1, 0x40008, 1, 3, {0x1000, 0x1010, 0x1040},
         {0x40040, 0x40050, 0x40080}, 0x138, 3},
        {"scale 2", 0x1000, 0x1100, 2, 0x40000, 0, 1, {0x1000}, {0x40000}, 0x200, 3},
        {"split and scale 2", 0x1000, 0x1100, 2, 0x40000, 1, 3, {0x1000, 0x1010, 0x1040},
         {0x40000, 0x40050, 0x400C0}, 0x240, 3},
        // Only 0x100 bytes of the piece lie in object 1.
        {"range past its object", 0x2F00, 0x3100, 2, 0x40000, 0, 1, {0x2F00}, {0x40000}, 0x300, 0},
    };
    // A piece goes to the next address with the same remainder modulo 64. In the split case at
    // scale 2 the first piece takes 0x10 * 2 bytes up to 0x40020; the next needs remainder 0x10,
    // goes to 0x40050 and ends at 0x400B0; the last goes to 0x400C0 and ends at 0x40240, hence the
    // size 0x240.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod;
        Bytes f = relocation_image(mod);
        LeImage im;
        ASSERT_EQ(try_load(f, &im), "");
        Bytes before(im.objects[0].data, im.objects[0].data + 0x2000);
        RelocCall call = {&im, c.start, c.end, c.scale, c.base, c.split, 0, 0, nullptr};
        ASSERT_EQ(try_relocate(&call), "");
        EXPECT_EQ(call.pieces, c.pieces);
        EXPECT_EQ(call.refs, c.refs);
        ASSERT_EQ(im.object_count, 3);
        const LeObject *o = call.made;
        EXPECT_EQ(o, &im.objects[2]);
        EXPECT_EQ(o->number, 3u);
        EXPECT_EQ(o->base, c.base);
        EXPECT_EQ(o->flags, 0x2043u);
        EXPECT_EQ(o->page_count, 0u);
        ASSERT_EQ(o->size, c.size);

        // Each piece's bytes at its destination, zeros everywhere else.
        Bytes want(c.size, 0);
        // Searches from the last piece down for the one that holds t: with the split above base
        // 0x40008, 0x1020 falls in the piece from 0x1010 and maps to 0x40050 + 0x10 = 0x40060. The
        // range's end is not checked, so callers pass only addresses before it.
        auto moved = [&](uint32_t t) {
            for (int k = c.pieces - 1; k >= 0; k--)
                if (t >= c.starts[k]) return c.dests[k] + (t - c.starts[k]);
            return t;
        };
        for (int k = 0; k < c.pieces; k++) {
            EXPECT_EQ(c.dests[k] % 64, c.starts[k] % 64) << k;
            uint32_t piece_end = k + 1 < c.pieces ? c.starts[k + 1] : c.end;
            // The bound 0x3000 is the end of object 1; a piece that reaches past it has no source
            // bytes there, and the zeros of want remain.
            for (uint32_t a = c.starts[k]; a < piece_end && a < 0x3000; a++)
                want[c.dests[k] - c.base + (a - c.starts[k])] = before[a - 0x1000];
        }
        EXPECT_EQ(Bytes(o->data, o->data + o->size), want);

        const LeObject *refs = &im.objects[1];
        int inside = c.start <= 0x1040 && 0x1040 < c.end;
        uint32_t t40 = inside ? moved(0x1040) : 0x1040;
        EXPECT_EQ(le_get32(refs->data + 0), t40);
        EXPECT_EQ(le_get32(refs->data + 4), 0x1800u);
        // The distance changes with the target while the site stays put: for a target moved to
        // 0x40080 it is 0x40080 - 0x500C = 0x3B074.
        EXPECT_EQ(le_get32(refs->data + 8), t40 - 0x5008 - 4);
        if (inside) {
            // The site stays in object 1; the copy keeps the value from before.
            EXPECT_EQ(le_get32(im.objects[0].data + 0x20), moved(0x1010));
            EXPECT_EQ(le_get32(o->data + (moved(0x1020) - c.base)), 0x1010u);
            EXPECT_EQ(im.fixups[0].target, moved(0x1010));
            EXPECT_EQ(im.fixups[0].site, 0x1020u);
        }
        le_free(&im);
    }
}

TEST(LeRelocate, RangesThatCannotMove) {
    struct Case {
        uint32_t start, end, scale;
        const char *stop;
    } cases[] = {
        {0x9000, 0x9100, 1, "read outside the image at 0x9000"},
        {0x1100, 0x1100, 1, "relocation range 0x1100-0x1100 is empty"},
        {0x1000, 0x1100, 0, "relocation of 0x1000-0x1100 has scale 0"},
        {0x1000, 0x3000, 0x80000, "relocation of 0x1000-0x3000 does not fit below 4 GiB"},
    };
    // In the last case 0x2000 * 0x80000 is exactly 4 GiB, which 32-bit arithmetic would turn into
    // 0. The empty range and scale 0 have stops of their own.
    for (const Case &c : cases) {
        Module mod;
        Bytes f = relocation_image(mod);
        LeImage im;
        ASSERT_EQ(try_load(f, &im), "");
        RelocCall call = {&im, c.start, c.end, c.scale, 0x40000, 0, 0, 0, nullptr};
        EXPECT_EQ(try_relocate(&call), c.stop);
        le_free(&im);
    }
}

// gcc's code packed by lewrite must load as ld links it at the same final
// addresses: every relocation ld resolves, the loader resolves alike.
TEST(LeLoad, GccFixtureMatchesLdAtFinalAddresses) {
    const uint32_t delta = 0x100000;
    std::string dir = test_tmpdir("legcc");
    // Places the sections at the addresses the loader has to reach with delta, so both resolve the
    // same relocations. The text and data parts are then taken out for comparison; for the third
    // object only the size is checked.
    write_text(dir + "/link.ld",
               "SECTIONS {\n"
               "  .text 0x110000 : { *(.text .text.*) } =0\n"  // lewrite fills gaps with zeros
               "  .data 0x120000 : { *(.data .data.* .rodata .rodata.*) }\n"
               "  .bss 0x130000 (NOLOAD) : { *(.bss .bss.*) }\n"
               "  /DISCARD/ : { *(*) }\n"
               "}\n");
    std::string objs = binary_path("fixtures/le_gcc.d/combined.o");
    std::string out;
    ASSERT_EQ(run_command("ld -m elf_i386 -e _start -T " + dir + "/link.ld -o " + dir + "/ref.elf " + objs +
                              " && objcopy -O binary -j .text " + dir + "/ref.elf " + dir + "/text.bin" +
                              " && objcopy -O binary -j .data " + dir + "/ref.elf " + dir + "/data.bin",
                          &out),
              0)
        << out;
    Bytes exe = file_bytes(binary_path("fixtures/le_gcc.exe"));
    LeImage im;
    ASSERT_EQ(try_load(exe, &im, delta), "");
    ASSERT_EQ(im.object_count, 4);
    const char *refs[] = {"/text.bin", "/data.bin"};
    for (int k = 0; k < 2; k++) {
        Bytes ref = file_bytes(dir + refs[k]);
        const LeObject *o = &im.objects[k];
        EXPECT_EQ(Bytes(o->data, o->data + o->size), ref) << "object " << k + 1;
    }
    // A file with few fixups could match without testing much; the bound makes sure that
    // relocations took part.
    EXPECT_GT(im.fixup_count, 20u);
    EXPECT_EQ(le_entry(&im), 0x110000u);
    EXPECT_EQ(im.objects[2].size, 64u);
    le_free(&im);
}
