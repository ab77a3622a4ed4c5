#include "swap/chunk_hash.h"

#include <cstring>

namespace {

constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t K2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t K3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t K4 = 0xD6E8FEB86659FD93ull;

inline std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

inline std::uint64_t load64(const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One lane step: every input bit reaches every lane bit within a few steps,
// and the four lanes have no dependency on each other, so the loop runs at
// memory speed.
inline std::uint64_t lane(std::uint64_t acc, std::uint64_t word) {
    acc += word * K2;
    acc = rotl(acc, 31);
    return acc * K1;
}

// Final avalanche of one 64-bit value.
inline std::uint64_t avalanche(std::uint64_t x) {
    x ^= x >> 33;
    x *= K2;
    x ^= x >> 29;
    x *= K3;
    x ^= x >> 32;
    return x;
}

}  // namespace

Digest hash_bytes(const unsigned char *data, std::size_t len) {
    std::uint64_t a = K1 + K2, b = K2, c = 0, d = 0 - K1;
    const unsigned char *p = data;
    const unsigned char *end = data + len;
    while (end - p >= 32) {
        a = lane(a, load64(p));
        b = lane(b, load64(p + 8));
        c = lane(c, load64(p + 16));
        d = lane(d, load64(p + 24));
        p += 32;
    }
    // The tail, padded with zeros; the length is mixed in below, so a
    // shorter input never collides with a zero-padded longer one.
    unsigned char tail[32] = {};
    std::memcpy(tail, p, static_cast<std::size_t>(end - p));
    a = lane(a, load64(tail) ^ K4);
    b = lane(b, load64(tail + 8));
    c = lane(c, load64(tail + 16));
    d = lane(d, load64(tail + 24));

    const std::uint64_t n = static_cast<std::uint64_t>(len);
    Digest out;
    out.lo =
        avalanche(rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + n * K3);
    out.hi = avalanche((a ^ rotl(c, 23)) * K4 + (b ^ rotl(d, 41)) * K3 + n);
    return out;
}

void chain_piece(Digest &running, std::uint64_t offset, std::uint64_t len,
                 const Digest &piece) {
    running.lo = avalanche(running.lo ^ piece.lo ^ rotl(offset, 17)) + len;
    running.hi = avalanche(running.hi + piece.hi + offset * K1) ^ (len * K2);
}
