#include "mount_points.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

int open_here(int dirfd, const char *name, int flags) {
    static bool have_openat2 = true;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (have_openat2) {
        struct open_how how {};
        how.flags = static_cast<unsigned>(flags);
        how.resolve =
            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        // ".." is the one way up that is meant; any other name stays below.
        if (std::strcmp(name, "..") != 0) how.resolve |= RESOLVE_BENEATH;
        const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != E2BIG) return -1;
        have_openat2 = false;
    }
    return openat(dirfd, name, flags);
}

int look_here(int dirfd, const char *name, unsigned mask, struct statx &st) {
    return statx(dirfd, name,
                 AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                 mask, &st);
}

// Only a directory on another device counts as another mount by its
// device: overlayfs shows a file of its lower layer with that layer's.
bool is_mount_root(const struct statx &st, dev_t device) {
    if (S_ISDIR(st.stx_mode) &&
        makedev(st.stx_dev_major, st.stx_dev_minor) != device)
        return true;
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// An O_PATH open asks the file system nothing; openat2 refuses the mount
// on the way before it is entered.
bool leads_to_mount(int dirfd, const char *name) {
    if (UniqueFd(open_here(dirfd, name, O_PATH)).valid()) return false;
    return errno == EXDEV;
}
