// A picture file comes from the user's game copy, so every length in it is
// checked against the bytes really there: a chunk that claims more than the
// rest of the file ends the chunk walk, and the body is read through one
// cursor that never passes its end. A body shorter than the header's size
// promises is no failure: what it does not fill takes palette entry 0.
#include "frontend/lbm.h"

#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

enum { HEADER_MIN = 20, FILE_MIN = 20, CHUNK_HEADER = 8, PALETTE_SIZE = 256, PLANES = 8 };
enum { COMPRESSION_BYTERUN1 = 1 };

struct Span {
    const uint8_t *data;
    size_t size;
};

struct Header {
    int width, height;
    int planes, compression;
};

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int be16(const uint8_t *p) { return p[0] << 8 | p[1]; }

// Walks the chunks after the form type; a later chunk of an id replaces an
// earlier one. False when one of the three is missing.
static bool find_chunks(const uint8_t *data, size_t size, Span *bmhd, Span *cmap, Span *body) {
    *bmhd = *cmap = *body = Span{nullptr, 0};
    bool have_bmhd = false, have_cmap = false, have_body = false;
    // pos may pass size by the pad byte of a last odd chunk; the test keeps
    // size - pos from wrapping.
    for (size_t pos = 12; pos <= size && size - pos >= CHUNK_HEADER;) {
        const uint8_t *id = data + pos;
        size_t length = be32(data + pos + 4);
        size_t start = pos + CHUNK_HEADER;
        if (length > size - start) break;
        Span chunk = {data + start, length};
        if (!memcmp(id, "BMHD", 4) && length >= HEADER_MIN) {
            *bmhd = chunk;
            have_bmhd = true;
        } else if (!memcmp(id, "CMAP", 4)) {
            *cmap = chunk;
            have_cmap = true;
        } else if (!memcmp(id, "BODY", 4)) {
            *body = chunk;
            have_body = true;
        }
        pos = start + length + (length & 1);
    }
    return have_bmhd && have_cmap && have_body;
}

static void read_palette(Span cmap, uint32_t palette[PALETTE_SIZE]) {
    memset(palette, 0, PALETTE_SIZE * sizeof palette[0]);
    size_t entries = cmap.size / 3;
    if (entries > PALETTE_SIZE) entries = PALETTE_SIZE;
    for (size_t i = 0; i < entries; i++) {
        const uint8_t *rgb = cmap.data + 3 * i;
        palette[i] = 0xFF000000u | (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
    }
}

// One ByteRun1 row. A run never reaches into the next row: the rest of a
// repeat is dropped, and copy bytes that do not fit stay in the body, where
// the next row reads them as control bytes.
static void unpack_row(Span *body, uint8_t *row, size_t row_bytes) {
    const uint8_t *p = body->data, *end = body->data + body->size;
    size_t filled = 0;
    while (filled < row_bytes && p < end) {
        int n = (int8_t)*p++;
        if (n >= 0) {
            size_t count = (size_t)n + 1;
            if (count > row_bytes - filled) count = row_bytes - filled;
            if (count > (size_t)(end - p)) count = (size_t)(end - p);
            memcpy(row + filled, p, count);
            p += count;
            filled += count;
        } else if (n != -128) {
            if (p == end) break;
            size_t count = (size_t)(1 - n);
            if (count > row_bytes - filled) count = row_bytes - filled;
            memset(row + filled, *p++, count);
            filled += count;
        }
    }
    body->size -= (size_t)(p - body->data);
    body->data = p;
}

static void copy_row(Span *body, uint8_t *row, size_t row_bytes) {
    size_t count = body->size < row_bytes ? body->size : row_bytes;
    memcpy(row, body->data, count);
    body->data += count;
    body->size -= count;
}

static uint32_t *decode_body(const Header *h, Span body, const uint32_t palette[PALETTE_SIZE]) {
    // Rows of the body are the width rounded up to an even byte count.
    size_t row_bytes = ((size_t)h->width + 1) & ~(size_t)1;
    uint8_t *row = (uint8_t *)malloc(row_bytes);
    uint32_t *pixels = (uint32_t *)malloc((size_t)h->width * (size_t)h->height * sizeof(uint32_t));
    if (!row || !pixels) {
        free(row);
        free(pixels);
        return nullptr;
    }
    for (int y = 0; y < h->height; y++) {
        memset(row, 0, row_bytes);
        if (h->compression == COMPRESSION_BYTERUN1)
            unpack_row(&body, row, row_bytes);
        else
            copy_row(&body, row, row_bytes);
        uint32_t *out = pixels + (size_t)y * (size_t)h->width;
        for (int x = 0; x < h->width; x++) out[x] = palette[row[x]];
    }
    free(row);
    return pixels;
}

uint32_t *lbm_decode(const uint8_t *data, size_t size, int *width, int *height) {
    if (size < FILE_MIN || memcmp(data, "FORM", 4) || memcmp(data + 8, "PBM ", 4)) return nullptr;
    Span bmhd, cmap, body;
    if (!find_chunks(data, size, &bmhd, &cmap, &body)) return nullptr;
    Header h = {be16(bmhd.data), be16(bmhd.data + 2), bmhd.data[8], bmhd.data[10]};
    if (h.width < 1 || h.width > LBM_SIZE_MAX || h.height < 1 || h.height > LBM_SIZE_MAX) return nullptr;
    if (h.planes != PLANES) return nullptr;
    uint32_t palette[PALETTE_SIZE];
    read_palette(cmap, palette);
    uint32_t *pixels = decode_body(&h, body, palette);
    if (!pixels) return nullptr;
    *width = h.width;
    *height = h.height;
    return pixels;
}

uint32_t *lbm_load(const char *path, int *width, int *height) {
    char *data;
    size_t size;
    if (!path || !read_file(path, &data, &size)) return nullptr;
    uint32_t *pixels = lbm_decode((const uint8_t *)data, size, width, height);
    free(data);
    return pixels;
}
