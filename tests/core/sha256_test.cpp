/*
 * Checks the incremental Sha256 hasher against the known digests of the empty input and "abc", and
 * against test::sha256_hex for data fed in growing pieces. It also checks lower_hex on every byte
 * value.
 */
#include "core/sha256.h"

#include "support/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vorn {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases) {
        Sha256 digest;
        ASSERT_TRUE(digest.started());
        ASSERT_TRUE(digest.update(c.data.data(), c.data.size()));
        EXPECT_EQ(digest.finish_hex(), c.hex) << c.data;
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string data;
    // 100000 bytes built from the index, with a slowly rising offset so the pattern does not
    // repeat with period 256.
    for (int i = 0; i < 100'000; ++i) data += static_cast<char>(i * 7 + i / 256);
    Sha256 digest;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, so the pieces start at many offsets inside the
    // hash blocks; the last piece is cut short by min.
    for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1)
        ASSERT_TRUE(digest.update(data.data() + at, std::min(piece, data.size() - at)));
    EXPECT_EQ(digest.finish_hex(), test::sha256_hex(data));
}

TEST(LowerHex, EveryByteValue) {
    unsigned char bytes[256];
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
        // Each byte becomes two digits, high nibble first, from the lower-case digit table.
        expected += "0123456789abcdef"[i >> 4];
        expected += "0123456789abcdef"[i & 15];
    }
    EXPECT_EQ(lower_hex(bytes, sizeof bytes), expected);
}

}  // namespace
}  // namespace vorn
