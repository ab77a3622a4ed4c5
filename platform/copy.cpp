// DosCopy: a fresh file that differs from the source in nothing but where
// its bytes lie, or no file at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "copy_data.h"
#include "copy_metadata.h"
#include "copy_verify.h"
#include "errors.h"
#include "fatal_signals.h"
#include "path_parts.h"
#include "platform.h"
#include "source_guard.h"
#include "verify_flag.h"

namespace {

struct Target {
    int dir = -1;
    int fd = -1;
    std::string name;
};

// Creates the target, never over or through anything that exists, readable
// by its owner only until the real mode is set. The signals are held from
// before the file exists until it is registered, so no signal can leave it.
APIRET create_target(const char *path, Target &t) {
    path_parts parts = split_path(path);
    if (parts.last.empty()) return ERROR_PATH_NOT_FOUND;
    t.name = std::move(parts.last);
    t.dir = open(parts.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (t.dir < 0) return api_error_from_errno(errno);
    fatal_signals_block();
    t.fd = openat(t.dir, t.name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (t.fd >= 0) fatal_signals_set_partial(t.dir, t.name.c_str());
    fatal_signals_unblock();
    if (t.fd < 0) {
        close(t.dir);
        t.dir = -1;
        return api_error_from_errno(err);
    }
    return NO_ERROR;
}

// Removes the target this call created (`mine` is what its descriptor
// showed), and only if the name still is that file: someone may have
// renamed it away and put another there.
void remove_target(const Target &t, const struct stat &mine) {
    struct stat named {};
    const bool ours =
        fstatat(t.dir, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    fatal_signals_block();
    if (ours) unlinkat(t.dir, t.name.c_str(), 0);
    fatal_signals_clear_partial();
    fatal_signals_unblock();
}

// Closes the target; a write error that shows only now (on a network file
// system, say) fails the copy like any other.
APIRET finish_target(Target &t, APIRET rc) {
    struct stat mine {};
    if (fstat(t.fd, &mine) != 0 && rc == NO_ERROR)
        rc = api_error_from_errno(errno);
    if (close(t.fd) != 0 && rc == NO_ERROR) rc = api_error_from_errno(errno);
    t.fd = -1;
    if (rc != NO_ERROR) remove_target(t, mine);
    return rc;
}

APIRET fill_target(SourceGuard &src, int dst) {
    const bool verify = verify_enabled();
    CopyPlan plan;
    APIRET rc = carry_inode_flags(src.fd, dst);
    if (rc == NO_ERROR) rc = copy_data(src, dst, verify, plan);
    if (rc == NO_ERROR && verify) rc = verify_copy(dst, plan, src);
    if (rc == NO_ERROR) rc = carry_attributes(src.fd, dst, src.snap);
    // Last: nothing may have changed the source until the copy is whole.
    if (rc == NO_ERROR) rc = guard_check(src);
    return rc;
}

}  // namespace

APIRET DosCopy(const char *source, const char *target, ULONG options) {
    if (options != 0) return ERROR_INVALID_PARAMETER;
    guard_drop_kept();
    // A copy left by an earlier call is complete and no longer disposable.
    fatal_signals_clear_partial();

    SourceGuard src;
    APIRET rc = guard_open(source, true, src);
    if (rc != NO_ERROR) return rc;
    Target t;
    rc = create_target(target, t);
    if (rc == NO_ERROR) {
        rc = finish_target(t, fill_target(src, t.fd));
        close(t.dir);  // the signal module keeps its own
    }
    if (rc != NO_ERROR) {
        guard_release(src);
        return rc;
    }
    // Nobody may write the original until it is deleted.
    guard_keep(src);
    return NO_ERROR;
}
