// The kernel's table of locks is the one place that shows every kind of
// lock on a file without taking one: a probe with flock(LOCK_NB) would
// itself hold the file for a moment and turn away another program's
// attempt. The table is read through one descriptor kept open.
#include "swap/file_locks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

int table = -1;

// The next word of [at, end), or an empty one at the end.
struct word {
    const char *start;
    std::size_t length;
    bool is(const char *text) const {
        return std::strlen(text) == length &&
               std::memcmp(start, text, length) == 0;
    }
};

word next_word(const char *&at, const char *end) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    const char *start = at;
    while (at < end && *at != ' ' && *at != '\t') ++at;
    return {start, static_cast<std::size_t>(at - start)};
}

// "fe:00:678": major and minor in hex, the inode in decimal.
bool parse_file(word w, unsigned long &major_seen, unsigned long &minor_seen,
                unsigned long long &inode_seen) {
    char text[64];
    if (w.length == 0 || w.length >= sizeof text) return false;
    std::memcpy(text, w.start, w.length);
    text[w.length] = '\0';
    char *end = nullptr;
    major_seen = std::strtoul(text, &end, 16);
    if (*end != ':') return false;
    minor_seen = std::strtoul(end + 1, &end, 16);
    if (*end != ':') return false;
    inode_seen = std::strtoull(end + 1, &end, 10);
    return *end == '\0';
}

// One line of the table: "12: FLOCK  ADVISORY  WRITE 345 fe:00:678 0 EOF",
// with "->" after the number for a request that waits for another lock;
// for a lease the second word says ACTIVE, BREAKING or BREAKER. What it
// says of the file.
LockState look(const char *at, const char *end, unsigned long major_wanted,
               unsigned long minor_wanted, unsigned long long inode_wanted) {
    next_word(at, end);  // "12:"
    word kind = next_word(at, end);
    if (kind.is("->")) kind = next_word(at, end);
    if (kind.length == 0) return LockState::none;
    const word state = next_word(at, end);
    for (word w = next_word(at, end); w.length > 0; w = next_word(at, end)) {
        unsigned long major_seen = 0, minor_seen = 0;
        unsigned long long inode_seen = 0;
        if (!parse_file(w, major_seen, minor_seen, inode_seen)) continue;
        if (major_seen != major_wanted || minor_seen != minor_wanted ||
            inode_seen != inode_wanted)
            return LockState::none;
        if (!kind.is("LEASE")) return LockState::locked;
        return state.is("ACTIVE") ? LockState::none : LockState::breaking;
    }
    return LockState::none;
}

}  // namespace

LockState file_locks(dev_t device, ino_t inode) {
    if (table < 0) {
        table = open("/proc/locks", O_RDONLY | O_CLOEXEC);
        if (table < 0) return LockState::unknown;
    }
    const unsigned long major_wanted = major(device);
    const unsigned long minor_wanted = minor(device);
    const auto inode_wanted = static_cast<unsigned long long>(inode);
    // Read whole, from its start, at every look: the table is made anew
    // for each read. A read that does not fill the buffer has reached its
    // end, which saves the read that would say so.
    char buf[16384];
    std::size_t held = 0;
    off_t at = 0;
    LockState seen = LockState::none;
    for (bool more = true; more;) {
        const ssize_t got = pread(table, buf + held, sizeof buf - held, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return LockState::unknown;
        more = got > 0 && static_cast<std::size_t>(got) == sizeof buf - held;
        at += got;
        held += static_cast<std::size_t>(got);
        const char *line = buf;
        const char *stop = buf + held;
        for (const char *nl; (nl = static_cast<const char *>(
                                  std::memchr(line, '\n', stop - line)));
             line = nl + 1) {
            const LockState s =
                look(line, nl, major_wanted, minor_wanted, inode_wanted);
            if (s == LockState::locked) return s;
            if (s == LockState::breaking) seen = s;
        }
        held = static_cast<std::size_t>(stop - line);
        std::memmove(buf, line, held);
        // A line longer than the buffer is no line of this table.
        if (held == sizeof buf) return LockState::unknown;
    }
    return seen;
}
