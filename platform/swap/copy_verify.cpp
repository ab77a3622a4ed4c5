#include "swap/copy_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "errors.h"
#include "test_hooks.h"

void (*read_back_hook)(unsigned char *data, std::size_t len) = nullptr;
void (*donor_flushed_hook)(int fd) = nullptr;

namespace {

off_t align_down(off_t v) { return v & ~static_cast<off_t>(DIRECT_ALIGN - 1); }
off_t align_up(off_t v) {
    return align_down(v + static_cast<off_t>(DIRECT_ALIGN) - 1);
}

// Reads [pos, pos + n) of `fd` into `buf`. Direct reads must start, end and
// land on aligned boundaries, so the window read is widened to them and the
// piece is found inside; the end of the file cuts the last window short.
// Returns where the piece starts in `buf`, or nullptr with `s` set.
unsigned char *read_window(int fd, unsigned char *buf, off_t pos, std::size_t n,
                           Status &s) {
    const off_t from = align_down(pos);
    const off_t to = align_up(pos + static_cast<off_t>(n));
    const off_t need = pos + static_cast<off_t>(n) - from;
    off_t done = 0;
    while (done < need) {
        const ssize_t got =
            pread(fd, buf + done, static_cast<std::size_t>(to - from - done),
                  from + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            s = system_failure("pread", errno);
            return nullptr;
        }
        if (got == 0) {
            s = found(Cause::differs);  // shorter than what was written
            return nullptr;
        }
        done += got;
    }
    s = {};
    return buf + (pos - from);
}

// What cachestat (Linux 6.5) fills, and the range it is asked about.
struct CacheStatRange {
    std::uint64_t off;
    std::uint64_t len;  ///< 0: to the end of the file
};
struct CacheStat {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};

#if defined(__NR_cachestat)
constexpr long CACHESTAT = __NR_cachestat;
#elif !defined(__alpha__) && !defined(__mips__)
// Calls added since Linux 5.1 have one number on every architecture but
// these two.
constexpr long CACHESTAT = 451;
#else
constexpr long CACHESTAT = -1;
#endif

// Whether no page of `fd` is in the cache. Then every page that a read
// through the cache finds has been read from the device by then: nobody
// but this process can open the copy or the donor, and a writer of an
// original read back after a move of its extents makes pages of its own,
// which differ from what was moved (and so fail the comparison) or
// replace it. Pages that are mapped, locked or being written back stay
// when the rest goes, and are seen here; so is a kernel without the call.
bool nothing_cached(int fd) {
    if (CACHESTAT < 0) return false;
    CacheStatRange all{0, 0};
    CacheStat st{};
    return syscall(CACHESTAT, fd, &all, &st, 0) == 0 && st.nr_cache == 0;
}

}  // namespace

Status flush_out_of_cache(int dst, bool &uncached) {
    uncached = false;
    if (fdatasync(dst) != 0) return system_failure("fdatasync", errno);
    posix_fadvise(dst, 0, 0, POSIX_FADV_DONTNEED);
    uncached = nothing_cached(dst);
    if (uncached && donor_flushed_hook != nullptr) donor_flushed_hook(dst);
    return {};
}

Status verify_copy(int dst, int status, const CopyPlan &plan, SourceGuard *src,
                   bool flushed) {
    unsigned char *buf = copy_buffer();
    if (buf == nullptr) return found(Cause::no_memory);
    if (!flushed && fdatasync(dst) != 0)
        return system_failure("fdatasync", errno);
    // Clean now, so these go; what is read next comes from the device.
    posix_fadvise(dst, 0, 0, POSIX_FADV_DONTNEED);

    // A file of more than one piece, read through the emptied cache, comes
    // from the device with the kernel's read-ahead keeping it busy, which
    // reads straight from it, one at a time, do not. One piece is one read
    // either way, and straight from the device it costs the cache nothing.
    // Where pages stayed, they are read past: what is done with the file
    // after the read-back is not affected by O_DIRECT.
    const bool ahead = plan.size > static_cast<off_t>(COPY_CHUNK);
    bool direct = !(ahead && nothing_cached(dst)) &&
                  fcntl(dst, F_SETFL, status | O_DIRECT) == 0;
    Digest back;
    Status rc = for_each_piece(plan, [&](off_t pos, std::size_t n) {
        Status r;
        unsigned char *piece = read_window(dst, buf, pos, n, r);
        if (piece == nullptr && direct && r.cause == Cause::system &&
            r.err == EINVAL) {
            // The device wants a coarser alignment than ours: read through
            // the cache, which was emptied above.
            if (fcntl(dst, F_SETFL, status) == 0) direct = false;
            piece = read_window(dst, buf, pos, n, r);
        }
        if (piece == nullptr) return r;
        if (read_back_hook != nullptr) read_back_hook(piece, n);
        chain_piece(back, static_cast<std::uint64_t>(pos), n,
                    hash_bytes(piece, n));
        if (plan.ends_data(pos + static_cast<off_t>(n))) return Status{};
        // What was read is no one's working set; the pages read ahead stay.
        if (!direct)
            posix_fadvise(dst, pos, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
        // A writer that comes now waits only until the next piece.
        return src == nullptr ? Status{} : guard_check(*src);
    });
    // Reads through the cache brought the pages back.
    if (!direct) posix_fadvise(dst, 0, 0, POSIX_FADV_DONTNEED);
    if (!rc.ok()) return rc;
    return back == plan.digest ? Status{} : found(Cause::differs);
}
