#include "swap/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "mount_points.h"

namespace {

// Enough for a small file whole, and for the first piece of a large one.
constexpr off_t READ_AHEAD_BYTES = 1 << 20;

struct Started {
    DirectoryRef dir;
    std::string name;
    UniqueFd fd;
};

Started started;

// What was read for nothing goes from the cache again, as every copy's
// pages do.
void drop_started() {
    if (started.fd.valid())
        posix_fadvise(started.fd.get(), 0, READ_AHEAD_BYTES,
                      POSIX_FADV_DONTNEED);
    started.fd.reset();
    started.dir.reset();
    started.name.clear();
}

}  // namespace

void read_ahead_start(Directory *dir, const std::string &current) {
    drop_started();
    const std::string &name = directory_mark(dir).upcoming;
    if (name.empty() || name == current) return;
    int dirfd = -1;
    if (!directory_fd(dir, dirfd).ok()) return;
    // As a copy opens its source: never through a symlink or into a mount
    // put there since, never hanging on a FIFO, never taking a terminal.
    // The listing said it was a plain file; the copy that takes the
    // descriptor looks again.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = open_here(dirfd, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open_here(dirfd, name.c_str(), flags);
    if (fd < 0) return;
    posix_fadvise(fd, 0, READ_AHEAD_BYTES, POSIX_FADV_WILLNEED);
    started.dir = DirectoryRef(dir);
    started.name = name;
    started.fd.reset(fd);
}

UniqueFd read_ahead_take(Directory *dir, const std::string &name) {
    UniqueFd taken;
    if (started.dir.get() == dir && started.name == name)
        taken = std::move(started.fd);
    drop_started();
    return taken;
}
