/*
 * Checks sha256_hex against known digests and against the sha256sum tool.
 */
#include <gtest/gtest.h>

#include "recomp/sha256.h"
#include "tests/testutil.h"

static std::string digest(const std::string &s) {
    // 64 hexadecimal digits and the terminating zero.
    char out[65];
    sha256_hex(s.data(), s.size(), out);
    return out;
}

TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length across the padding boundaries, against the system tool.
TEST(Sha256, MatchesSha256sumOnAllShortLengths) {
    std::string dir = test_tmpdir("sha");
    std::string data;
    // In pass n the data is n bytes long, since one is added at the end. Padding takes at least 9
    // bytes, so 55 still fit one 64-byte block and 56 need a second; 119 and 120 repeat this a
    // block later.
    for (int n = 0; n <= 130; n++) {
        std::string path = dir + "/in";
        write_text(path, data);
        std::string out;
        ASSERT_EQ(run_command("sha256sum " + path, &out), 0);
        EXPECT_EQ(digest(data), out.substr(0, 64)) << "length " << n;
        data.push_back((char)(n * 37 + 11));
    }
}
