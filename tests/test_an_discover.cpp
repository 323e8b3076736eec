// Discovery of whole LE programs built by the fixture builder: a synthetic
// program with a table of expected findings, and a gcc-compiled one.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recomp/an.h"
#include "recomp/le.h"
#include "tests/testutil.h"
#include "tools/fixture/le_writer.h"

struct Loaded {
    std::string exe;
    LeImage image;
    Analysis an;
    std::map<std::string, uint32_t> sym;
};

static void load(Loaded *l, const char *name) {
    std::string base = std::string("fixtures/") + name;
    l->exe = read_text(binary_path((base + ".exe").c_str()));
    ASSERT_FALSE(l->exe.empty()) << name;
    std::istringstream map(read_text(binary_path((base + ".map").c_str())));
    std::string addr, sym;
    while (map >> addr >> sym) l->sym[sym] = (uint32_t)strtoul(addr.c_str(), nullptr, 16);
    le_load(&l->image, (const uint8_t *)l->exe.data(), l->exe.size(), 0);
    an_init_le(&l->an, &l->image);
}

// Replaces every {symbol} or {symbol+N} with the symbol's address in hex.
static std::string expand(const Loaded &l, const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t close = text.find('}', i);
        if (text[i] != '{' || close == std::string::npos) {
            out += text[i++];
            continue;
        }
        std::string name = text.substr(i + 1, close - i - 1);
        uint32_t add = 0;
        size_t plus = name.find('+');
        if (plus != std::string::npos) {
            add = (uint32_t)strtoul(name.c_str() + plus + 1, nullptr, 0);
            name.resize(plus);
        }
        auto it = l.sym.find(name);
        EXPECT_NE(it, l.sym.end()) << name;
        char b[16];
        snprintf(b, sizeof b, "%x", (it == l.sym.end() ? 0 : it->second) + add);
        out += b;
        i = close + 1;
    }
    return out;
}

static std::string log_text(const Analysis &an) {
    std::string s;
    for (uint64_t i = 0; i < an.warnings.count; i++) s += std::string(an.warnings.items[i]) + "\n";
    return s;
}

// analysis.log as the gen folder holds it: the log, then the rejections.
static std::string analysis_log(const Analysis &an) {
    std::string s;
    for (uint64_t i = 0; i < an.warnings.count; i++) s += (i ? "\n" : "") + std::string(an.warnings.items[i]);
    s += "\n";
    size_t n;
    uint32_t *k = map_sorted_keys(&an.rejected, &n);
    char b[64];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "rejected candidate 0x%x: ", k[i]);
        s += b + std::string((const char *)map_get(&an.rejected, k[i])) + "\n";
    }
    free(k);
    return s;
}

static std::string table_text(const Loaded &l, const U32Map &tables, uint32_t at) {
    const AddrTable *t = (const AddrTable *)map_get(&tables, at);
    if (!t) return "none";
    std::map<uint32_t, std::string> names;
    for (auto &p : l.sym) names[p.second] = p.first;
    std::string s;
    for (uint64_t i = 0; i < t->count; i++) s += (i ? " " : "") + names[t->entries[i]];
    return s;
}

TEST(Discover, SyntheticProgramFindings) {
    Loaded l;
    load(&l, "an_discover");
    uint32_t extra = l.sym["extra_fn"], dies = l.sym["dies"];
    an_run(&l.an, &extra, 1, &dies, 1);

    // Worklist order: the last call of _start is walked first.
    const char *log =
        "warning: misdecoded instruction at 0x{straddle_ptr+2} (add dword ptr [eax], eax); path stopped\n"
        "warning: misdecoded instruction at 0x{bad_absolute} (mov eax, dword ptr [0x200010]); path stopped\n"
        "warning: control flow into data at 0x{tab_unbounded}\n"
        "warning: control flow into data at 0x{tab_two}\n"
        "certain: 96 insns, 21 funcs\n"
        "candidates: 12\n"
        "after candidates (3 rounds): 108 insns, 29 funcs, 7 jump tables, 1 call tables, 2 rejected\n";
    EXPECT_EQ(log_text(l.an), expand(l, log));
    EXPECT_EQ(analysis_log(l.an),
              expand(l, std::string(log) + "rejected candidate 0x{tab_unbounded+4}: final\n"
                                           "rejected candidate 0x{tab_two+4}: final\n"));

    struct TableCase {
        const char *table;
        int call;
        const char *entries;  // "none": no table there
    };
    const TableCase tables[] = {
        {"tab_ja", 0, "sw_ja.c0 sw_ja.c1 sw_ja.c0 sw_ja.c1 sw_ja.c0 sw_ja.c1 sw_ja.c0 sw_ja.c1"},
        {"tab_jae", 0, "sw_jae.c0 sw_jae.c0 sw_jae.c0 sw_jae.c0 sw_jae.c0 sw_jae.c0"},
        {"tab_al", 0, "sw_al.c0 sw_al.c1 sw_al.c0 sw_al.c1"},
        {"tab_unbounded", 0, "sw_unbounded.c0 sw_unbounded.c1 sw_unbounded.c2"},
        {"tab_other", 0, "sw_other.c0 sw_other.c0 sw_other.c0 sw_other.c0 sw_other.c0"},
        {"tab_base", 0, "sw_base.c0 sw_base.c0 sw_base.c0 sw_base.c0 sw_base.c0"},
        {"tab_two", 0, "sw_two.c0 sw_two.c0"},
        {"tab_zero", 0, "none"},
        {"call_table", 1, "fn_a fn_b"},
    };
    for (const TableCase &t : tables)
        EXPECT_EQ(table_text(l, t.call ? l.an.call_tables : l.an.jump_tables, l.sym[t.table]), t.entries)
            << t.table;

    struct Finding {
        const char *where;
        int func;   // a function entry
        int insn;   // a certain instruction
    };
    const Finding findings[] = {
        {"_start", 1, 1},
        {"extra_fn", 1, 1},            // only an extra entry reaches it
        {"dies", 1, 1},
        {"junk_after_dies", 0, 0},     // after a call that never returns
        {"beyond_ja", 0, 0},           // past the bounds of the tables
        {"beyond_jae", 0, 0},
        {"beyond_al", 0, 0},
        {"beyond_unbounded", 1, 1},    // a lone pointer after the table: a candidate
        {"zero_a", 1, 1},              // candidates from two pointers, no run
        {"zero_b", 1, 1},
        {"fn_a", 1, 1},
        {"fn_b", 1, 1},
        {"pushed_fn", 1, 1},           // push offset
        {"mid_fn", 0, 0},              // fixup in the middle of an instruction
        {"round_two", 1, 1},           // accepted in round 2
        {"from_data", 1, 1},
        {"revived", 1, 1},             // a function once another walk made it certain
        {"reviver", 1, 1},
        {"bad_absolute", 1, 0},        // misdecode: path stopped before it
        {"good_absolute", 1, 1},
        {"straddle", 1, 1},
        {"straddle_ptr+2", 0, 0},
        {"tab_unbounded", 0, 0},
        {"tab_two", 0, 0},
        {"idle", 1, 1},
        {"idle+1", 0, 1},              // the jump after hlt
    };
    for (const Finding &f : findings) {
        uint32_t a = (uint32_t)strtoul(expand(l, std::string("{") + f.where + "}").c_str(), nullptr, 16);
        EXPECT_EQ(map_has(&l.an.funcs, a), f.func) << f.where;
        EXPECT_EQ(map_has(&l.an.insns, a), f.insn) << f.where;
    }
    EXPECT_EQ(l.an.rejected.live, 2u);
}

TEST(Discover, AnalysisStateOfTheLeImage) {
    Loaded l;
    load(&l, "an_discover");
    const Analysis &an = l.an;
    EXPECT_EQ(an.raw, 0);
    EXPECT_EQ(an.mode16, 0);
    ASSERT_EQ(an.object_count, l.image.object_count);
    for (int32_t i = 1; i < an.object_count; i++) EXPECT_LE(an.objects[i - 1]->base, an.objects[i]->base);
    EXPECT_TRUE(img_is_code(&an, l.sym["_start"]));
    EXPECT_FALSE(img_is_code(&an, l.sym["call_table"]));
    // Runs of three or more code pointers are data, byte by byte; pairs are not.
    uint32_t run = l.sym["tab_unbounded"];
    for (uint32_t a = run; a < run + 12; a++) EXPECT_TRUE(map_has(&an.data_bytes, a)) << a - run;
    EXPECT_FALSE(map_has(&an.data_bytes, run + 12));
    EXPECT_FALSE(map_has(&an.data_bytes, l.sym["tab_zero"]));
    EXPECT_EQ(an.data_bytes.live, 4 * (9 + 7 + 5 + 3 + 5 + 5u));
    // No instruction outside the executable objects.
    EXPECT_EQ(decode(&l.an, l.sym["call_table"]), nullptr);
}

// Small hand-made images: one code object at 0x10000 and fixups given as
// code offsets.
struct Tiny {
    std::vector<uint8_t> code;
    std::vector<LwFixup> fixups;
    std::string exe;
    LeImage image;
    Analysis an;
    void fixup(uint8_t type, uint32_t site, uint32_t target) {
        fixups.push_back(LwFixup{type, 1, site, 1, target, 0});
    }
    void build() {
        LwObject o{0x10000, (uint32_t)code.size(), 0x2045, code.data(), (uint32_t)code.size()};
        LwModule m = {};
        m.objects = &o;
        m.object_count = 1;
        m.fixups = fixups.data();
        m.fixup_count = (uint32_t)fixups.size();
        m.eip_object = m.esp_object = 1;
        StrBuf b = {};
        lw_write(&m, &b, nullptr);
        exe.assign(b.data, b.len);
        buf_free(&b);
        le_load(&image, (const uint8_t *)exe.data(), exe.size(), 0);
        an_init_le(&an, &image);
    }
};

TEST(Discover, FixupsAgainstInstructionBoundaries) {
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t site;  // code offset; the instruction under test spans [8, 13)
        int misdecode;
    };
    // At 8: mov eax, imm32, then ret.
    const Case cases[] = {
        {"32-bit offset on the immediate", 7, 9, 0},
        {"32-bit offset starting 2 bytes before", 7, 6, 1},
        {"32-bit offset wholly before", 7, 4, 0},
        {"32-bit offset running past the end", 7, 11, 1},
        {"16-bit offset inside", 5, 9, 0},
        {"16:32 pointer (6 bytes) running past the end", 6, 9, 1},
        {"16:32 pointer ending exactly at the start", 6, 2, 0},
        {"16:32 pointer reaching into the instruction", 6, 3, 1},
        {"self-relative offset inside", 8, 9, 0},
        {"one-byte fixup on the last byte", 0, 12, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tiny t;
        t.code = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xb8, 0, 0, 0, 0, 0xc3, 0x90, 0x90};
        t.fixup(c.type, c.site, 0);
        t.build();
        uint32_t entry = 0x10008;
        ExploreResult r;
        explore(&t.an, &entry, 1, 1, 1, &r);
        EXPECT_EQ(r.ok, !c.misdecode) << r.reason;
        if (c.misdecode) {
            EXPECT_EQ(strncmp(r.reason, "misdecode 00010008: ", 20), 0) << r.reason;
        }
        explore_result_free(&r, 0);
        // The certain walk logs it and stops the path there.
        an_explore_merge(&t.an, &entry, 1);
        EXPECT_EQ(map_has(&t.an.insns, 0x10008), !c.misdecode);
        EXPECT_EQ(t.an.warnings.count, (uint64_t)c.misdecode);
    }
}

TEST(Discover, TableEndsAtCertainCode) {
    // 0: jmp [0x10010 + eax*4]; at 0x10010 two code pointers to 0x10008.
    for (int certain = 0; certain < 2; certain++) {
        SCOPED_TRACE(certain ? "second slot is certain code" : "second slot is only a pointer");
        Tiny t;
        t.code = {0xff, 0x24, 0x85, 0x10, 0x00, 0x01, 0x00, 0x90, 0xc3, 0x90, 0x90, 0x90,
                  0x90, 0x90, 0x90, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0xc3};
        t.fixup(7, 3, 0x10);
        t.fixup(7, 0x10, 8);
        t.fixup(7, 0x14, 8);
        t.build();
        if (certain) map_put(&t.an.insns, 0x10014, decode(&t.an, 0x10014));
        ExploreResult r = {};
        uint32_t at = 0;
        AddrTable *table = find_table(&t.an, &r, decode(&t.an, 0x10000), &at);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(at, 0x10010u);
        EXPECT_EQ(table->count, certain ? 1u : 2u);
        EXPECT_EQ(table->entries[0], 0x10008u);
    }
}

// gcc output: every function found, every table right, and every decoded
// instruction where objdump's linear sweep of the code puts it.
TEST(Discover, GccProgramWithoutMisdecodes) {
    Loaded l;
    load(&l, "an_gcc");
    an_run(&l.an, nullptr, 0, nullptr, 0);
    std::string log = log_text(l.an);
    EXPECT_EQ(log.find("warning:"), std::string::npos) << log;
    EXPECT_EQ(l.an.rejected.live, 0u);

    for (const char *f : {"_start", "apply", "classify", "letters", "dispatch", "op_add", "op_sub",
                          "op_mul", "op_shl", "op_xor", "on_a", "on_b", "on_c"})
        EXPECT_TRUE(map_has(&l.an.funcs, l.sym[f])) << f;
    const AddrTable *ops = (const AddrTable *)map_get(&l.an.jump_tables, l.sym["ops"]);
    if (!ops) ops = (const AddrTable *)map_get(&l.an.call_tables, l.sym["ops"]);
    ASSERT_NE(ops, nullptr);
    ASSERT_EQ(ops->count, 5u);
    const char *op_names[] = {"op_add", "op_sub", "op_mul", "op_shl", "op_xor"};
    for (int i = 0; i < 5; i++) EXPECT_EQ(ops->entries[i], l.sym[op_names[i]]);
    // The two switches: 8 and 7 cases.
    std::multiset<uint64_t> sizes;
    for (uint64_t i = 0; i < l.an.jump_tables.cap; i++)
        if (l.an.jump_tables.states[i] == MAP_USED) sizes.insert(((AddrTable *)l.an.jump_tables.values[i])->count);
    EXPECT_EQ(sizes.count(8), 1u);
    EXPECT_EQ(sizes.count(7), 1u);

    const LeObject *code = &l.image.objects[0];
    ASSERT_TRUE(code->flags & 4);
    std::string dir = test_tmpdir("angcc"), out;
    write_text(dir + "/code.bin", std::string((const char *)code->data, code->size));
    char cmd[256];
    snprintf(cmd, sizeof cmd, "objdump -D -b binary -mi386 --adjust-vma=0x%x --insn-width=16 '%s/code.bin'",
             code->base, dir.c_str());
    ASSERT_EQ(run_command(cmd, &out), 0) << out;
    std::map<uint32_t, uint32_t> sweep;  // address -> length
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        size_t colon = line.find(":\t");
        size_t tab2 = colon == std::string::npos ? colon : line.find('\t', colon + 2);
        if (tab2 == std::string::npos) continue;
        std::istringstream bytes(line.substr(colon + 2, tab2 - colon - 2));
        std::string b;
        uint32_t n = 0;
        while (bytes >> b) n++;
        sweep[(uint32_t)strtoul(line.substr(0, colon).c_str(), nullptr, 16)] = n;
    }
    size_t n;
    uint32_t *addrs = map_sorted_keys(&l.an.insns, &n);
    EXPECT_GT(n, 100u);
    for (size_t i = 0; i < n; i++) {
        auto it = sweep.find(addrs[i]);
        const Insn *in = (const Insn *)map_get(&l.an.insns, addrs[i]);
        ASSERT_NE(it, sweep.end()) << std::hex << addrs[i] << " " << in->text;
        EXPECT_EQ(it->second, in->size) << std::hex << addrs[i] << " " << in->text;
    }
    free(addrs);
}

// Candidates into a large zero-filled code object (a fuzz finding): each
// strict walk stops where the fill starts instead of walking all of it, so
// discovery decodes a handful of addresses, not the whole object per candidate.
TEST(Discover, CandidatesIntoZeroFillCostLittle) {
    std::string exe = read_text(source_path("fuzz/seeds/game/many-candidates-in-zero-code.exe"));
    ASSERT_FALSE(exe.empty());
    LeImage image;
    le_load(&image, (const uint8_t *)exe.data(), exe.size(), 0);
    Analysis an;
    an_init_le(&an, &image);
    an_run(&an, nullptr, 0, nullptr, 0);
    EXPECT_GT(image.objects[0].size, 0x20000u);
    EXPECT_LT(an.decode_cache.live, 200u);
    size_t n;
    uint32_t *k = map_sorted_keys(&an.rejected, &n);
    EXPECT_GT(n, 30u);
    // Refused at the fill, or where a walk of another parity overlaps it.
    size_t at_fill = 0;
    for (size_t i = 0; i < n; i++) {
        std::string why = (const char *)map_get(&an.rejected, k[i]);
        at_fill += why.rfind("runs into zero fill at 0x", 0) == 0;
        EXPECT_TRUE(why.rfind("runs into zero fill at 0x", 0) == 0 || why.rfind("overlap at 0x", 0) == 0) << why;
    }
    EXPECT_GT(at_fill, n / 2);
    free(k);
}
