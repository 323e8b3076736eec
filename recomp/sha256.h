#ifndef KLB_SHA256_H
#define KLB_SHA256_H

#include <stddef.h>

// Writes the digest as 64 lowercase hex digits and a NUL (65 bytes).
void sha256_hex(const void *bytes, size_t length, char *out);

#endif
