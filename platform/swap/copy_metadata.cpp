#include "swap/copy_metadata.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"

namespace {

// How the file is to be kept: the user chose these, and they mean the same
// on the copy.
constexpr unsigned CARRIED_FLAGS =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
    FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
    FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The extended flags that the inode flags show as well, and that are
// carried (or refused) as those.
constexpr unsigned XFLAGS_AS_FLAGS =
    FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_SYNC | FS_XFLAG_NOATIME |
    FS_XFLAG_NODUMP | FS_XFLAG_DAX | FS_XFLAG_PROJINHERIT;
// Every other extended flag is carried (the realtime flag, the extent size
// hints, the filestream allocator, and whatever a newer kernel adds, which
// fails the copy rather than be lost where it cannot be set) but for the
// file system's own bookkeeping: whether there are extended attributes,
// and the mark of fallocate, which the copy gets by the way it is written.
constexpr unsigned CARRIED_XFLAGS =
    ~(XFLAGS_AS_FLAGS | FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC);

bool no_xattrs_here(int err) { return err == ENOTSUP || err == ENOSYS; }

// What a file made in `dir` gets of the project ID.
unsigned inherited_projid(const DirectoryFlags &dir) {
    return (dir.xflags & FS_XFLAG_PROJINHERIT) != 0 ? dir.projid : 0;
}

// Whether the copy may differ from the source in the fields of
// FS_IOC_FSGETXATTR that are carried: the source has some, or the
// directory passes some on to the files made in it (XFS passes each
// carried flag on from a directory flag that is carried too).
bool fsx_to_carry(const SourceFacts &s, const DirectoryFlags &dir) {
    if (!s.fsx_known) return false;
    const struct fsxattr &x = s.fsx;
    if ((x.fsx_xflags & CARRIED_XFLAGS) != 0 || x.fsx_extsize != 0 ||
        x.fsx_cowextsize != 0)
        return true;
    return !dir.known || (dir.xflags & CARRIED_XFLAGS) != 0 ||
           x.fsx_projid != inherited_projid(dir);
}

// The fields of `have` that are carried, as the source has them.
struct fsxattr wanted_fsx(const struct fsxattr &source,
                          const struct fsxattr &have) {
    struct fsxattr want = have;
    want.fsx_xflags = (have.fsx_xflags & ~CARRIED_XFLAGS) |
                      (source.fsx_xflags & CARRIED_XFLAGS);
    want.fsx_extsize = source.fsx_extsize;
    want.fsx_cowextsize = source.fsx_cowextsize;
    want.fsx_projid = source.fsx_projid;
    return want;
}

// The name of the first carried field of FS_IOC_FSGETXATTR in which the
// two differ, for the cause, or nullptr.
const char *fsx_difference(const struct fsxattr &a, const struct fsxattr &b) {
    if (a.fsx_projid != b.fsx_projid) return "project quota ID";
    if (a.fsx_extsize != b.fsx_extsize) return "extent size hint";
    if (a.fsx_cowextsize != b.fsx_cowextsize)
        return "copy-on-write extent size hint";
    const unsigned compared = CARRIED_XFLAGS | FS_XFLAG_PREALLOC;
    if (((a.fsx_xflags ^ b.fsx_xflags) & compared) != 0)
        return "extended flags";
    return nullptr;
}

// The extent size hints, the realtime flag and the rest only take on an
// empty file (XFS refuses a hint on a file with data), so this comes
// before the data.
Status carry_fsx(const SourceFacts &s, int dst, const DirectoryFlags &dir) {
    if (!fsx_to_carry(s, dir)) return {};
    struct fsxattr have {};
    if (ioctl(dst, FS_IOC_FSGETXATTR, &have) != 0)
        return found(Cause::not_kept, "project quota ID and allocation hints");
    const struct fsxattr want = wanted_fsx(s.fsx, have);
    if (fsx_difference(want, have) == nullptr) return {};
    if (ioctl(dst, FS_IOC_FSSETXATTR, &want) != 0)
        return system_failure("FS_IOC_FSSETXATTR", errno);
    return {};
}

// Gives the copy the mark of fallocate where it got none by its data (an
// empty source that once had space given): one byte's block beyond its
// end is given, and taken away again.
Status mark_preallocated(int dst) {
    struct stat st {};
    if (fstat(dst, &st) != 0) return system_failure("fstat", errno);
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const off_t end = (st.st_size + block - 1) / block * block;
    if (fallocate(dst, FALLOC_FL_KEEP_SIZE, end, 1) != 0)
        return system_failure("fallocate", errno);
    if (fallocate(dst, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end,
                  block) != 0)
        return system_failure("fallocate", errno);
    return {};
}

// Fills `out` by the size-then-data protocol of the xattr calls: `query`
// with no buffer tells the size, with one it fills it, and when the value
// grew in between (ERANGE) both are asked again. `call` is the name of
// the system call that `query` makes.
template <typename Query>
Status read_sized(std::vector<char> &out, const char *call, Query query) {
    for (;;) {
        const ssize_t need = query(nullptr, 0);
        if (need < 0) return system_failure(call, errno);
        out.resize(static_cast<std::size_t>(need));
        if (need == 0) return {};
        const ssize_t got = query(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return {};
        }
        if (errno != ERANGE) return system_failure(call, errno);
    }
}

// The names of the extended attributes of `fd`, NUL-separated.
Status list_xattrs(int fd, std::vector<char> &names) {
    const Status s =
        read_sized(names, "flistxattr", [fd](char *buf, std::size_t size) {
            return flistxattr(fd, buf, size);
        });
    if (s.ok()) return {};
    names.clear();
    return no_xattrs_here(s.err) ? Status{} : s;
}

Status read_xattr(int fd, const char *name, std::vector<char> &value) {
    return read_sized(value, "fgetxattr",
                      [fd, name](char *buf, std::size_t size) {
                          return fgetxattr(fd, name, buf, size);
                      });
}

bool listed(const std::vector<char> &names, const char *name) {
    for (std::size_t i = 0; i < names.size();) {
        const char *n = names.data() + i;
        if (std::strcmp(n, name) == 0) return true;
        i += std::strlen(n) + 1;
    }
    return false;
}

// The copy gets exactly the source's attributes: whatever the new file got
// by itself (a default ACL of its directory, a label) and the source lacks
// is taken off again.
Status carry_xattrs(int src, int dst) {
    std::vector<char> want, have, value;
    Status rc = list_xattrs(src, want);
    if (rc.ok()) rc = list_xattrs(dst, have);
    if (!rc.ok()) return rc;
    for (std::size_t i = 0; i < have.size(); i += std::strlen(&have[i]) + 1) {
        const char *name = &have[i];
        if (listed(want, name)) continue;
        if (fremovexattr(dst, name) != 0 && errno != ENODATA)
            return system_failure("fremovexattr", errno);
    }
    for (std::size_t i = 0; i < want.size(); i += std::strlen(&want[i]) + 1) {
        const char *name = &want[i];
        rc = read_xattr(src, name, value);
        if (!rc.ok()) return rc;
        if (fsetxattr(dst, name, value.data(), value.size(), 0) != 0)
            return system_failure("fsetxattr", errno);
    }
    return {};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Status carry_inode_flags(const SourceFacts &s, int dst,
                         const DirectoryFlags &dir) {
    const unsigned wanted = s.flags & CARRIED_FLAGS;
    // A new file inherits such flags only from its directory: where that
    // has none and the source wants none, the copy has none to clear.
    if (wanted == 0 && dir.known && (dir.flags & CARRIED_FLAGS) == 0)
        return carry_fsx(s, dst, dir);

    int d = 0;
    if (ioctl(dst, FS_IOC_GETFLAGS, &d) != 0) {
        if (!no_such_ioctl(errno))
            return system_failure("FS_IOC_GETFLAGS", errno);
        if (wanted != 0) return found(Cause::not_kept, "inode flags");
        return carry_fsx(s, dst, dir);
    }
    // Flags the new file inherited from its directory and the source lacks
    // are cleared; the file system's own flags stay as they are.
    const unsigned dflags = static_cast<unsigned>(d);
    const unsigned next = (dflags & ~CARRIED_FLAGS) | wanted;
    if (next != dflags) {
        int set = static_cast<int>(next);
        if (ioctl(dst, FS_IOC_SETFLAGS, &set) != 0)
            return system_failure("FS_IOC_SETFLAGS", errno);
        // Some file systems take a flag they do not keep.
        int got = 0;
        if (ioctl(dst, FS_IOC_GETFLAGS, &got) != 0)
            return system_failure("FS_IOC_GETFLAGS", errno);
        if ((static_cast<unsigned>(got) & CARRIED_FLAGS) != wanted)
            return found(Cause::not_kept, "inode flags");
    }
    return carry_fsx(s, dst, dir);
}

Status check_fsx(const SourceFacts &s, int dst, const DirectoryFlags &dir) {
    // Where nothing was to be carried, only the mark of fallocate can
    // differ, and only where fallocate leaves one.
    if (!fsx_to_carry(s, dir) && !(s.fsx_known && dir.prealloc_marked))
        return {};
    struct fsxattr have {};
    if (ioctl(dst, FS_IOC_FSGETXATTR, &have) != 0)
        return system_failure("FS_IOC_FSGETXATTR", errno);
    const unsigned prealloc = s.fsx.fsx_xflags & FS_XFLAG_PREALLOC;
    if (prealloc != 0 && (have.fsx_xflags & FS_XFLAG_PREALLOC) == 0) {
        const Status rc = mark_preallocated(dst);
        if (!rc.ok()) return rc;
        if (ioctl(dst, FS_IOC_FSGETXATTR, &have) != 0)
            return system_failure("FS_IOC_FSGETXATTR", errno);
    }
    const char *differs = fsx_difference(s.fsx, have);
    return differs == nullptr ? Status{} : found(Cause::not_kept, differs);
}

Status carry_attributes(int src, int dst, const struct stat &st,
                        const NewFile &made, struct stat &now) {
    // The owner first: a change of owner drops setuid, setgid and file
    // capabilities, which therefore come after it. A copy made with the
    // owner and group it needs is not changed.
    const bool chown = made.uid != st.st_uid || made.gid != st.st_gid;
    if (chown && fchown(dst, st.st_uid, st.st_gid) != 0)
        return system_failure("fchown", errno);
    const Status rc = carry_xattrs(src, dst);
    if (!rc.ok()) return rc;
    // After the ACL, which rewrites the group bits, and after the owner.
    if (fchmod(dst, st.st_mode & 07777) != 0)
        return system_failure("fchmod", errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(dst, times) != 0) return system_failure("futimens", errno);

    // Some refusals are silent: chmod drops setgid for a group the user is
    // not in, and a file system may keep coarser times.
    if (fstat(dst, &now) != 0) return system_failure("fstat", errno);
    const bool owned = now.st_uid == st.st_uid && now.st_gid == st.st_gid;
    // Made with another owner than a new file here should have (a file
    // system that gives new files their directory's group): once more,
    // with the owner set.
    if (!owned && !chown)
        return carry_attributes(src, dst, st, NewFile{now.st_uid, now.st_gid},
                                now);
    if (!owned) return found(Cause::not_kept, "owner and group");
    if ((now.st_mode & 07777) != (st.st_mode & 07777))
        return found(Cause::not_kept, "permission bits");
    if (!same_time(now.st_atim, st.st_atim) ||
        !same_time(now.st_mtim, st.st_mtim))
        return found(Cause::not_kept, "times to the nanosecond");
    return {};
}

NewFile new_file_owner(const Directory *d) {
    static const uid_t uid = geteuid();
    static const gid_t gid = getegid();
    return {uid, (directory_mode(d) & S_ISGID) != 0 ? directory_gid(d) : gid};
}
