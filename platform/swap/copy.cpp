// DosCopy: a fresh file that differs from the source in nothing but where
// its bytes lie, or no file at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "directories.h"
#include "errors.h"
#include "fatal_signals.h"
#include "platform.h"
#include "swap/copy_data.h"
#include "swap/copy_metadata.h"
#include "swap/copy_verify.h"
#include "swap/source_guard.h"
#include "swap/swap.h"

namespace {

struct Target {
    int dir = -1;
    int fd = -1;
    std::string name;
};

// Creates the target, never over or through anything that exists, readable
// by its owner only until the real mode is set. The signals are held from
// before the file exists until it is registered, so no signal can leave it.
Status create_target(Target &t) {
    hold_fatal_signals();
    t.fd = openat(t.dir, t.name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (t.fd >= 0) fatal_signals_set_partial(t.dir, t.name.c_str());
    release_fatal_signals();
    return t.fd < 0 ? system_failure("openat", err) : Status{};
}

// Removes the target this call created (`mine` is what its descriptor
// showed), and only if the name still is that file: someone may have
// renamed it away and put another there.
void remove_target(const Target &t, const struct stat &mine) {
    struct stat named {};
    const bool ours =
        fstatat(t.dir, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        id_of(mine) == id_of(named);
    hold_fatal_signals();
    if (ours) unlinkat(t.dir, t.name.c_str(), 0);
    fatal_signals_clear_partial();
    release_fatal_signals();
}

// Closes the target; a write error that shows only now (on a network file
// system, say) fails the copy like any other. A complete copy stays open
// through a second descriptor (`*kept`), so that its inode cannot be
// freed and its number given to another file while the swap checks
// names by device and inode. A failed one is removed while still open.
Status finish_target(Target &t, Status rc, struct stat &mine, int *kept) {
    if (fstat(t.fd, &mine) != 0 && rc.ok()) rc = system_failure("fstat", errno);
    if (rc.ok()) {
        *kept = fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
        if (*kept < 0) rc = system_failure("fcntl", errno);
    }
    if (!rc.ok()) remove_target(t, mine);
    if (close(t.fd) != 0 && rc.ok()) {
        rc = system_failure("close", errno);
        remove_target(t, mine);
    }
    t.fd = -1;
    if (!rc.ok() && *kept >= 0) {
        close(*kept);
        *kept = -1;
    }
    return rc;
}

// Memory that runs out here fails the copy like anything else, so that the
// partial target is removed.
Status fill_target(SourceGuard &src, int dst) noexcept {
    try {
        const bool verify = verify_enabled();
        CopyPlan plan;
        Status rc = carry_inode_flags(src.fd, dst);
        if (rc.ok()) rc = copy_data(src, dst, verify, plan);
        if (rc.ok() && verify) rc = verify_copy(dst, plan, src);
        if (rc.ok()) rc = carry_attributes(src.fd, dst, src.snap);
        // Last: nothing may have changed the source until the copy is
        // whole.
        if (rc.ok()) rc = guard_check(src);
        return rc;
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
}

// The copy takes as many blocks as the source has allocated, until the
// original goes. Root could take the blocks that the file system keeps for
// it, but those are there so that root's own daemons can go on when the
// disk is full for everyone else; a copy that needs them is not begun.
Status room_for(int dir, const struct stat &source) {
    struct statvfs fs {};
    if (fstatvfs(dir, &fs) != 0) return system_failure("fstatvfs", errno);
    const auto needed = static_cast<unsigned long long>(source.st_blocks) * 512;
    const auto available =
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return needed > available ? found(Cause::no_room) : Status{};
}

// The source, if its name is what the listing of its directory handed out
// last, must still be that file: its attributes were judged on that one.
bool is_what_was_listed(const Directory *dir, const std::string &name,
                        const struct stat &st) {
    const HandedOut &h = tree_handed_out(dir);
    return h.name != name || h.id == id_of(st);
}

Status copy(const char *source, const char *target) {
    DirectoryRef source_dir, target_dir;
    std::string source_name;
    Target t;
    Status rc = tree_locate(source, source_dir, source_name);
    if (rc.ok()) rc = tree_locate(target, target_dir, t.name);
    if (!rc.ok()) return rc;
    const int sfd = tree_fd(source_dir.get());
    if (sfd < 0) return found(Cause::vanished);
    SourceGuard src;
    rc = guard_open(sfd, source_name.c_str(), true, src);
    if (!rc.ok()) return rc;
    if (!is_what_was_listed(source_dir.get(), source_name, src.snap)) {
        guard_release(src);
        return found(Cause::not_listed);
    }
    t.dir = tree_fd(target_dir.get());
    rc = t.dir < 0 ? found(Cause::vanished) : room_for(t.dir, src.snap);
    if (rc.ok()) rc = create_target(t);
    struct stat mine {};
    int kept = -1;
    if (rc.ok()) rc = finish_target(t, fill_target(src, t.fd), mine, &kept);
    if (!rc.ok()) {
        guard_release(src);
        return rc;
    }
    // Nobody may write the original until it is gone.
    swap_begin(source_dir, source_name, target_dir, t.name, kept, mine, src);
    return {};
}

}  // namespace

APIRET DosCopy(const char *source, const char *target, ULONG options) {
    if (options != 0) return ERROR_INVALID_PARAMETER;
    swap_end();
    Status s;
    try {
        s = copy(source, target);
    } catch (const std::bad_alloc &) {
        s = found(Cause::no_memory);
    }
    return finish(s, "copy", source);
}
