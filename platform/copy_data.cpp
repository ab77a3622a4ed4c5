#include "copy_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errors.h"

namespace {

// The data ranges of the source. A file that has as many blocks as its size
// needs is one range. In a sparse file the holes are found with SEEK_DATA
// and SEEK_HOLE once its dirty pages are on disk: while pages of a
// preallocated range are being written back, the two can disagree. Any
// answer that does not add up makes the file one range again: writing a
// hole as zeros wastes space, dropping data would lose it.
APIRET find_segments(int fd, const struct stat &st, std::vector<Segment> &out) {
    const off_t size = st.st_size;
    out.clear();
    if (size == 0) return NO_ERROR;
    const bool fewer_blocks = st.st_blocks * 512 < size;
    if (!fewer_blocks || fdatasync(fd) != 0 ||
        lseek(fd, 0, SEEK_HOLE) >= size) {
        out.push_back({0, size});
        return NO_ERROR;
    }
    for (off_t pos = 0; pos < size;) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        const off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
        if (data >= size) break;
        if (data < pos || hole <= data) {
            out.assign(1, Segment{0, size});
            return NO_ERROR;
        }
        out.push_back({data, hole < size ? hole : size});
        pos = hole;
    }
    return NO_ERROR;
}

// Asks for the whole of every data range at once, so that the file system
// can lay each out as one run and a full disk shows before a byte is
// written. A file system without fallocate simply allocates as it writes.
APIRET preallocate(int dst, const std::vector<Segment> &segments) {
    for (const Segment &s : segments) {
        if (fallocate(dst, 0, s.start, s.end - s.start) == 0) continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return NO_ERROR;
        return api_error_from_errno(errno);
    }
    return NO_ERROR;
}

APIRET read_exactly(int fd, unsigned char *buf, std::size_t n, off_t pos) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            pread(fd, buf + done, n - done, pos + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return api_error_from_errno(errno);
        // Shorter than it was when the lease was taken: it changed.
        if (got == 0) return ERROR_CRC;
        done += static_cast<std::size_t>(got);
    }
    return NO_ERROR;
}

APIRET write_exactly(int fd, const unsigned char *buf, std::size_t n,
                     off_t pos) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put =
            pwrite(fd, buf + done, n - done, pos + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return api_error_from_errno(errno);
        if (put == 0) return ERROR_WRITE_FAULT;
        done += static_cast<std::size_t>(put);
    }
    return NO_ERROR;
}

}  // namespace

unsigned char *copy_buffer() {
    static unsigned char *buffer = static_cast<unsigned char *>(
        std::aligned_alloc(DIRECT_ALIGN, COPY_CHUNK + 2 * DIRECT_ALIGN));
    return buffer;
}

APIRET copy_data(SourceGuard &src, int dst, bool hash, CopyPlan &plan) {
    unsigned char *buf = copy_buffer();
    if (buf == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    plan.size = src.snap.st_size;
    plan.digest = Digest{};
    APIRET rc = find_segments(src.fd, src.snap, plan.segments);
    if (rc == NO_ERROR) rc = preallocate(dst, plan.segments);
    if (rc != NO_ERROR) return rc;

    rc = for_each_piece(plan, [&](off_t pos, std::size_t n) {
        APIRET r = read_exactly(src.fd, buf, n, pos);
        if (r == NO_ERROR) r = write_exactly(dst, buf, n, pos);
        if (r != NO_ERROR) return r;
        if (hash)
            chain_piece(plan.digest, static_cast<std::uint64_t>(pos), n,
                        hash_bytes(buf, n));
        // What the copy read is not the user's working set.
        posix_fadvise(src.fd, pos, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
        // After the last piece the copy checks anyway, once it is whole.
        return plan.ends_data(pos + static_cast<off_t>(n)) ? NO_ERROR
                                                           : guard_check(src);
    });
    if (rc != NO_ERROR) return rc;
    // A trailing hole has no data range to set the size.
    const off_t written = plan.segments.empty() ? 0 : plan.segments.back().end;
    if (written < plan.size && ftruncate(dst, plan.size) != 0)
        return api_error_from_errno(errno);
    return NO_ERROR;
}
