// Both signatures must hold: the one over the file, and the global one over
// that signature and the trusted comment, as minisign itself checks.
#include "frontend/minisig.h"

#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recomp/util.h"

enum { SIG_BYTES = 64, LINE_MAX_BYTES = 1024, HASH_BLOCK = 64 * 1024 };

// Decodes one base64 line into exactly want bytes.
static bool decode(const char *text, size_t length, uint8_t *out, size_t want) {
    size_t got = 0;
    if (sodium_base642bin(out, want, text, length, nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // A line holding more than want bytes has already failed for lack of room; this refuses one
    // holding fewer, so callers may read every byte of their fixed-size buffers.
    return got == want;
}

// Splits text into at most four lines without their CR LF endings.
static int split_lines(const char *text, const char *starts[4], size_t lengths[4]) {
    // The starts point into text and have no zero byte at the line's end, so callers need the
    // lengths. "a\r\nb\n" gives two lines of length 1: the last newline opens no third line. Text
    // after the fourth line is ignored.
    int n = 0;
    for (const char *p = text; *p && n < 4;) {
        size_t len = strcspn(p, "\n");
        starts[n] = p;
        lengths[n] = len && p[len - 1] == '\r' ? len - 1 : len;
        n++;
        p += len;
        if (*p) p++;
    }
    return n;
}

bool minisig_key(const char *text, MinisigKey *key) {
    if (sodium_init() < 0) return false;
    const char *lines[4];
    size_t lengths[4];
    int n = split_lines(text, lines, lengths);
    int at = n >= 2 && strncmp(lines[0], "untrusted comment: ", 19) == 0 ? 1 : 0;
    uint8_t raw[42];
    if (n < at + 1 || !decode(lines[at], lengths[at], raw, sizeof raw) || memcmp(raw, "Ed", 2) != 0)
        return false;
    memcpy(key->id, raw + 2, 8);
    memcpy(key->key, raw + 10, 32);
    return true;
}

// BLAKE2b-512 of the file, read in blocks.
static bool hash_file(const char *path, uint8_t out[crypto_generichash_BYTES_MAX]) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Static keeps 64 KiB off the stack; thread_local keeps two threads from sharing the block.
    static thread_local uint8_t block[HASH_BLOCK];
    for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) crypto_generichash_update(&state, block, n);
    // fread gives 0 at the end of the file and on an error alike; without this test the hash of a
    // partly read file would count as the whole file's.
    bool ok = !ferror(f);
    fclose(f);
    crypto_generichash_final(&state, out, crypto_generichash_BYTES_MAX);
    return ok;
}

// The id is stored lowest byte first: bytes 01 02 and six zeros give 0x201, printed as
// 0000000000000201.
static unsigned long long key_number(const uint8_t id[8]) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | id[i];
    return v;
}

bool minisig_verify(const MinisigKey *key, const char *sig, const char *path, char *msg, size_t msg_size) {
    if (sodium_init() < 0) {
        snprintf(msg, msg_size, "the signature library cannot start");
        return false;
    }
    const char *lines[4];
    size_t lengths[4];
    uint8_t raw[2 + 8 + SIG_BYTES], global[SIG_BYTES];
    // The line count has to be tested first, because fewer than four lines leave the later starts
    // and lengths unset.
    if (split_lines(sig, lines, lengths) != 4 || strncmp(lines[0], "untrusted comment: ", 19) != 0 ||
        strncmp(lines[2], "trusted comment: ", 17) != 0 || lengths[2] > LINE_MAX_BYTES ||
        !decode(lines[1], lengths[1], raw, sizeof raw) || !decode(lines[3], lengths[3], global, sizeof global) ||
        (memcmp(raw, "Ed", 2) != 0 && memcmp(raw, "ED", 2) != 0)) {
        snprintf(msg, msg_size, "the signature is not in minisign's format");
        return false;
    }
    // Compared before the file is read, so a signature by another key is reported as that and not
    // as a mismatch.
    if (memcmp(raw + 2, key->id, 8) != 0) {
        snprintf(msg, msg_size, "the signature is by key %016llX, not by the release key %016llX",
                 key_number(raw + 2), key_number(key->id));
        return false;
    }
    bool good;
    // Only "Ed" and "ED" get this far, so the second letter decides. "ED" signs the hash, which
    // needs one block in memory at a time; "Ed" signs the bytes themselves, so the whole file is
    // loaded.
    if (raw[1] == 'D') {
        uint8_t hash[crypto_generichash_BYTES_MAX];
        if (!hash_file(path, hash)) {
            snprintf(msg, msg_size, "cannot read %s", path);
            return false;
        }
        good = crypto_sign_verify_detached(raw + 10, hash, sizeof hash, key->key) == 0;
    } else {
        char *bytes = nullptr;
        size_t size = 0;
        if (!read_file(path, &bytes, &size)) {
            snprintf(msg, msg_size, "cannot read %s", path);
            return false;
        }
        good = crypto_sign_verify_detached(raw + 10, (const uint8_t *)bytes, size, key->key) == 0;
        free(bytes);
    }
    if (!good) {
        snprintf(msg, msg_size, "the signature does not match the file");
        return false;
    }
    uint8_t signed_comment[SIG_BYTES + LINE_MAX_BYTES];
    // What is signed starts after the 17 bytes of "trusted comment: ". A line of at most 1024
    // bytes leaves at most 1007 to copy, which fit behind the 64 signature bytes.
    size_t comment = lengths[2] - 17;
    memcpy(signed_comment, raw + 10, SIG_BYTES);
    memcpy(signed_comment + SIG_BYTES, lines[2] + 17, comment);
    if (crypto_sign_verify_detached(global, signed_comment, SIG_BYTES + comment, key->key) != 0) {
        snprintf(msg, msg_size, "the signature's trusted comment is not signed");
        return false;
    }
    return true;
}
