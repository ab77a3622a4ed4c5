// Internal to platform/: a fast 128-bit hash of the bytes a copy moved, so
// that the read-back can be compared with what was read from the source
// without keeping the source's bytes. It guards against faults (a lost or
// torn write, a misdirected block), not against an adversary.
#pragma once

#include <cstddef>
#include <cstdint>

struct Digest {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const Digest &) const = default;
};

/// The hash of `len` bytes at `data`.
Digest hash_bytes(const unsigned char *data, std::size_t len);

/// Folds the hash of one piece of a file, with its place in the file, into
/// a running digest, so that equal digests mean equal pieces in the same
/// places in the same order.
void chain_piece(Digest &running, std::uint64_t offset, std::uint64_t len,
                 const Digest &piece);
