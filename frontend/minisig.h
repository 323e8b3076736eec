// Detached Ed25519 signatures in minisign's format, which tell that a
// release file comes from whoever holds the release key. A signature file is
// four lines: an untrusted comment, base64 of the algorithm ("Ed" over the
// file, "ED" over its BLAKE2b-512), the key id and the signature; a trusted
// comment, and base64 of a signature over the first signature and that
// comment. A public key is base64 of "Ed", the key id and the key.
#ifndef KLB_MINISIG_H
#define KLB_MINISIG_H

#include <stddef.h>
#include <stdint.h>

struct MinisigKey {
    uint8_t id[8];
    uint8_t key[32];
};

// Reads a public key from its base64 line, or from a key file's text whose
// second line it is. False for anything else.
bool minisig_key(const char *text, MinisigKey *key);
// True when sig (the signature file's text) is a good signature of the file
// at path by key; otherwise msg says why.
bool minisig_verify(const MinisigKey *key, const char *sig, const char *path, char *msg, size_t msg_size);

#endif
