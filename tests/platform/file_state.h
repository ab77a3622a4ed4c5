// What the platform tests compare about a file before and after the layer
// has rewritten or refused to touch it, and helpers that hold a file in use
// from another process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform.h"

struct FileState {
    bool exists = false;
    std::uint64_t content = 0;  ///< a digest of every byte, holes as zeros
    off_t size = 0;
    blkcnt_t blocks = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  ///< type and all permission bits
    long flags = 0;   ///< the inode flags users set (nodump, sync, ...)
    std::int64_t atime_ns = 0;
    std::int64_t mtime_ns = 0;
    std::map<std::string, std::string> xattrs;
};

/// Everything above about `path`, not following a symlink.
FileState capture(const std::string &path);

/// Prints the fields in which `a` and `b` differ, apart from the inode and
/// the allocated blocks ("" when they agree on all the rest).
std::string differences(const FileState &a, const FileState &b);

/// Where a file has space, apart from where on the device it lies.
struct SpaceMap {
    /// False where the file system has no FIEMAP (tmpfs): then `ranges` are
    /// the data ranges that SEEK_DATA shows, and nothing else is known.
    bool from_fiemap = false;
    /// "data 0+8192 unwritten 8192+65536 ...": offset+length of each run
    /// of extents of one kind, adjacent runs of one kind merged.
    std::string ranges;
};

/// The space map of `path`, after its dirty pages are written back.
SpaceMap space_map(const std::string &path);

/// Drops the cached pages of `path` (clean ones; tmpfs keeps its own).
void drop_cached_pages(const std::string &path);

/// Rewrites `path` as the tool does: copy to a temporary name in the same
/// directory, delete the original, rename the copy. On a failed delete the
/// copy is deleted again. Returns the first nonzero code, or 0.
APIRET rewrite_like_the_tool(const std::string &dir, const std::string &path);

/// The temporary name the tool uses.
inline const char TEMP_NAME_FOR_TESTS[] = "~~~~~~~~.$$$";

/// Sets atime and mtime to distinct values with nanoseconds.
void set_odd_times(const std::string &path);

/// Writes `size` bytes of a pattern that differs at every offset.
void write_pattern(const std::string &path, off_t size, unsigned seed = 1);

/// A child process that keeps `path` in use as `how` says until this is
/// destroyed: 'r' open for reading, 'w' open for writing, 'm' mapped
/// shared and writable with its descriptor closed; open for reading with
/// a lock: 'f' a shared flock, 'F' an exclusive flock, 'p' a POSIX read
/// lock, 'o' an OFD read lock.
class HeldOpen {
  public:
    HeldOpen(const std::string &path, char how);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool ready_ = false;
};

/// Starts a child that opens `path` for appending, writes `text` and ends.
/// Its open waits while the layer holds a lease on the file.
pid_t start_appender(const std::string &path, const std::string &text);

/// Waits for a child; true when it exited with status 0.
bool child_succeeded(pid_t pid);
