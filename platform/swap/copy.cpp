// DosCopy: a fresh file that differs from the source in nothing but where
// its bytes lie, or no file at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "swap/read_ahead.h"
#include "swap/source_facts.h"
#include "swap/source_guard.h"
#include "swap/swap.h"

namespace {

struct Target {
    int dir = -1;
    int fd = -1;
    std::string name;
};

// Creates the copy under the temporary name, never over or through
// anything that exists, readable by its owner only until the real mode is
// set. The signals are held from before the file exists until it is
// registered, so that no signal can leave it. (A copy made without a name,
// O_TMPFILE, would need no hold, but ext4 lays out the blocks of a file
// that has no name worse where the free space is fragmented, and one
// linked at once is watched by inotify under a name of its own, "#" and
// its inode, that no program watching the directory can make sense of.)
Status create_target(Target &t) {
    hold_fatal_signals();
    t.fd = openat(t.dir, t.name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (t.fd >= 0) fatal_signals_set_partial(t.dir, t.name.c_str(), t.fd);
    release_fatal_signals();
    return t.fd < 0 ? system_failure("openat", err) : Status{};
}

// Removes the copy that this call made, and only if its name still holds
// it: someone may have renamed it away and put another there.
void remove_target(const Target &t) {
    struct stat named {
    }, mine{};
    hold_fatal_signals();
    if (fstat(t.fd, &mine) == 0 &&
        fstatat(t.dir, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        id_of(mine) == id_of(named))
        unlinkat(t.dir, t.name.c_str(), 0);
    fatal_signals_clear_partial();
    release_fatal_signals();
}

// The copy stays open until the swap is over, so that its inode cannot be
// freed and its number given to another file while the swap tells files
// apart by device and inode. A write error that a network or FUSE file
// system reports only when the file is closed has already shown in the
// flush when verification is on; without it, the copy is closed now and
// kept open through a second descriptor.
Status keep_target(Target &t) {
    if (verify_enabled()) return {};
    const int kept = fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return system_failure("fcntl", errno);
    fatal_signals_set_partial(t.dir, t.name.c_str(), kept);
    const int closed = close(t.fd);
    const int err = errno;
    t.fd = kept;
    return closed == 0 ? Status{} : system_failure("close", err);
}

// What the copy is of, for reading ahead what comes after it.
struct Source {
    Directory *dir;
    const std::string &current;
};

// Memory that runs out here fails the copy like anything else, so that the
// copy is removed.
Status fill_target(SourceGuard &src, const SourceFacts &facts, Target &t,
                   const NewFile &made, const DirectoryFlags &dir,
                   const Source &ahead, struct stat &copy) noexcept {
    try {
        const bool verify = verify_enabled();
        CopyPlan plan;
        Status rc = carry_inode_flags(facts, t.fd, dir);
        if (rc.ok())
            rc =
                copy_data(src, t.fd, verify, may_preallocate(facts, dir), plan);
        if (rc.ok()) rc = check_fsx(facts, t.fd, dir);
        // While this copy is flushed, the next one's data is on its way.
        if (rc.ok() && verify) read_ahead_start(ahead.dir, ahead.current);
        if (rc.ok() && verify) rc = verify_copy(t.fd, plan, src);
        if (rc.ok()) rc = carry_attributes(src.fd, t.fd, src.snap, made, copy);
        if (rc.ok() && copy.st_size != plan.size) rc = found(Cause::differs);
        // Last: nothing may have changed the source until the copy is
        // whole.
        if (rc.ok()) rc = guard_unchanged(src);
        if (rc.ok()) rc = keep_target(t);
        return rc;
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
}

// The copy takes as many blocks as the source has allocated, until the
// original goes. Root could take the blocks that the file system keeps for
// it, but those are there so that root's own daemons can go on when the
// disk is full for everyone else; a copy that needs them is not begun.
// The space is asked of the file system again when the copies since the
// last look have used half of what it had, and at least once a second.
Status room_for(int dir, const struct stat &source) {
    using Clock = std::chrono::steady_clock;
    static dev_t device = 0;
    static unsigned long long spare = 0;  // half the space, less the copies
    static Clock::time_point asked{};
    const auto needed = static_cast<unsigned long long>(source.st_blocks) * 512;
    const Clock::time_point now = Clock::now();
    if (source.st_dev != device || needed > spare ||
        now - asked > std::chrono::seconds(1)) {
        struct statvfs fs {};
        if (fstatvfs(dir, &fs) != 0) return system_failure("fstatvfs", errno);
        const auto available =
            static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (needed > available) return found(Cause::no_room);
        device = source.st_dev;
        spare = available / 2;
        asked = now;
    }
    spare -= needed < spare ? needed : spare;
    return {};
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
    const int ahead = read_ahead_take(source_dir.get(), source_name);
    rc = guard_open(sfd, source_name.c_str(), true, src, ahead);
    if (rc.ok() && ahead >= 0 &&
        !is_what_was_listed(source_dir.get(), source_name, src.snap)) {
        // Read ahead before the name came to hold what was listed.
        guard_release(src);
        rc = guard_open(sfd, source_name.c_str(), true, src);
    }
    if (!rc.ok()) return rc;
    if (!is_what_was_listed(source_dir.get(), source_name, src.snap)) {
        guard_release(src);
        return found(Cause::not_listed);
    }
    // The copy's directory stays open, with the number the fatal-signal
    // cleanup was given, from now until the swap is over.
    tree_pin(target_dir.get());
    t.dir = tree_fd(target_dir.get());
    // Whatever refuses the source does so before anything is made.
    SourceFacts facts;
    rc = t.dir < 0 ? found(Cause::vanished) : read_source(src.fd, t.dir, facts);
    if (rc.ok()) rc = judge_source(facts, tree_flags(source_dir.get()));
    if (rc.ok()) rc = room_for(t.dir, src.snap);
    if (rc.ok()) rc = create_target(t);
    struct stat copy {};
    if (rc.ok()) {
        rc = fill_target(src, facts, t, tree_new_file(target_dir.get()),
                         tree_flags(target_dir.get()),
                         Source{source_dir.get(), source_name}, copy);
        if (!rc.ok()) remove_target(t);
    }
    if (!rc.ok()) {
        if (t.fd >= 0) close(t.fd);
        tree_unpin(target_dir.get());
        guard_release(src);
        return rc;
    }
    // Nobody may write the original until it is gone.
    swap_begin(source_dir, source_name, target_dir, t.name, t.fd, copy, src);
    tree_unpin(target_dir.get());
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
