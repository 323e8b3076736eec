// Signature files and public keys on any text: a signature made by nobody
// never verifies, and every refusal says why.
#include <sodium.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "frontend/minisig.h"
#include "fuzz/fuzz.h"

static MinisigKey key;
static std::string signed_file;

static void remove_file(void) { unlink(signed_file.c_str()); }

static void prepare(void) {
    if (!signed_file.empty()) return;
    FUZZ_CHECK(sodium_init() >= 0, "libsodium");
    uint8_t pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    // The seeds' key id, so that inputs reach the signature checks.
    static const uint8_t id[8] = {0x90, 0xe1, 0xa1, 0xb8, 0xe2, 0xb8, 0xde, 0x34};
    memcpy(key.id, id, 8);
    memcpy(key.key, pk, 32);
    signed_file = "/tmp/klb-fuzz-minisig-" + std::to_string(getpid());
    FILE *f = fopen(signed_file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", signed_file.c_str());
    fputs("data\n", f);
    fclose(f);
    atexit(remove_file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    prepare();
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    char msg[600] = "";
    FUZZ_CHECK(!minisig_verify(&key, text, signed_file.c_str(), msg, sizeof msg), "a forged signature verified");
    FUZZ_CHECK(msg[0] != 0, "refused without a reason");
    MinisigKey read;
    minisig_key(text, &read);
    free(text);
    return 0;
}
