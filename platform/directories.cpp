#include "directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errors.h"
#include "mount_points.h"
#include "test_hooks.h"
#include "unique_fd.h"

int reopen_directory_error = 0;

struct Directory {
    std::string key;      ///< the directory part as paths spell it ("top/a/")
    DirectoryRef parent;  ///< empty for a directory opened from its text
    std::string name;     ///< its name in the parent
    FileId id;
    mode_t mode = 0;  ///< its own, for the group of files made in it
    gid_t gid = 0;
    DirectoryFacts facts;
    UniqueFd fd;  ///< none while parked
    bool gone = false;
    int refs = 0;
    int pins = 0;
    unsigned long used = 0;  ///< when its descriptor was last asked for
    ListingMark mark;
    /// The subdirectory opened last from this one, while it lives: the
    /// cheapest way back when this one was parked.
    Directory *recent_child = nullptr;
};

namespace {

// Descriptors that the rest of a run holds besides the directories: the
// standard streams, the terminal, the source and its copy, a file kept
// between copy and rename, and some to spare.
constexpr rlim_t DESCRIPTORS_KEPT_FREE = 32;
// A path of PATH_MAX bytes has at most this many levels ("x/" each).
constexpr rlim_t DEEPEST_LEVEL = PATH_MAX / 2 + 1;

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Never destroyed: references held by other modules' statics may still be
// let go of while the process exits.
auto &by_key = *new std::unordered_map<std::string, Directory *>;
auto &holding_fd = *new std::unordered_set<Directory *>;
auto &named = *new DirectoryRef;
// The directory whose last reference went most recently, kept so that the
// subdirectory pass finds open what the file pass of the same directory
// has just let go of. It holds no reference of its own.
Directory *lingering = nullptr;
bool evicting = false;
unsigned long clock_ticks = 0;
std::size_t budget = 64;

void forget_key(Directory *d) {
    auto it = by_key.find(d->key);
    if (it != by_key.end() && it->second == d) by_key.erase(it);
}

void close_fd(Directory *d) {
    if (!d->fd.valid()) return;
    d->fd.reset();
    holding_fd.erase(d);
}

void set_fd(Directory *d, UniqueFd fd) {
    d->fd = std::move(fd);
    d->used = ++clock_ticks;
    holding_fd.insert(d);
}

// Only a directory that can be found again from its parent is parked; the
// one the user named, and any opened from its text, stay open.
bool park_one() {
    Directory *oldest = nullptr;
    for (Directory *d : holding_fd) {
        if (!d->parent || d->pins > 0) continue;
        if (oldest == nullptr || d->used < oldest->used) oldest = d;
    }
    if (oldest == nullptr) return false;
    close_fd(oldest);
    return true;
}

void make_room() {
    while (holding_fd.size() >= budget && park_one()) {
    }
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// A listing leaves the directory's access time as it was, as a copy leaves
// its file's: a walk that only looks (--check) writes nothing to the disk.
// Only the owner and root may ask that; anyone else reads as usual.
template <typename Open>
int open_without_atime(const Open &open_with) {
    const int fd = open_with(DIRECTORY_FLAGS | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : open_with(DIRECTORY_FLAGS);
}

// What a step that needed a directory makes of a failure to open it or a
// name in it: a directory gone, or no directory, a symlink or another
// mount where one was listed, is Cause::vanished; anything else (EMFILE,
// EACCES, ENOMEM) stays, for the user to see and the run to stop on.
Status directory_failure(const Status &s) {
    const bool gone =
        s.err == ENOENT || s.err == ENOTDIR || s.err == ELOOP || s.err == EXDEV;
    return s.cause == Cause::system && gone ? found(Cause::vanished) : s;
}

// One name below `dirfd`, or its "..": never through a symlink or onto
// another mount (open_here; where it cannot say so to the kernel, the
// caller's device check refuses a mount).
Status open_beneath(int dirfd, const char *name, UniqueFd &out) {
    make_room();
    for (;;) {
        out.reset(open_without_atime(
            [&](int flags) { return open_here(dirfd, name, flags); }));
        if (out.valid()) return {};
        if (!out_of_descriptors(errno) || !park_one())
            return system_failure("openat", errno);
    }
}

struct Identity {
    FileId id;
    mode_t mode;
    gid_t gid;
    bool mount_root;
};

Status identify(int fd, Identity &out) {
    struct statx st {};
    if (statx(fd, "", AT_EMPTY_PATH,
              STATX_TYPE | STATX_MODE | STATX_GID | STATX_INO, &st) != 0)
        return system_failure("statx", errno);
    out.id = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
    out.mode = st.stx_mode;
    out.gid = st.stx_gid;
    out.mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return {};
}

// A directory open as `fd` becomes known under `key`.
Directory *adopt(UniqueFd fd, const std::string &key, const Identity &id) {
    auto *d = new Directory;
    d->key = key;
    d->id = id.id;
    d->mode = id.mode;
    d->gid = id.gid;
    set_fd(d, std::move(fd));
    by_key[key] = d;
    return d;
}

// The subdirectory `name` of `parent`, which must be on the parent's
// device, no mount of its own, and, when `expected` is given, that very
// directory.
Status open_child(Directory *parent, const std::string &name,
                  const std::string &key, const FileId *expected,
                  DirectoryRef &out) {
    int pfd = -1;
    Status s = directory_fd(parent, pfd);
    if (!s.ok()) return s;
    UniqueFd fd;
    {
        const DirectoryPin pinned(parent);
        s = open_beneath(pfd, name.c_str(), fd);
    }
    if (!s.ok()) return directory_failure(s);
    Identity id{};
    s = identify(fd.get(), id);
    if (!s.ok()) return s;
    // Another mount, or not the directory that was listed: it went.
    if (id.id.device != parent->id.device || id.mount_root ||
        (expected != nullptr && id.id != *expected))
        return found(Cause::vanished);
    Directory *d = adopt(std::move(fd), key, id);
    d->parent = DirectoryRef(parent);
    d->name = name;
    parent->recent_child = d;
    out = DirectoryRef(d);
    return {};
}

// A directory given by its text: the user's own choice of path.
Status open_text(const std::string &key, DirectoryRef &out) {
    make_room();
    const char *path = key.empty() ? "." : key.c_str();
    UniqueFd fd;
    for (;;) {
        fd.reset(
            open_without_atime([&](int flags) { return open(path, flags); }));
        if (fd.valid() || !out_of_descriptors(errno) || !park_one()) break;
    }
    // A file where the directory was named is told as the system says it.
    if (!fd.valid() && errno == ENOENT) return found(Cause::no_directory);
    if (!fd.valid()) return system_failure("open", errno);
    Identity id{};
    const Status s = identify(fd.get(), id);
    if (!s.ok()) return s;
    out = DirectoryRef(adopt(std::move(fd), key, id));
    return {};
}

// Opens `name` below `dirfd` and keeps it only if it is `d`. Cause::vanished
// when something else is there now (nothing, a file, a symlink, another
// mount or another directory); the failure of the open when it could not
// be opened just now.
Status reopen_as(int dirfd, const char *name, const Directory *d,
                 UniqueFd &out) {
    UniqueFd fd;
    Status s = open_beneath(dirfd, name, fd);
    if (!s.ok()) return directory_failure(s);
    Identity id{};
    s = identify(fd.get(), id);
    if (!s.ok()) return s;
    if (id.id != d->id) return found(Cause::vanished);
    out = std::move(fd);
    return {};
}

// Back from parking: through the ".." of the subdirectory opened last
// while that is still open (one call, where the descent comes back up),
// else from the nearest ancestor that is open, one level at a time, each
// only if it still is the directory it was. Cause::vanished when one of
// them is not: those from it down are gone for good.
Status reopen(Directory *d, UniqueFd &out) {
    if (reopen_directory_error != 0)
        return system_failure("openat", reopen_directory_error);
    make_room();
    Directory *child = d->recent_child;
    if (child != nullptr && child->fd.valid()) {
        const DirectoryPin pinned(child);
        if (reopen_as(child->fd.get(), "..", d, out).ok()) return {};
    }
    std::vector<Directory *> down;
    Directory *open = d;
    while (open != nullptr && !open->fd.valid()) {
        down.push_back(open);
        open = open->parent.get();
    }
    if (open == nullptr) return found(Cause::vanished);
    const DirectoryPin pinned(open);
    // The levels between are opened only on the way: a deep one parked
    // costs no more than two descriptors to find again.
    UniqueFd level;
    for (std::size_t i = down.size(); i-- > 0;) {
        const int from = level.valid() ? level.get() : open->fd.get();
        UniqueFd next;
        const Status s = reopen_as(from, down[i]->name.c_str(), down[i], next);
        if (!s.ok()) {
            if (s.cause == Cause::vanished) down[i]->gone = true;
            return s;
        }
        level = std::move(next);
    }
    out = std::move(level);
    return {};
}

void destroy(Directory *d) {
    if (lingering == d) lingering = nullptr;
    forget_key(d);
    close_fd(d);
    if (d->parent && d->parent.get()->recent_child == d)
        d->parent.get()->recent_child = nullptr;
    delete d;  // and with it the reference to its parent
}

// Raises the soft limit of open files so that the deepest descent can hold
// every level's directory; where the hard limit is lower, parking makes up
// for it.
void raise_descriptor_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = DEEPEST_LEVEL + 2 * DESCRIPTORS_KEPT_FREE;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                              ? wanted
                              : std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t soft =
        limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
    budget = soft > 2 * DESCRIPTORS_KEPT_FREE
                 ? static_cast<std::size_t>(soft - DESCRIPTORS_KEPT_FREE)
                 : 8;
}

// The known directory with the longest key that `text` begins with, and
// where in `text` the rest begins.
Directory *longest_known(const std::string &text, std::size_t &rest) {
    for (std::size_t end = text.size(); end > 0; --end) {
        if (text[end - 1] != '/') continue;
        auto it = by_key.find(text.substr(0, end));
        if (it != by_key.end()) {
            rest = end;
            return it->second;
        }
    }
    // A relative text lies below the working directory, known as ".".
    if (!text.empty() && text[0] != '/') {
        auto it = by_key.find(".");
        if (it != by_key.end()) {
            rest = 0;
            return it->second;
        }
    }
    return nullptr;
}

// A known directory whose parent has since handed out another directory
// under its name is no longer what the path names.
bool still_listed(const Directory *d) {
    if (!d->parent) return true;
    return d->parent.get()->mark.holds(d->name, d->id);
}

// From `from` down the names of text[rest, end), one at a time.
Status walk(Directory *from, const std::string &text, std::size_t rest,
            DirectoryRef &out) {
    DirectoryRef at(from);
    std::size_t pos = rest;
    while (pos < text.size()) {
        std::size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        const std::string name = text.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty()) continue;
        // Never above or beside the directory that the walk started in.
        if (name == "." || name == "..") return found(Cause::vanished);
        const std::string key = text.substr(0, std::min(pos, text.size()));
        Directory *cur = at.get();
        auto known = by_key.find(key);
        if (known != by_key.end() && known->second->parent.get() == cur &&
            !known->second->gone && still_listed(known->second)) {
            at = DirectoryRef(known->second);
            continue;
        }
        const FileId *expected =
            cur->mark.handed_out == name ? &cur->mark.id : nullptr;
        DirectoryRef next;
        const Status s = open_child(cur, name, key, expected, next);
        if (!s.ok()) return s;
        at = next;
    }
    out = at;
    return {};
}

}  // namespace

namespace {

void hold_reference(Directory *d) {
    if (d == nullptr) return;
    if (d->refs++ == 0 && lingering == d) lingering = nullptr;
}

// The last holder let go. The directory lingers a little longer in place
// of the one that lingered before, unless it is of no more use; what goes while
// the one before is destroyed goes at once.
void let_go(Directory *d) {
    if (d->gone || evicting) {
        destroy(d);
        return;
    }
    Directory *before = std::exchange(lingering, d);
    if (before == nullptr) return;
    evicting = true;
    destroy(before);
    evicting = false;
}

}  // namespace

DirectoryRef::DirectoryRef(Directory *d) : d_(d) { hold_reference(d_); }

DirectoryRef::DirectoryRef(const DirectoryRef &other) : d_(other.d_) {
    hold_reference(d_);
}

DirectoryRef &DirectoryRef::operator=(DirectoryRef other) {
    std::swap(d_, other.d_);
    return *this;
}

DirectoryRef::~DirectoryRef() { reset(); }

void DirectoryRef::reset() {
    Directory *d = std::exchange(d_, nullptr);
    if (d != nullptr && --d->refs == 0) let_go(d);
}

Status directory_open_named(const std::string &text) {
    raise_descriptor_limit();
    DirectoryRef opened;
    const Status s = open_text(text, opened);
    if (s.ok()) named = opened;
    return s;
}

Status directory_find(const std::string &text, DirectoryRef &out) {
    auto exact = by_key.find(text);
    if (exact != by_key.end() && !exact->second->gone &&
        still_listed(exact->second)) {
        out = DirectoryRef(exact->second);
        return {};
    }
    std::size_t rest = 0;
    Directory *from = longest_known(text, rest);
    if (from != nullptr && from->key == text) {
        // Known, but gone or listed anew: found again from its parent.
        Directory *parent = from->parent.get();
        if (parent == nullptr) return found(Cause::vanished);
        from = parent;
        rest = parent->key == "." ? 0 : parent->key.size();
    }
    if (from == nullptr) return open_text(text, out);
    return walk(from, text, rest, out);
}

PathParts split_path(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return {".", path};
    return {std::string(path, slash + 1), slash + 1};
}

Status directory_locate(const char *path, DirectoryRef &dir,
                        std::string &name) {
    PathParts parts = split_path(path);
    if (parts.last.empty()) return found(Cause::no_name);
    const Status s = directory_find(parts.directory, dir);
    if (s.ok()) name = std::move(parts.last);
    return s;
}

Status directory_fd(Directory *d, int &fd) {
    if (!d->fd.valid() && !d->gone) {
        UniqueFd reopened;
        const Status s = reopen(d, reopened);
        if (s.ok()) set_fd(d, std::move(reopened));
        // Anything but a directory gone may pass: it is asked again later.
        if (!s.ok() && s.cause != Cause::vanished) return s;
        if (!s.ok()) d->gone = true;
    }
    if (!d->fd.valid()) {
        forget_key(d);
        return found(Cause::vanished);
    }
    d->used = ++clock_ticks;
    fd = d->fd.get();
    return {};
}

DirectoryPin::DirectoryPin(Directory *d) : d_(d) {
    if (d_ != nullptr) ++d_->pins;
}

DirectoryPin::DirectoryPin(DirectoryPin &&other) noexcept
    : d_(std::exchange(other.d_, nullptr)) {}

DirectoryPin &DirectoryPin::operator=(DirectoryPin &&other) noexcept {
    std::swap(d_, other.d_);
    return *this;
}

DirectoryPin::~DirectoryPin() {
    if (d_ != nullptr) --d_->pins;
}

const std::string &directory_key(const Directory *d) { return d->key; }

FileId directory_id(const Directory *d) { return d->id; }

DirectoryFacts &directory_facts(Directory *d) { return d->facts; }

mode_t directory_mode(const Directory *d) { return d->mode; }

gid_t directory_gid(const Directory *d) { return d->gid; }

const ListingMark &directory_mark(const Directory *d) { return d->mark; }

void directory_mark_handed_out(Directory *d, const char *name,
                               const FileId &id) {
    d->mark.handed_out = name;
    d->mark.id = id;
}

void directory_mark_upcoming(Directory *d, const char *name) {
    if (name == nullptr)
        d->mark.upcoming.clear();
    else
        d->mark.upcoming = name;
}

namespace {

// Opened is not yet readable: a listing can still fail.
Status open_readable(const std::string &text) {
    Status s = directory_open_named(text);
    DirectoryRef dir;
    if (s.ok()) s = directory_find(text, dir);
    if (!s.ok()) return s;
    int fd = -1;
    s = directory_fd(dir.get(), fd);
    if (!s.ok()) return s;
    alignas(dirent64) char buffer[1024];
    if (lseek(fd, 0, SEEK_SET) < 0)
        return directory_failure(system_failure("lseek", errno));
    if (getdents64(fd, buffer, sizeof buffer) < 0)
        return directory_failure(system_failure("getdents64", errno));
    return {};
}

}  // namespace

APIRET open_named_directory(const char *pattern) {
    const std::string text = split_path(pattern).directory;
    return finish(open_readable(text), "opening", text.c_str());
}
