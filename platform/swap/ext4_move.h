// Internal to platform/ (and the tests that ask what it would): what
// EXT4_IOC_MOVE_EXT takes, as ext4 defines it. The record is not in the
// kernel's uapi headers, and e2fsprogs' headers, which have it, need not be
// on the build machine for one ioctl.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

struct move_extent {
    std::uint32_t reserved;
    std::uint32_t donor_fd;
    std::uint64_t orig_start;
    std::uint64_t donor_start;
    std::uint64_t len;
    std::uint64_t moved_len;
};
#define EXT4_IOC_MOVE_EXT _IOWR('f', 15, struct move_extent)
