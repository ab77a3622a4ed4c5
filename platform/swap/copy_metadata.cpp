#include "swap/copy_metadata.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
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
// A copy cannot have these as the original has them: an immutable or
// append-only copy could not be renamed into place, and encryption and
// verity are bound to the original inode.
constexpr unsigned UNCOPYABLE_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL |
                                      FS_ENCRYPT_FL | FS_VERITY_FL |
                                      FS_CASEFOLD_FL;

bool no_such_ioctl(int err) {
    return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

bool no_xattrs_here(int err) { return err == ENOTSUP || err == ENOSYS; }

// A file made in a directory without PROJINHERIT gets the project ID 0; in
// one with it, the directory's.
Status carry_project_id(int src, int dst, const DirectoryFlags &dir) {
    struct fsxattr s {
    }, d{};
    if (ioctl(src, FS_IOC_FSGETXATTR, &s) != 0) return {};
    if (dir.known) {
        const bool inherits = (dir.xflags & FS_XFLAG_PROJINHERIT) != 0;
        if (s.fsx_projid == (inherits ? dir.projid : 0)) return {};
    }
    if (ioctl(dst, FS_IOC_FSGETXATTR, &d) != 0) {
        return s.fsx_projid == 0 ? Status{}
                                 : found(Cause::not_kept, "project quota ID");
    }
    if (d.fsx_projid == s.fsx_projid) return {};
    d.fsx_projid = s.fsx_projid;
    if (ioctl(dst, FS_IOC_FSSETXATTR, &d) != 0)
        return system_failure("FS_IOC_FSSETXATTR", errno);
    return {};
}

// Fills `out` by the size-then-data protocol of the xattr calls: `query`
// with no buffer tells the size, with one it fills it, and when the value
// grew in between (ERANGE) both are asked again. Returns 0 or an errno.
template <typename Query>
int read_sized(std::vector<char> &out, Query query) {
    for (;;) {
        const ssize_t need = query(nullptr, 0);
        if (need < 0) return errno;
        out.resize(static_cast<std::size_t>(need));
        if (need == 0) return 0;
        const ssize_t got = query(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

// The names of the extended attributes of `fd`, NUL-separated.
Status list_xattrs(int fd, std::vector<char> &names) {
    const int err = read_sized(names, [fd](char *buf, std::size_t size) {
        return flistxattr(fd, buf, size);
    });
    if (err == 0) return {};
    names.clear();
    return no_xattrs_here(err) ? Status{} : system_failure("flistxattr", err);
}

Status read_xattr(int fd, const char *name, std::vector<char> &value) {
    const int err = read_sized(value, [fd, name](char *buf, std::size_t size) {
        return fgetxattr(fd, name, buf, size);
    });
    return err == 0 ? Status{} : system_failure("fgetxattr", err);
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

Status carry_inode_flags(int src, int dst, const DirectoryFlags &dir) {
    int s = 0;
    if (ioctl(src, FS_IOC_GETFLAGS, &s) != 0) {
        if (!no_such_ioctl(errno))
            return system_failure("FS_IOC_GETFLAGS", errno);
        s = 0;
    }
    const unsigned sflags = static_cast<unsigned>(s);
    if ((sflags & UNCOPYABLE_FLAGS) != 0) return found(Cause::unchangeable);
    const unsigned wanted = sflags & CARRIED_FLAGS;
    // A new file inherits such flags only from its directory: where that
    // has none and the source wants none, the copy has none to clear.
    if (wanted == 0 && dir.known && (dir.flags & CARRIED_FLAGS) == 0)
        return carry_project_id(src, dst, dir);

    int d = 0;
    if (ioctl(dst, FS_IOC_GETFLAGS, &d) != 0) {
        if (!no_such_ioctl(errno))
            return system_failure("FS_IOC_GETFLAGS", errno);
        if (wanted != 0) return found(Cause::not_kept, "inode flags");
        return carry_project_id(src, dst, dir);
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
    return carry_project_id(src, dst, dir);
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
