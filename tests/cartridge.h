// A small DS cartridge image for the import's tests: the header fields the
// import reads, a NitroFS file name table and allocation table, and the
// files; and the game's map files that go into it. The built image
// remembers where each table entry lies, so that a test can break one thing
// at a time.
#ifndef KLB_TESTS_CARTRIDGE_H
#define KLB_TESTS_CARTRIDGE_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

static inline void put16(std::string &s, size_t at, unsigned v) {
    s[at] = (char)v;
    s[at + 1] = (char)(v >> 8);
}

static inline void put32(std::string &s, size_t at, uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

// A map of w x h cells whose cells all hold fill; the size words at 30/32
// say the same unless given.
static inline std::string make_map(const std::string &title, unsigned w, unsigned h, unsigned players, char fill,
                                   int size_w = -1, int size_h = -1) {
    std::string m(2352, '\0');
    memcpy(&m[0], "WORLD_V1.0", 10);
    memcpy(&m[10], title.data(), std::min<size_t>(title.size(), 20));
    put16(m, 30, size_w < 0 ? w : (unsigned)size_w);
    put16(m, 32, size_h < 0 ? h : (unsigned)size_h);
    m[35] = (char)players;
    put16(m, 2342, 10001);
    put16(m, 2348, w);
    put16(m, 2350, h);
    for (int n = 0; n < 14; n++) {
        std::string head(16, '\0');
        put16(head, 0, 10000);
        put16(head, 6, w);
        put16(head, 8, h);
        put32(head, 12, w * h);
        m += head + std::string(w * h, fill);
    }
    return m + "\x01";
}

struct CartNode {
    std::string name;
    bool dir;
    std::string bytes;               // a file's contents
    std::vector<CartNode> children;  // a directory's entries in list order
};

static inline CartNode cart_file(const std::string &name, const std::string &bytes) {
    return CartNode{name, false, bytes, {}};
}
static inline CartNode cart_dir(const std::string &name, std::vector<CartNode> children) {
    return CartNode{name, true, "", std::move(children)};
}

struct Cartridge {
    std::string bytes;
    uint32_t fnt = 0, fnt_size = 0, fat = 0, fat_size = 0;
    std::map<std::string, uint32_t> file_id;    // by full path ("data/worlds/a.swd")
    std::map<std::string, uint32_t> dir_index;  // a directory's main entry, by full path ("" the root)
    std::map<std::string, uint32_t> sub_id_at;  // image offset of a subdirectory entry's id
    uint32_t last_name_at = 0;                  // image offset of the last name in the table

    void put16(uint32_t at, uint32_t v) {
        bytes[at] = (char)v;
        bytes[at + 1] = (char)(v >> 8);
    }
    void put32(uint32_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    }
    uint32_t get32(uint32_t at) const {
        uint32_t v = 0;
        for (int k = 3; k >= 0; k--) v = v << 8 | (uint8_t)bytes[at + k];
        return v;
    }
    // Header fields of the two tables.
    void set_fnt(uint32_t offset, uint32_t size) { put32(0x40, offset), put32(0x44, size); }
    void set_fat(uint32_t offset, uint32_t size) { put32(0x48, offset), put32(0x4C, size); }
    uint32_t fat_entry(const std::string &path) { return fat + 8 * file_id.at(path); }
    uint32_t main_entry(const std::string &dir) { return fnt + 8 * dir_index.at(dir); }
};

static inline Cartridge cart_build(const CartNode &root, const char *title = "THE HOLLMARS",
                                   const char *code = "AHLP") {
    struct Dir {
        const CartNode *node;
        std::string path;  // "" for the root, else "a/b"
        uint32_t parent;
    };
    std::vector<Dir> dirs{{&root, "", 0}};
    for (size_t i = 0; i < dirs.size(); i++)
        for (const CartNode &c : dirs[i].node->children)
            if (c.dir)
                dirs.push_back({&c, (dirs[i].path.empty() ? "" : dirs[i].path + "/") + c.name, (uint32_t)i});

    Cartridge cart;
    cart.bytes.assign(0x200, '\0');
    memcpy(&cart.bytes[0], title, strnlen(title, 12));
    memcpy(&cart.bytes[0x0C], code, strnlen(code, 4));
    cart.fnt = 0x200;
    std::string fnt(8 * dirs.size(), '\0');
    auto put = [](std::string &s, size_t at, uint32_t v, int n) {
        for (int k = 0; k < n; k++) s[at + k] = (char)(v >> (8 * k));
    };
    std::vector<const CartNode *> files;
    std::vector<std::pair<size_t, std::string>> sub_ids;  // FNT offset, path
    for (size_t i = 0; i < dirs.size(); i++) {
        cart.dir_index[dirs[i].path] = (uint32_t)i;
        put(fnt, 8 * i, (uint32_t)fnt.size(), 4);
        put(fnt, 8 * i + 4, (uint32_t)files.size(), 2);
        put(fnt, 8 * i + 6, i ? 0xF000 + dirs[i].parent : (uint32_t)dirs.size(), 2);
        std::string prefix = dirs[i].path.empty() ? "" : dirs[i].path + "/";
        for (const CartNode &c : dirs[i].node->children) {
            fnt += (char)(c.name.size() | (c.dir ? 0x80 : 0));
            cart.last_name_at = cart.fnt + (uint32_t)fnt.size();
            fnt += c.name;
            if (c.dir) {
                sub_ids.push_back({fnt.size(), prefix + c.name});
                fnt += std::string(2, '\0');
            } else {
                cart.file_id[prefix + c.name] = (uint32_t)files.size();
                files.push_back(&c);
            }
        }
        fnt += '\0';
    }
    // Subdirectory ids follow the order of the main table.
    for (auto &[at, path] : sub_ids) {
        uint32_t index = 0;
        while (dirs[index].path != path) index++;
        put(fnt, at, 0xF000 + index, 2);
        cart.sub_id_at[path] = cart.fnt + (uint32_t)at;
    }
    cart.fnt_size = (uint32_t)fnt.size();
    cart.bytes += fnt;
    while (cart.bytes.size() % 4) cart.bytes += '\xFF';
    cart.fat = (uint32_t)cart.bytes.size();
    cart.fat_size = 8 * (uint32_t)files.size();
    cart.bytes += std::string(cart.fat_size, '\0');
    for (size_t i = 0; i < files.size(); i++) {
        while (cart.bytes.size() % 4) cart.bytes += '\xFF';
        cart.put32(cart.fat + 8 * (uint32_t)i, (uint32_t)cart.bytes.size());
        cart.bytes += files[i]->bytes;
        cart.put32(cart.fat + 8 * (uint32_t)i + 4, (uint32_t)cart.bytes.size());
    }
    cart.set_fnt(cart.fnt, cart.fnt_size);
    cart.set_fat(cart.fat, cart.fat_size);
    return cart;
}

#endif
