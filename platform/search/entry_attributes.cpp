#include "search/entry_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned STAT_FIELDS = STATX_TYPE | STATX_MODE | STATX_NLINK |
                                 STATX_INO | STATX_SIZE | STATX_BLOCKS;
constexpr unsigned long long UNCHANGEABLE =
    STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

bool is_file_or_directory(unsigned mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// For file systems whose statx does not report the inode flags. Only a
// plain file or directory is opened, and the ioctl is made only when the
// opened inode is still the one looked at: opening a device or a FIFO
// could have effects of its own.
bool flags_forbid_writing(int dirfd, const char *name,
                          const struct statx &looked_at) {
    const int fd = openat(
        dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    int flags = 0;
    const bool same = fstat(fd, &opened) == 0 &&
                      is_file_or_directory(opened.st_mode) &&
                      opened.st_ino == looked_at.stx_ino &&
                      major(opened.st_dev) == looked_at.stx_dev_major &&
                      minor(opened.st_dev) == looked_at.stx_dev_minor;
    const bool got = same && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// What file_getattr (Linux 6.17) fills: the fields of FS_IOC_FSGETXATTR,
// without the file being opened.
struct FileAttr {
    std::uint64_t fa_xflags;
    std::uint32_t fa_extsize;
    std::uint32_t fa_nextents;
    std::uint32_t fa_projid;
    std::uint32_t fa_cowextsize;
};

#if defined(__NR_file_getattr)
constexpr long FILE_GETATTR = __NR_file_getattr;
#elif !defined(__alpha__) && !defined(__mips__)
// Calls added since Linux 5.1 have one number on every architecture but
// these two.
constexpr long FILE_GETATTR = 468;
#else
constexpr long FILE_GETATTR = -1;
#endif

// The entry as a path descriptor, reached without following a symlink and
// without crossing into a mount: since the look, its owner may have put a
// FUSE mount of their own there, whose server need never answer. Nothing
// of the file's own is run by a path descriptor. -1 when it cannot be had
// so (openat2 came with Linux 5.6).
int path_of_entry(int dirfd, const char *name) {
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
                  RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(
        syscall(SYS_openat2, dirfd, name, &how, sizeof how));
}

// The name under which a path descriptor leads to its very file: calls
// that take a descriptor refuse a path descriptor.
struct ProcName {
    char text[32];
};
ProcName proc_name(int fd) {
    ProcName n{};
    std::snprintf(n.text, sizeof n.text, "/proc/self/fd/%d", fd);
    return n;
}

// The extended flags of the plain file that `path` (a path descriptor)
// holds, where no file_getattr asks them: the file is opened again through
// the descriptor, only while it is still the one looked at, for
// FS_IOC_FSGETXATTR. 0 when they cannot be had.
unsigned xflags_opened(int path, const struct statx &looked_at) {
    struct stat st {};
    if (fstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_ino != looked_at.stx_ino ||
        major(st.st_dev) != looked_at.stx_dev_major ||
        minor(st.st_dev) != looked_at.stx_dev_minor)
        return 0;
    const int fd = open(proc_name(path).text,
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct fsxattr x {};
    const bool got = ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0;
    close(fd);
    return got ? x.fsx_xflags : 0;
}

// Whatever cannot be asked counts as no mark: the copy asks again, of the
// file it opened.
bool marked_nodefrag(int dirfd, const char *name, const struct statx &st) {
    static bool by_path = FILE_GETATTR >= 0;
    const int path = path_of_entry(dirfd, name);
    if (path < 0) return false;
    unsigned xflags = 0;
    FileAttr fa{};
    if (by_path && syscall(FILE_GETATTR, AT_FDCWD, proc_name(path).text, &fa,
                           sizeof fa, 0) == 0) {
        xflags = static_cast<unsigned>(fa.fa_xflags);
    } else {
        if (by_path && errno == ENOSYS) by_path = false;
        if (!by_path) xflags = xflags_opened(path, st);
    }
    close(path);
    return (xflags & FS_XFLAG_NODEFRAG) != 0;
}

// The owner's write bit, the running user's own right to write (which
// also sees a read-only mount), and the immutable and append-only flags.
// Where the user may write whatever the mode and the flags let be written
// (`writes_all`), the right need not be asked.
bool is_read_only(int dirfd, const char *name, const struct statx &st,
                  bool writes_all) {
    if ((st.stx_mode & S_IWUSR) == 0) return true;
    if ((st.stx_attributes_mask & UNCHANGEABLE) == UNCHANGEABLE) {
        if ((st.stx_attributes & UNCHANGEABLE) != 0) return true;
    } else if (is_file_or_directory(st.stx_mode) &&
               flags_forbid_writing(dirfd, name, st)) {
        return true;
    }
    if (writes_all) return false;
    return faccessat(dirfd, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

bool is_hidden(const char *name) {
    return name[0] == '.' && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// Anything that is not a plain file or directory, a file that has other
// names too, and a directory where another mount begins.
bool is_system(const struct statx &st, dev_t directory_device) {
    if (S_ISREG(st.stx_mode)) return st.stx_nlink > 1;
    if (!S_ISDIR(st.stx_mode)) return true;
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != directory_device)
        return true;
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

int read_entry(int dirfd, dev_t directory_device, bool writes_all,
               NodefragMarks nodefrag, const char *name, FILEFINDBUF3 *entry,
               FileId *id) {
    struct statx st {};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STAT_FIELDS,
              &st) != 0)
        return errno;
    ULONG attributes = 0;
    if (S_ISDIR(st.stx_mode)) attributes |= FILE_DIRECTORY;
    if (is_read_only(dirfd, name, st, writes_all)) attributes |= FILE_READONLY;
    if (is_hidden(name)) attributes |= FILE_HIDDEN;
    if (is_system(st, directory_device)) attributes |= FILE_SYSTEM;
    if (S_ISREG(st.stx_mode) && (nodefrag == NodefragMarks::all ||
                                 (nodefrag == NodefragMarks::per_file &&
                                  marked_nodefrag(dirfd, name, st))))
        attributes |= FILE_NODEFRAG;

    const std::size_t length = std::strlen(name);
    std::memset(entry, 0, sizeof *entry);
    entry->cbFile = st.stx_size;
    entry->cbFileAlloc = st.stx_blocks * 512;
    entry->attrFile = attributes;
    entry->cchName = static_cast<UCHAR>(length < 255 ? length : 255);
    std::memcpy(entry->achName, name, length + 1);
    *id = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
    return 0;
}
