// The LE file is outside input: every table position is computed in 64 bits
// and checked against the file size before it is read, and every stop names
// the file offset of the structure that does not fit.
#include "recomp/le.h"

#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

// Working arrays of one call are held here, so that a stop through rc_fatal
// (caught and survived in tests) leaves nothing unreachable behind.
enum { SCRATCH_OWNERS, SCRATCH_CUTS, SCRATCH_PIECES, SCRATCH_SLOTS };
// Slots are indexed by the enum above and shared by le_load and le_relocate_range, so two such
// calls must not run at the same time.
static void *scratch[SCRATCH_SLOTS];

// Resizes whatever the slot still holds, so a buffer left behind by a stopped call is reused. The
// contents are unspecified; callers fill the array before reading it.
static void *scratch_take(int slot, size_t n) {
    scratch[slot] = xrealloc(scratch[slot], n);
    return scratch[slot];
}

// Clearing the slot matters: the next scratch_take would otherwise hand a freed pointer to
// xrealloc.
static void scratch_release(int slot) {
    free(scratch[slot]);
    scratch[slot] = nullptr;
}

[[noreturn]] static void truncated(uint64_t offset) {
    rc_fatal("H2.EXE is truncated (LE structure at %#zx)", (size_t)offset);
}

// Reads a field of a fixup record; a record running past the file is
// reported at the record's own offset.
struct RecordReader {
    const uint8_t *data;
    uint64_t size;
    uint64_t pos;
    // File offset at which the current record began; the caller sets it before the first rec_take
    // of a record.
    uint64_t record;
};

// Checks the field against the file before touching it, then advances. A width other than 1 or 2
// is read as 4 bytes.
static uint32_t rec_take(RecordReader *r, int width) {
    if (r->pos + (uint64_t)width > r->size) truncated(r->record);
    const uint8_t *p = r->data + r->pos;
    r->pos += (uint64_t)width;
    return width == 1 ? p[0] : width == 2 ? le_get16(p) : le_get32(p);
}

// Appends one fixup. The capacity lives with the caller because LeImage stores only the count; it
// starts at 1024 entries and doubles.
static void add_fixup(LeImage *image, uint64_t *cap, uint32_t site, uint32_t type, uint32_t target) {
    if (image->fixup_count == *cap) {
        *cap = *cap ? *cap * 2 : 1024;
        image->fixups = (LeFixup *)xrealloc(image->fixups, *cap * sizeof(LeFixup));
    }
    image->fixups[image->fixup_count++] = LeFixup{site, type, target};
}

// Where each logical page of the module lies, as far as the objects claim it.
struct PageOwner {
    int32_t object;  // index into objects, -1 for none
    uint32_t offset;
};

// Reads all object headers first, then fills each object's memory from its pages. On the way it
// records in owners which object claims each logical page, which load_fixups needs to turn page
// offsets into addresses.
static void load_objects(LeImage *image, uint64_t hdr, uint32_t delta, PageOwner *owners, uint64_t owner_cap) {
    const uint8_t *d = image->data;
    const uint8_t *h = d + hdr;
    uint64_t table = hdr + le_get32(h + 0x40);
    uint32_t count = le_get32(h + 0x44);
    if (table + 24 * (uint64_t)count > image->size) truncated(table);
    uint64_t page_map = hdr + le_get32(h + 0x48);
    uint64_t pages_at = le_get32(h + 0x80);
    // The zeroed array leaves every data pointer null, so le_free can clean up even when a later
    // check stops the load halfway.
    image->objects = (LeObject *)xcalloc(count, sizeof(LeObject));
    image->object_count = (int32_t)count;
    for (uint32_t k = 0; k < count; k++) {
        const uint8_t *e = d + table + 24 * (uint64_t)k;
        LeObject *o = &image->objects[k];
        o->number = k + 1;
        o->size = le_get32(e);
        // The sum wraps at 32 bits, so a delta can also move the image down.
        o->base = le_get32(e + 4) + delta;
        o->flags = le_get32(e + 8);
        o->page_index = le_get32(e + 12);
        o->page_count = le_get32(e + 16);
    }
    for (uint32_t k = 0; k < count; k++) {
        LeObject *o = &image->objects[k];
        // Memory starts as zeros, so whatever no file page covers stays zero. An empty object
        // still gets one byte.
        o->data = (uint8_t *)xcalloc(o->size ? o->size : 1, 1);
        for (uint32_t j = 0; j < o->page_count; j++) {
            uint64_t number = (uint64_t)o->page_index + j;
            // Entry 0 would sit before the map; the check catches it like any
            // other entry outside the file.
            uint64_t at = page_map + 4 * number - 4;
            if (number == 0 || at + 4 > image->size) truncated(at);
            uint64_t in_object = (uint64_t)j * image->page_size;
            // The owner is recorded under the position in the page map, not the page number stored
            // in the entry, and before the skip below, so pages without file data can still have
            // fixups. If two objects claim a page, the later one wins.
            if (number <= image->page_count && number < owner_cap) {
                owners[number].object = (int32_t)k;
                owners[number].offset = (uint32_t)in_object;
            }
            const uint8_t *e = d + at;
            // The page number is stored high byte first, unlike the other fields: bytes 00 01 02
            // give 258. Entries with a nonzero fourth byte or page 0 leave their part of the
            // object zero.
            uint32_t page = (uint32_t)e[0] << 16 | (uint32_t)e[1] << 8 | e[2];
            if (e[3] != 0 || page == 0 || in_object >= o->size) continue;
            // Page numbers count from 1, so with 4096-byte pages page 3 starts 8192 bytes into the
            // page data.
            uint64_t src = pages_at + (uint64_t)(page - 1) * image->page_size;
            uint64_t n = page == image->page_count ? image->last_page_size : image->page_size;
            // Page data is clamped rather than rejected when it runs past the file or the object.
            // An object of 5000 bytes with 4096-byte pages takes only 904 bytes from its second
            // page.
            uint64_t in_file = src < image->size ? image->size - src : 0;
            uint64_t room = o->size - in_object;
            if (n > in_file) n = in_file;
            if (n > room) n = room;
            memcpy(o->data + in_object, d + src, n);
        }
    }
}

// Walks the fixup records page by page. Page i's records lie between entries i - 1 and i of the
// page table, so the table has one entry more than there are pages.
static void load_fixups(LeImage *image, uint64_t hdr, const PageOwner *owners, uint64_t owner_cap) {
    const uint8_t *h = image->data + hdr;
    uint64_t page_table = hdr + le_get32(h + 0x68);
    uint64_t records = hdr + le_get32(h + 0x6C);
    uint64_t cap = 0;
    RecordReader r = {image->data, image->size, 0, 0};
    for (uint64_t i = 1; i <= image->page_count; i++) {
        uint64_t at = page_table + 4 * i;
        if (at + 4 > image->size) truncated(at);
        // A page no object claims has no address, so its fixups are skipped.
        if (i >= owner_cap || owners[i].object < 0) continue;
        const LeObject *page_obj = &image->objects[owners[i].object];
        uint32_t page_base = page_obj->base + owners[i].offset;
        uint64_t end = records + le_get32(image->data + at);
        if (end > image->size) truncated(end);
        // The start needs no check of its own: rec_take checks each read, and a start at or past
        // the end yields no records.
        r.pos = records + le_get32(image->data + at - 4);
        while (r.pos < end) {
            r.record = r.pos;
            uint32_t src = rec_take(&r, 1);
            uint32_t flags = rec_take(&r, 1);
            uint32_t type = src & 0x0F;
            if (flags & 3) rc_fatal("fixup target type %d (imports) at page %u", (int)(flags & 3), (unsigned)i);
            int list = (src & 0x20) != 0;
            // Field order depends on the list bit. A single record holds its source offset here; a
            // list holds a count here and its offsets after the target. A plain single OFF32
            // record with both width bits clear takes 1 + 1 + 2 + 1 + 2 = 7 bytes.
            uint32_t sources = list ? rec_take(&r, 1) : 1;
            int16_t single = list ? 0 : (int16_t)rec_take(&r, 2);
            uint32_t obj = rec_take(&r, flags & 0x40 ? 2 : 1);
            if (obj == 0 || obj > (uint32_t)image->object_count) rc_fatal("fixup to object %u", obj);
            // Selector records carry no target offset; reading one would shift every following
            // field.
            uint32_t offset = type == LE_FIX_SELECTOR ? 0 : rec_take(&r, flags & 0x10 ? 4 : 2);
            uint32_t target = image->objects[obj - 1].base + offset;
            for (uint32_t s = 0; s < sources; s++) {
                // Source offsets are signed because a patched field may begin on the page before.
                // Offset -2 on a page at 0x11000 gives site 0x10FFE.
                int16_t so = list ? (int16_t)rec_take(&r, 2) : single;
                add_fixup(image, &cap, page_base + (uint32_t)(int32_t)so, type, target);
            }
        }
    }
}

// Overwrites the image without freeing it, so an image in use must go through le_free first.
// Objects load before fixups, which need their bases and page owners.
void le_load(LeImage *image, const uint8_t *bytes, size_t size, uint32_t delta) {
    memset(image, 0, sizeof *image);
    image->data = bytes;
    image->size = size;
    if (size < 64) truncated(0x3C);
    uint64_t hdr = le_get32(bytes + 0x3C);
    // This one check covers every fixed header field read here and in the two loaders, the
    // furthest being at 0x80.
    if (hdr + 0xB0 > size) truncated(hdr);
    const uint8_t *h = bytes + hdr;
    if (h[0] != 'L' || h[1] != 'E') rc_fatal("not an LE executable");
    image->page_count = le_get32(h + 0x14);
    image->eip_object = le_get32(h + 0x18);
    image->eip = le_get32(h + 0x1C);
    image->esp_object = le_get32(h + 0x20);
    image->esp = le_get32(h + 0x24);
    image->page_size = le_get32(h + 0x28);
    image->last_page_size = le_get32(h + 0x2C);

    // Page numbers that pass the bounds check stay below size / 4, so the
    // owner table never needs more room than that, whatever the header says.
    uint64_t owner_cap = (uint64_t)image->page_count + 1;
    if (owner_cap > size / 4 + 2) owner_cap = size / 4 + 2;
    PageOwner *owners = (PageOwner *)scratch_take(SCRATCH_OWNERS, owner_cap * sizeof(PageOwner));
    for (uint64_t i = 0; i < owner_cap; i++) owners[i] = PageOwner{-1, 0};
    load_objects(image, hdr, delta, owners, owner_cap);
    load_fixups(image, hdr, owners, owner_cap);
    scratch_release(SCRATCH_OWNERS);
    // Patching waits until all records are parsed, so a bad record stops the load before any
    // object bytes are changed.
    for (uint64_t i = 0; i < image->fixup_count; i++) le_apply(image, &image->fixups[i]);
}

// Leaves the borrowed file bytes alone. Zeroing the image makes a second call harmless.
void le_free(LeImage *image) {
    for (int32_t k = 0; k < image->object_count; k++) free(image->objects[k].data);
    free(image->objects);
    free(image->fixups);
    memset(image, 0, sizeof *image);
}

// The first match in list order wins. An empty object spans one byte so its base still resolves,
// and the end is computed in 64 bits so an object may reach up to 4 GiB.
LeObject *le_object_at(const LeImage *image, uint32_t address) {
    for (int32_t k = 0; k < image->object_count; k++) {
        LeObject *o = &image->objects[k];
        uint64_t span = o->size ? o->size : 1;
        if (address >= o->base && (uint64_t)address < (uint64_t)o->base + span) return o;
    }
    return nullptr;
}

// Copies at most up to the end of the object and returns the count: 0x20 bytes asked at offset
// 0xF0 of a 0x100-byte object return 0x10. It does not continue into a neighbouring object.
size_t le_read(const LeImage *image, uint32_t address, void *out, size_t n) {
    const LeObject *o = le_object_at(image, address);
    if (!o) rc_fatal("read outside the image at %#x", address);
    uint32_t off = address - o->base;
    size_t left = off < o->size ? o->size - off : 0;
    if (n > left) n = left;
    memcpy(out, o->data + off, n);
    return n;
}

static uint32_t object_base(const LeImage *image, uint32_t number, const char *what) {
    if (number < 1 || number > (uint32_t)image->object_count)
        rc_fatal("%s object %u is not in the image", what, number);
    return image->objects[number - 1].base;
}

uint32_t le_entry(const LeImage *image) { return image->eip + object_base(image, image->eip_object, "entry"); }

uint32_t le_initial_esp(const LeImage *image) {
    return image->esp + object_base(image, image->esp_object, "stack");
}

// A value is written only if it fits wholly inside the object; selector and unknown types leave
// the bytes as loaded.
void le_apply(const LeImage *image, const LeFixup *f) {
    LeObject *o = le_object_at(image, f->site);
    if (!o) return;
    uint64_t off = f->site - o->base;
    switch (f->type) {
    case LE_FIX_PTR1632:
    case LE_FIX_OFF32:
        if (off + 4 <= o->size) le_put32(o->data + off, f->target);
        break;
    case LE_FIX_OFF16:
        if (off + 2 <= o->size) le_put16(o->data + off, f->target);
        break;
    case LE_FIX_REL32:
        // Relative to the end of the four-byte field: site 0x1000 and target 0x1100 store 0xFC.
        if (off + 4 <= o->size) le_put32(o->data + off, f->target - f->site - 4);
        break;
    default:
        break;
    }
}

// A piece reserves scale * len bytes at dest; its len source bytes go to the front and the rest
// stays zero.
struct Piece {
    uint32_t start;
    uint32_t len;
    uint32_t dest;
};

// Copies the range, cut at each referenced address if split is set, into a new object and points
// the fixups at it. The original object stays in the list. Growing the list may move it, so
// LeObject pointers taken earlier become invalid.
LeObject *le_relocate_range(LeImage *image, uint32_t start, uint32_t end, uint32_t scale,
                            uint32_t new_base, int split, int *out_pieces, int *out_references) {
    if (start >= end) rc_fatal("relocation range %#x-%#x is empty", start, end);
    if (scale == 0) rc_fatal("relocation of %#x-%#x has scale 0", start, end);

    uint64_t count = 1;
    if (split)
        for (uint64_t i = 0; i < image->fixup_count; i++)
            count += image->fixups[i].target >= start && image->fixups[i].target < end;
    uint32_t *cuts = (uint32_t *)scratch_take(SCRATCH_CUTS, count * sizeof(uint32_t));
    count = 0;
    cuts[count++] = start;
    if (split)
        for (uint64_t i = 0; i < image->fixup_count; i++) {
            uint32_t t = image->fixups[i].target;
            if (t >= start && t < end) cuts[count++] = t;
        }
    // Sorting and dropping duplicates gives ascending, non-empty pieces, which the lengths and the
    // binary search below rely on.
    qsort(cuts, count, sizeof(uint32_t), cmp_u32);
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; i++)
        if (n == 0 || cuts[i] != cuts[n - 1]) cuts[n++] = cuts[i];

    Piece *pieces = (Piece *)scratch_take(SCRATCH_PIECES, n * sizeof(Piece));
    uint64_t cursor = new_base;
    for (uint64_t k = 0; k < n; k++) {
        Piece *p = &pieces[k];
        p->start = cuts[k];
        p->len = (k + 1 < n ? cuts[k + 1] : end) - p->start;
        // Checked before buf is allocated, since a stop inside le_read would lose that buffer.
        if (!le_object_at(image, p->start)) rc_fatal("read outside the image at %#x", p->start);
        // Keeps each piece's position within a 64-byte block: start 0x1010 with the cursor at
        // 0x20005 moves up 11 bytes to 0x20010.
        uint64_t dest = cursor + ((p->start - (uint32_t)cursor) & 63);
        cursor = dest + (uint64_t)scale * p->len;
        if (cursor > 0x100000000ull) rc_fatal("relocation of %#x-%#x does not fit below 4 GiB", start, end);
        p->dest = (uint32_t)dest;
    }
    uint64_t total = cursor - new_base;
    uint8_t *buf = (uint8_t *)xcalloc(total ? total : 1, 1);
    uint64_t copied = 0;
    for (uint64_t k = 0; k < n; k++) {
        const Piece *p = &pieces[k];
        copied = le_read(image, p->start, buf + (p->dest - new_base), p->len);
    }
    const Piece *last = &pieces[n - 1];
    // A last piece cut short by the end of its object shortens the new one. With dest 0x40 past
    // new_base, scale 2, length 0x10 and 8 bytes copied, the size is 0x40 + 0x10 + 8 = 0x58.
    uint64_t size = (uint64_t)(last->dest - new_base) + (uint64_t)(scale - 1) * last->len + copied;

    image->objects = (LeObject *)xrealloc(image->objects, (image->object_count + 1) * sizeof(LeObject));
    LeObject *o = &image->objects[image->object_count];
    *o = LeObject{(uint32_t)image->object_count + 1, (uint32_t)size, new_base, 0x2043, 0, 0, buf};
    image->object_count++;

    int refs = 0;
    for (uint64_t i = 0; i < image->fixup_count; i++) {
        LeFixup *f = &image->fixups[i];
        if (f->target < start || f->target >= end) continue;
        // Last piece starting at or below the target.
        uint64_t lo = 0, hi = n;
        while (hi - lo > 1) {
            uint64_t mid = (lo + hi) / 2;
            if (pieces[mid].start <= f->target) lo = mid;
            else hi = mid;
        }
        // The distance from the piece start is kept, not scaled: with a piece moved from 0x1000 to
        // 0x20000, target 0x1008 becomes 0x20008. The subtraction may wrap, which the 32-bit
        // addition undoes.
        f->target += pieces[lo].dest - pieces[lo].start;
        le_apply(image, f);
        refs++;
    }
    *out_pieces = (int)n;
    *out_references = refs;
    scratch_release(SCRATCH_PIECES);
    scratch_release(SCRATCH_CUTS);
    return o;
}
