// query_layout: how a listed file lies on the disk, against the fewest runs
// its file system could give it, without changing anything.
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "directories.h"
#include "errors.h"
#include "platform.h"
#include "swap/extent_count.h"
#include "swap/source_guard.h"
#include "swap/xfs_geometry.h"

namespace {

// The longest extents that each file system makes, in its blocks.
constexpr std::uint64_t EXT4_LONGEST_BLOCKS = 32768;
constexpr std::uint64_t XFS_LONGEST_BLOCKS = (1u << 21) - 1;
constexpr std::uint64_t BTRFS_LONGEST = 128u << 20;
constexpr std::uint64_t BTRFS_LONGEST_COMPRESSED = 128u << 10;

constexpr std::uint32_t STORED_WITH_METADATA = FIEMAP_EXTENT_DATA_INLINE |
                                               FIEMAP_EXTENT_NOT_ALIGNED |
                                               FIEMAP_EXTENT_DATA_TAIL;

// The longest run in which the file system open as `fd` lays one file's
// data, and for compressed data; 0 where a run may be as long as a file.
// A run is what the counts call one: extents that follow each other on
// the disk. ext4 puts one after the other, but the metadata of its block
// groups (as large as an extent can be) lies between some of them, so one
// extent's length is what it can promise; XFS puts the headers of each
// allocation group at its start.
struct Limits {
    std::uint64_t plain = 0;
    std::uint64_t compressed = 0;
};

Limits limits_of(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return {};
    const auto block = static_cast<std::uint64_t>(fs.f_bsize);
    switch (fs.f_type) {
        case EXT4_SUPER_MAGIC:
            return {EXT4_LONGEST_BLOCKS * block, 0};
        case XFS_SUPER_MAGIC: {
            xfs_fsop_geom_v1 g{};
            std::uint64_t blocks = XFS_LONGEST_BLOCKS;
            if (ioctl(fd, XFS_IOC_FSGEOMETRY_V1, &g) == 0 && g.agblocks > 0)
                blocks = std::min<std::uint64_t>(blocks, g.agblocks);
            return {blocks * block, 0};
        }
        case BTRFS_SUPER_MAGIC:
            return {BTRFS_LONGEST, BTRFS_LONGEST_COMPRESSED};
        default:
            return {};
    }
}

// The runs that a stretch of `length` bytes needs at the fewest.
std::uint64_t runs_for(std::uint64_t length, std::uint64_t longest) {
    if (length == 0) return 0;
    return longest == 0 ? 1 : (length + longest - 1) / longest;
}

// The map of the file open as `fd`, of `size` bytes, against its best: the
// stretches of data between holes, each cut into the longest runs.
Status measure_layout(int fd, off_t size, file_layout &out) {
    const Limits limits = limits_of(fd);
    ExtentTally tally;
    unsigned long long best = 0;
    std::uint64_t stretch_start = 0, stretch_end = 0;
    bool compressed = false, with_metadata = false;
    auto end_stretch = [&] {
        best +=
            runs_for(stretch_end - stretch_start,
                     compressed && limits.compressed != 0 ? limits.compressed
                                                          : limits.plain);
        compressed = false;
    };
    const auto end = static_cast<std::uint64_t>(size);
    bool known = false;
    const Status rc =
        for_each_extent(fd, size, false, known, [&](const fiemap_extent &e) {
            if (e.fe_logical >= end) return;
            tally_extent(tally, e, size);
            if ((e.fe_flags & STORED_WITH_METADATA) != 0) with_metadata = true;
            if (e.fe_logical != stretch_end) {
                end_stretch();
                stretch_start = e.fe_logical;
            }
            if ((e.fe_flags & FIEMAP_EXTENT_ENCODED) != 0) compressed = true;
            stretch_end =
                std::min<std::uint64_t>(end, e.fe_logical + e.fe_length);
        });
    if (!rc.ok()) return rc;
    end_stretch();
    out.known = known;
    out.shared = tally.shared;
    out.extents = tally.extents;
    // Data kept with the metadata has no layout of its own to better; and a
    // file that lies in fewer runs than the limits promise is as good as it
    // gets.
    out.best = with_metadata
                   ? tally.extents
                   : std::min<unsigned long long>(best, tally.extents);
    return {};
}

Status layout_of_path(const char *path, file_layout &out) {
    DirectoryRef dir;
    std::string name;
    Status rc = directory_locate(path, dir, name);
    if (!rc.ok()) return rc;
    int dirfd = -1;
    rc = directory_fd(dir.get(), dirfd);
    if (!rc.ok()) return rc;
    SourceGuard src;
    rc = source_open(dirfd, name.c_str(), false, src);
    if (!rc.ok()) return rc;
    if (!directory_mark(dir.get()).holds(name, id_of(src.snap)))
        rc = found(Cause::not_listed);
    if (rc.ok()) {
        out.bytes = static_cast<unsigned long long>(src.snap.st_size);
        rc = measure_layout(src.fd.get(), src.snap.st_size, out);
    }
    guard_close(src);
    return rc;
}

}  // namespace

APIRET query_layout(const char *path, file_layout *layout) {
    *layout = file_layout{};
    Status s;
    try {
        s = layout_of_path(path, *layout);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    if (!s.ok()) *layout = file_layout{};
    return finish(s, "layout", path);
}
