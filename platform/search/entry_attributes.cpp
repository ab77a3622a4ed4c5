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
#include <utility>

#include "mount_points.h"
#include "unique_fd.h"

namespace {

bool dot_names_hidden = true;

constexpr unsigned STAT_FIELDS = STATX_TYPE | STATX_MODE | STATX_NLINK |
                                 STATX_INO | STATX_SIZE | STATX_BLOCKS;
constexpr unsigned long long UNCHANGEABLE =
    STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

bool is_file_or_directory(unsigned mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// For file systems whose statx does not report the inode flags. Only a
// plain file or directory is opened, never into a mount put on the name
// since it was looked at, and the ioctl is made only when the opened inode
// is still the one looked at: opening a device or a FIFO could have
// effects of its own.
bool flags_forbid_writing(int dirfd, const char *name,
                          const struct statx &looked_at) {
    const UniqueFd fd(open_here(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat opened {};
    int flags = 0;
    const bool same = fstat(fd.get(), &opened) == 0 &&
                      is_file_or_directory(opened.st_mode) &&
                      id_of(opened) == id_of(looked_at);
    const bool got = same && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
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
    const UniqueFd fd(open(proc_name(path).text,
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    struct fsxattr x {};
    const bool got = ioctl(fd.get(), FS_IOC_FSGETXATTR, &x) == 0;
    return got ? x.fsx_xflags : 0;
}

// Whatever cannot be asked counts as no mark: the copy asks again, of the
// file it opened.
bool marked_nodefrag(int dirfd, const char *name, const struct statx &st) {
    static bool by_path = FILE_GETATTR >= 0;
    const UniqueFd path(path_of_entry(dirfd, name));
    if (!path.valid()) return false;
    unsigned xflags = 0;
    FileAttr fa{};
    if (by_path && syscall(FILE_GETATTR, AT_FDCWD, proc_name(path.get()).text,
                           &fa, sizeof fa, 0) == 0) {
        xflags = static_cast<unsigned>(fa.fa_xflags);
    } else {
        if (by_path && errno == ENOSYS) by_path = false;
        if (!by_path) xflags = xflags_opened(path.get(), st);
    }
    return (xflags & FS_XFLAG_NODEFRAG) != 0;
}

// The owner's write bit, the running user's own right to write (which
// also sees a read-only mount), and the immutable and append-only flags.
// The right is asked of `entry`, the entry opened as O_PATH, where the
// user may not write whatever the mode and the flags let be written.
bool is_read_only(int dirfd, const char *name, const struct statx &st,
                  int entry) {
    if ((st.stx_mode & S_IWUSR) == 0) return true;
    if ((st.stx_attributes_mask & UNCHANGEABLE) == UNCHANGEABLE) {
        if ((st.stx_attributes & UNCHANGEABLE) != 0) return true;
    } else if (is_file_or_directory(st.stx_mode) &&
               flags_forbid_writing(dirfd, name, st)) {
        return true;
    }
    if (entry < 0) return false;
    return faccessat(entry, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0;
}

// Anything that is not a plain file or directory, and a file that has
// other names too.
bool is_system(const struct statx &st) {
    if (S_ISREG(st.stx_mode)) return st.stx_nlink > 1;
    return !S_ISDIR(st.stx_mode);
}

// Where the user may write whatever the mode and the flags let be written
// (`writes_all`), one statx by name tells all, and it waits on no server
// of a mount on the name. Elsewhere the right to write must be asked of
// the entry, and on a network or FUSE file system its attributes too, from
// its server: both go through a descriptor that reaches no other mount, so
// that no user can put one there in between. `*entry` is that descriptor,
// or none. `*mount` when the name is the root of another mount, of which
// `st` then holds what the kernel knew without asking it, if anything.
Status look_at(int dirfd, const char *name, bool writes_all, dev_t device,
               struct statx &st, UniqueFd *entry, bool *mount) {
    entry->reset();
    *mount = false;
    if (writes_all) {
        if (look_here(dirfd, name, STAT_FIELDS, st) == 0) {
            *mount = is_mount_root(st, device);
            return {};
        }
        // A FUSE mount refuses root even a look at its root (EACCES).
        const int err = errno;
        if (err == ENOENT || !leads_to_mount(dirfd, name))
            return system_failure("statx", err);
        *mount = true;
        st = {};
        return {};
    }
    UniqueFd fd(open_here(dirfd, name, O_PATH));
    if (!fd.valid() && errno == EXDEV) {
        *mount = true;
        if (look_here(dirfd, name, STAT_FIELDS, st) != 0) st = {};
        return {};
    }
    if (!fd.valid()) return system_failure("openat2", errno);
    if (statx(fd.get(), "", AT_EMPTY_PATH, STAT_FIELDS, &st) != 0)
        return system_failure("statx", errno);
    // Only where the kernel could not be told to stop at a mount.
    *mount = is_mount_root(st, device);
    *entry = std::move(fd);
    return {};
}

}  // namespace

void set_dot_names_hidden(bool hidden) { dot_names_hidden = hidden; }

bool is_hidden_name(const char *name) {
    return dot_names_hidden && name[0] == '.' && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

Status read_entry(int dirfd, dev_t directory_device, bool writes_all,
                  NodefragMarks nodefrag, const char *name, FILEFINDBUF3 *entry,
                  FileId *id) {
    struct statx st {};
    UniqueFd opened;
    bool mount = false;
    const Status looked =
        look_at(dirfd, name, writes_all, directory_device, st, &opened, &mount);
    if (!looked.ok()) return looked;
    ULONG attributes = 0;
    if (S_ISDIR(st.stx_mode)) attributes |= FILE_DIRECTORY;
    if (is_hidden_name(name)) attributes |= FILE_HIDDEN;
    // Another mount is passed over by every search, whatever it holds; its
    // rights are its own file system's to tell, and not asked.
    if (mount) {
        attributes |= FILE_SYSTEM;
    } else {
        if (is_read_only(dirfd, name, st, opened.get()))
            attributes |= FILE_READONLY;
        if (is_system(st)) attributes |= FILE_SYSTEM;
        if (S_ISREG(st.stx_mode) && (nodefrag == NodefragMarks::all ||
                                     (nodefrag == NodefragMarks::per_file &&
                                      marked_nodefrag(dirfd, name, st))))
            attributes |= FILE_NODEFRAG;
    }
    opened.reset();

    const std::size_t length = std::strlen(name);
    std::memset(entry, 0, sizeof *entry);
    entry->cbFile = st.stx_size;
    entry->cbFileAlloc = st.stx_blocks * 512;
    entry->attrFile = attributes;
    entry->cchName = static_cast<UCHAR>(length < 255 ? length : 255);
    std::memcpy(entry->achName, name, length + 1);
    *id = id_of(st);
    return {};
}
