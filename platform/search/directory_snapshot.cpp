#include "search/directory_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "search/name_pattern.h"

namespace {

// "." and ".." come before everything, even names that sort lower.
int rank(const char *name) {
    if (std::strcmp(name, ".") == 0) return 0;
    if (std::strcmp(name, "..") == 0) return 1;
    return 2;
}

bool comes_before(const char *a, const char *b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return std::strcmp(a, b) < 0;  // compares bytes as unsigned char
}

// Calls take(name, length with NUL, type) for each name of the directory
// open as `fd` that matches `pattern`, from its start.
template <typename Take>
Status for_each_name(int fd, const char *pattern, Take take) {
    if (lseek(fd, 0, SEEK_SET) < 0) return system_failure("lseek", errno);
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof buffer);
        // The kernel's own shortage of memory is told as the layer's.
        if (got < 0 && errno == ENOMEM) return found(Cause::no_memory);
        // Removed since it was opened: the kernel reads no removed
        // directory.
        if (got < 0 && errno == ENOENT) return found(Cause::vanished);
        if (got < 0) return system_failure("getdents64", errno);
        if (got == 0) return {};
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const std::size_t length = std::strlen(entry->d_name) + 1;
            // A longer name would not fit a search record.
            if (length > NAME_MAX + 1) continue;
            if (name_matches(pattern, entry->d_name))
                take(entry->d_name, length, entry->d_type);
        }
    }
}

}  // namespace

// The directory is read twice: once to learn how much room the names
// take, then into buffers of that size. Growing the buffers as the names
// come would, for a large directory, need about twice the memory at its
// peak.
Status DirectorySnapshot::read(int fd, const char *pattern) {
    names_.clear();
    offsets_.clear();
    std::size_t count = 0;
    std::size_t bytes = 0;
    Status s = for_each_name(fd, pattern,
                             [&](const char *, std::size_t n, unsigned char) {
                                 ++count;
                                 bytes += n + 1;
                             });
    if (!s.ok()) return s;
    try {
        names_.reserve(bytes);
        offsets_.reserve(count);
        // Names added since the count still go in; the buffers grow.
        s = for_each_name(
            fd, pattern,
            [&](const char *name, std::size_t n, unsigned char type) {
                if (names_.size() + n + 1 >
                    std::numeric_limits<std::uint32_t>::max())
                    throw std::bad_alloc();
                names_.push_back(static_cast<char>(type));
                offsets_.push_back(static_cast<std::uint32_t>(names_.size()));
                names_.insert(names_.end(), name, name + n);
            });
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
    if (!s.ok()) return s;
    const char *base = names_.data();
    std::sort(offsets_.begin(), offsets_.end(),
              [base](std::uint32_t a, std::uint32_t b) {
                  return comes_before(base + a, base + b);
              });
    return {};
}
