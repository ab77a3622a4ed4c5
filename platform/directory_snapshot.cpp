/*
 * Reads a whole directory at once, keeps the names that match a pattern and orders them by byte
 * value behind "." and "..". The names lie end to end in names_, each with its NUL, and offsets_
 * tells where each begins. Sorting moves only the offsets.
 */
#include "directory_snapshot.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "name_pattern.h"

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

}  // namespace

// Returns 0 or an errno value; after a failure the names gathered so far remain, unsorted. Reading
// starts at the descriptor's current position.
int DirectorySnapshot::read(int fd, const char *pattern) {
    names_.clear();
    offsets_.clear();
    alignas(dirent64) char buffer[32 * 1024];
    try {
        for (;;) {
            const ssize_t got = getdents64(fd, buffer, sizeof buffer);
            if (got < 0) return errno;
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto *entry =
                    reinterpret_cast<const dirent64 *>(buffer + at);
                // Step on before the checks below, or a skipped entry would be looked at forever.
                at += entry->d_reclen;
                const std::size_t length = std::strlen(entry->d_name) + 1;
                // A longer name would not fit a search record.
                if (length > NAME_MAX + 1) continue;
                if (!name_matches(pattern, entry->d_name)) continue;
                if (names_.size() + length >
                    std::numeric_limits<std::uint32_t>::max())
                    return ENOMEM;
                // An offset stays right when names_ grows and moves: ".", ".." and "a" get 0, 2
                // and 5.
                offsets_.push_back(static_cast<std::uint32_t>(names_.size()));
                names_.insert(names_.end(), entry->d_name,
                              entry->d_name + length);
            }
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    // Taken only now that names_ has stopped growing, so the pointer holds throughout the sort.
    const char *base = names_.data();
    std::sort(offsets_.begin(), offsets_.end(),
              [base](std::uint32_t a, std::uint32_t b) {
                  return comes_before(base + a, base + b);
              });
    return 0;
}
