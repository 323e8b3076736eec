#include <gtest/gtest.h>
#include <string.h>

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



// A module of hand-made objects; each keeps its bytes alive.
struct Module {
    std::vector<Bytes> bytes;
    std::vector<LwObject> objects;
    std::vector<LwFixup> fixups;
    LwModule m = {};
    LwLayout layout = {};

    void object(uint32_t base, uint32_t size, Bytes init, uint32_t flags = 0x2043) {
        bytes.push_back(init);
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
        for (uint64_t i = 0; i < im.fixup_count; i++) {
            if (im.fixups[i].site == 0x120ffe) straddle++;
            types |= 1 << im.fixups[i].type;
        }
        EXPECT_EQ(straddle, 2);
        EXPECT_EQ(types, 1 << 2 | 1 << 5 | 1 << 6 | 1 << 7 | 1 << 8);
        le_free(&im);
    }
}
