// The read-back compares hashes, so a hash that overlooks a byte, a length
// or a place lets a corrupted copy through.
#include "swap/chunk_hash.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

TEST(ChunkHash, EveryByteAndTheLengthCount) {
    // Lengths around the 32-byte stride and its tail.
    for (std::size_t len : {1u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 100u}) {
        std::vector<unsigned char> data(len, 0);
        const Digest zeros = hash_bytes(data.data(), len);
        for (std::size_t i = 0; i < len; ++i) {
            data[i] = 1;
            EXPECT_FALSE(hash_bytes(data.data(), len) == zeros)
                << "byte " << i << " of " << len;
            data[i] = 0;
        }
        // Zeros of another length are not the same piece.
        std::vector<unsigned char> longer(len + 1, 0);
        EXPECT_FALSE(hash_bytes(longer.data(), len + 1) == zeros) << len;
    }
}

TEST(ChunkHash, TheChainHoldsPlaceAndOrder) {
    const unsigned char a[] = "first piece", b[] = "other piece";
    const Digest ha = hash_bytes(a, sizeof a), hb = hash_bytes(b, sizeof b);
    auto chain = [](std::initializer_list<std::pair<std::uint64_t, Digest>> l) {
        Digest d;
        for (const auto &[at, h] : l) chain_piece(d, at, 12, h);
        return d;
    };
    const Digest in_order = chain({{0, ha}, {12, hb}});
    EXPECT_TRUE(in_order == chain({{0, ha}, {12, hb}}));
    EXPECT_FALSE(in_order == chain({{0, hb}, {12, ha}}));
    EXPECT_FALSE(in_order == chain({{0, ha}, {4096, hb}}));
    EXPECT_FALSE(in_order == chain({{0, ha}}));
}

}  // namespace
