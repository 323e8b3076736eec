// The image data goes into stored deflate blocks: no compression library,
// one pass over the pixels and one copy, at the price of large files.
#include "devices/png.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/video.h"

// Lookup table for the reflected CRC-32 that PNG chunks carry. crc32 reads it without testing
// crc_ready, so png_write builds it before it makes the first chunk; later calls reuse it.
static uint32_t crc_table[256];
static bool crc_ready;

static void crc_init(void) {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    crc_ready = true;
}

static uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Sums are reduced only every 5552 bytes, the most that cannot overflow.
static uint32_t adler32(const uint8_t *p, uint64_t n) {
    // a is 1 plus the sum of the bytes and b the sum of every value a has taken, so b also depends
    // on byte order. The single byte 1 gives a = 2 and b = 2, hence 0x00020002; no bytes give 1.
    uint32_t a = 1, b = 0;
    while (n) {
        uint32_t k = n < 5552 ? (uint32_t)n : 5552;
        n -= k;
        for (uint32_t i = 0; i < k; i++) {
            a += p[i];
            b += a;
        }
        p += k;
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

// Big-endian, as PNG stores its integers. Returning the position after the value lets calls nest,
// as for the width and height in png_write.
static uint8_t *put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}

// One chunk at p: length, type, the len data bytes already at p + 8, CRC.
static uint8_t *chunk(uint8_t *p, const char *type, size_t len) {
    put32(p, (uint32_t)len);
    memcpy(p + 4, type, 4);
    // The CRC covers the type and the data but not the length, so both must be in place by now.
    // The 12 bytes added below are length, type and CRC.
    put32(p + 8 + len, crc32(p + 4, len + 4));
    return p + 12 + len;
}

// Closes f in every case. Buffered bytes may reach the disk only at fclose, so its failure counts
// as a failed write.
static bool write_all(FILE *f, const uint8_t *data, size_t n) {
    bool ok = fwrite(data, 1, n, f) == n;
    if (fclose(f) != 0) ok = false;
    return ok;
}

bool png_write(const char *path, const uint32_t *pixels, int w, int h) {
    if (!crc_ready) crc_init();
    if (w < 1 || h < 1) {
        video_log(LOG_WARN, "cannot write %s: empty picture", path);
        return false;
    }
    // A row is one filter byte and three bytes a pixel. For 2 x 2 pixels row is 7, raw 14, blocks
    // 1, zlen 2 + 14 + 5 + 4 = 25 and total 82.
    uint64_t row = 3ull * (uint64_t)w + 1;
    uint64_t raw = row * (uint64_t)h;
    uint64_t blocks = (raw + 65534) / 65535;
    uint64_t zlen = 2 + raw + 5 * blocks + 4;
    uint64_t total = 8 + 25 + 12 + zlen + 12;
    // PNG limits a chunk's length to 2^31 - 1, and chunk stores it in 32 bits.
    if (zlen > 0x7FFFFFFFull) {
        video_log(LOG_WARN, "cannot write %s: picture too large", path);
        return false;
    }
    uint8_t *file = (uint8_t *)malloc(total);
    if (!file) {
        video_log(LOG_WARN, "cannot write %s: out of memory", path);
        return false;
    }
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    memcpy(file, sig, 8);
    uint8_t *p = file + 8;
    // The first 8 bytes at p stay free for the length and type, which chunk fills in once the data
    // is there.
    uint8_t *d = put32(put32(p + 8, (uint32_t)w), (uint32_t)h);
    d[0] = 8;  // bit depth
    d[1] = 2;  // RGB
    d[2] = d[3] = d[4] = 0;
    p = chunk(p, "IHDR", 13);

    // Rows first, then one copy into the stored blocks.
    uint8_t *rows = (uint8_t *)malloc(raw);
    if (!rows) {
        free(file);
        video_log(LOG_WARN, "cannot write %s: out of memory", path);
        return false;
    }
    for (int y = 0; y < h; y++) {
        const uint32_t *src = pixels + (size_t)y * (size_t)w;
        uint8_t *r = rows + (size_t)y * row;
        *r++ = 0;  // no filter
        for (int x = 0; x < w; x++, r += 3) {
            r[0] = (uint8_t)(src[x] >> 16);
            r[1] = (uint8_t)(src[x] >> 8);
            r[2] = (uint8_t)src[x];
        }
    }
    uint8_t *z = p + 8;
    *z++ = 0x78;
    *z++ = 0x01;
    // A stored block holds at most 65535 bytes behind a last-block flag, its length and the
    // length's complement, both low byte first. With raw = 70000 the first block takes 65535 with
    // flag 0, the second 4465 with flag 1.
    for (uint64_t off = 0; off < raw; off += 65535) {
        uint32_t len = raw - off > 65535 ? 65535 : (uint32_t)(raw - off);
        z[0] = off + len == raw ? 1 : 0;
        z[1] = (uint8_t)len;
        z[2] = (uint8_t)(len >> 8);
        z[3] = (uint8_t)~len;
        z[4] = (uint8_t)(~len >> 8);
        memcpy(z + 5, rows + off, len);
        z += 5 + len;
    }
    uint32_t a = adler32(rows, raw);
    free(rows);
    z = put32(z, a);
    p = chunk(p, "IDAT", (size_t)zlen);
    p = chunk(p, "IEND", 0);

    // A device or other special file (a pipe, /dev/stdout) is written in
    // place; renaming over it would replace it.
    struct stat st;
    bool special = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
    size_t plen = strlen(path);
    // 16 extra bytes fit a dot, a process id of ten digits, ".tmp" and the final zero.
    char *tmp = (char *)malloc(plen + 16);
    bool ok = tmp != nullptr;
    if (ok) {
        if (special)
            memcpy(tmp, path, plen + 1);
        else
            snprintf(tmp, plen + 16, "%s.%d.tmp", path, (int)getpid());
        FILE *f = fopen(tmp, "wb");
        ok = f && write_all(f, file, (size_t)total);
        // Kept at once, since unlink may change errno before the warning prints it.
        int err = errno;
        if (ok && !special && rename(tmp, path) != 0) ok = false, err = errno;
        if (!ok) {
            if (f && !special) unlink(tmp);
            video_log(LOG_WARN, "cannot write %s: %s", path, strerror(err));
        }
    } else {
        video_log(LOG_WARN, "cannot write %s: out of memory", path);
    }
    free(tmp);
    free(file);
    return ok;
}
