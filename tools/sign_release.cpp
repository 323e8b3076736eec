// Makes the release key pair and signs release files, in minisign's formats:
//
//   sign_release keygen PUBLIC SECRET   new key pair; SECRET is written
//                                       unencrypted, readable by its owner only
//   sign_release sign SECRET FILE       writes FILE.minisig
//
// Keys are interchangeable with minisign's unencrypted ones (minisign -G -W),
// and its signatures are the prehashed kind minisign makes by default.
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "recomp/util.h"

// "Ed", no key derivation, "B2", salt, ops and memory limits, key id,
// secret key (seed and public key), checksum.
enum { SECRET_BYTES = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32, SECRET_ID = 54, SECRET_KEY = 62 };

// Returns the exit status for bad usage, 2, so main can return the call itself; failures while
// working give 1.
static int usage(void) {
    fprintf(stderr, "usage: sign_release keygen PUBLIC SECRET | sign_release sign SECRET FILE\n");
    return 2;
}

// The length comes from strlen, so this suits text only. A short write counts as failure, and
// close runs before ok is looked at, so the descriptor is released either way.
static bool write_file(const char *path, const char *text, int mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t n = strlen(text);
    bool ok = write(fd, text, n) == (ssize_t)n;
    return close(fd) == 0 && ok;
}

// Uses the standard alphabet with padding. out_size has to cover the terminating zero as well: 42
// bytes need 57 characters, 74 need 101 and the 158 of a secret key need 213.
static void base64(const uint8_t *bytes, size_t n, char *out, size_t out_size) {
    sodium_bin2base64(out, out_size, bytes, n, sodium_base64_VARIANT_ORIGINAL);
}

// Reads the id as a little-endian number: the loop starts at the last byte, which ends up on top.
// An id of 01 00 00 00 00 00 00 00 gives 1.
static unsigned long long key_number(const uint8_t id[8]) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | id[i];
    return v;
}

// The public record is the 2-byte algorithm tag, the 8-byte key id and the 32-byte public key, 42
// bytes in all. The same id goes into the secret record, and sign copies it into each signature so
// that the matching public key can be found.
static int keygen(const char *public_path, const char *secret_path) {
    uint8_t pk[32], sk[64], id[8], raw[42], secret[SECRET_BYTES] = {};
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
    memcpy(raw, "Ed", 2);
    memcpy(raw + 2, id, 8);
    memcpy(raw + 10, pk, 32);
    // The two zero bytes after "Ed" say that no key derivation is used, which read_secret checks.
    // Salt, limits and checksum keep the zeros of the initialiser.
    memcpy(secret, "Ed\0\0B2", 6);
    memcpy(secret + SECRET_ID, id, 8);
    memcpy(secret + SECRET_KEY, sk, 64);
    char line[256], text[512];
    base64(raw, sizeof raw, line, sizeof line);
    snprintf(text, sizeof text, "untrusted comment: minisign public key %016llX\n%s\n", key_number(id), line);
    if (!write_file(public_path, text, 0644)) {
        perror(public_path);
        return 1;
    }
    base64(secret, sizeof secret, line, sizeof line);
    snprintf(text, sizeof text, "untrusted comment: minisign encrypted secret key\n%s\n", line);
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(secret, sizeof secret);
    bool ok = write_file(secret_path, text, 0600);
    sodium_memzero(text, sizeof text);
    if (!ok) {
        perror(secret_path);
        return 1;
    }
    return 0;
}

// Fills secret and returns true only for an unencrypted key of exactly SECRET_BYTES. After false
// its contents must not be used, since decoding may have filled part of it.
static bool read_secret(const char *path, uint8_t secret[SECRET_BYTES]) {
    char *text = nullptr;
    size_t size = 0;
    if (!read_file(path, &text, &size)) {
        perror(path);
        return false;
    }
    // The key is on the line after the comment; a file without any newline is taken to be the bare
    // key.
    const char *line = strchr(text, '\n');
    line = line ? line + 1 : text;
    size_t got = 0;
    // The length stops at CR or LF, so both line endings work. No characters are ignored in
    // decoding, so a stray space fails. The tag is compared only after the length is known to be
    // right.
    bool ok = sodium_base642bin(secret, SECRET_BYTES, line, strcspn(line, "\r\n"), nullptr, &got, nullptr,
                                sodium_base64_VARIANT_ORIGINAL) == 0 &&
              got == SECRET_BYTES && memcmp(secret, "Ed", 2) == 0;
    sodium_memzero(text, size);
    free(text);
    if (!ok) fprintf(stderr, "%s: not a minisign secret key\n", path);
    else if (secret[2] || secret[3]) {
        fprintf(stderr, "%s: the key is encrypted; sign with minisign itself\n", path);
        ok = false;
    }
    return ok;
}

// Makes two signatures with one key: the first covers the file's hash, the second covers the first
// signature together with the trusted comment, so neither the comment nor the signature can be
// swapped alone.
static int sign(const char *secret_path, const char *path) {
    uint8_t secret[SECRET_BYTES];
    if (!read_secret(secret_path, secret)) return 1;
    const uint8_t *id = secret + SECRET_ID, *sk = secret + SECRET_KEY;
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 1;
    }
    crypto_generichash_state state;
    uint8_t hash[crypto_generichash_BYTES_MAX], block[65536];
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    // fread returns 0 at the end and on an error alike, so ferror decides which it was, and has to
    // be asked before fclose.
    for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) crypto_generichash_update(&state, block, n);
    bool read_ok = !ferror(f);
    fclose(f);
    if (!read_ok) {
        perror(path);
        return 1;
    }
    crypto_generichash_final(&state, hash, sizeof hash);

    uint8_t raw[74], global_input[64 + 1024], global[64];
    // "ED" marks a signature over the hash, unlike the "Ed" of the key records. With the 8-byte id
    // and the 64-byte signature it makes up the 74 bytes of raw.
    memcpy(raw, "ED", 2);
    memcpy(raw + 2, id, 8);
    crypto_sign_detached(raw + 10, nullptr, hash, sizeof hash, sk);
    const char *base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    char comment[900];
    // The name is cut at 800 bytes, so the comment with its timestamp always fits in 900 and
    // global_input has room for it after the 64 signature bytes.
    snprintf(comment, sizeof comment, "timestamp:%lld\tfile:%.800s\thashed", (long long)time(nullptr), base);
    size_t comment_len = strlen(comment);
    memcpy(global_input, raw + 10, 64);
    memcpy(global_input + 64, comment, comment_len);
    crypto_sign_detached(global, nullptr, global_input, 64 + comment_len, sk);
    sodium_memzero(secret, sizeof secret);

    char sig_line[128], global_line[128], text[1400], out[4200];
    base64(raw, sizeof raw, sig_line, sizeof sig_line);
    base64(global, sizeof global, global_line, sizeof global_line);
    // The comment has to appear here byte for byte as it was signed; the "trusted comment: "
    // prefix is not part of the signed bytes.
    snprintf(text, sizeof text, "untrusted comment: signature from sign_release secret key\n%s\ntrusted comment: %s\n%s\n",
             sig_line, comment, global_line);
    snprintf(out, sizeof out, "%s.minisig", path);
    if (!write_file(out, text, 0644)) {
        perror(out);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    // libsodium has to be initialised before the key, random and signing calls. It returns 1 when
    // already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) {
        fprintf(stderr, "sign_release: libsodium cannot start\n");
        return 1;
    }
    if (argc == 4 && !strcmp(argv[1], "keygen")) return keygen(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "sign")) return sign(argv[2], argv[3]);
    return usage();
}
