// Internal to platform/: the directories that the layer works in, each held
// by a descriptor and reached only by descriptor from the named directory.
//
// The tool names every file by a path string, but below the named directory
// any name may be swapped for a symlink or another directory between two
// calls. So a path is never resolved again from the working directory: its
// directory part is matched against the directories already open (the named
// directory, those of open searches and the subdirectories their listings
// handed out), and only what lies beyond the longest match is opened, one
// name at a time from its parent's descriptor, never through a symlink,
// never onto another mount, and, for the name that a listing handed out
// last, only if it still is that directory (device and inode).
//
// Descriptors are a limited resource and a descent may be thousands of
// levels deep: when the budget is spent the directory used longest ago is
// parked (its descriptor closed) and reopened when it is needed again, from
// a subdirectory's ".." or from its own parent, and only if it still is the
// same directory.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <string>

#include "errors.h"
#include "platform.h"

/// Which file a look at one saw: device and inode. Two ids that are equal
/// name the same file for sure only while the file is held open, so that
/// its inode number cannot pass to another.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId &) const = default;
};

inline FileId id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }
inline FileId id_of(const struct statx &st) {
    return {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
}

/// A path as the directory that holds it and the last name in it.
struct path_parts {
    std::string directory;  ///< up to and including the last "/", or "."
    std::string last;       ///< what follows the last "/"
};

/// Splits `path` at its last "/". The slash stays with the directory, so
/// that "/x" names x in the root.
path_parts split_path(const char *path);

struct Directory;

/// What a listing handed out last in a directory: the entry that the next
/// file step or descent in that directory is meant for.
struct HandedOut {
    std::string name;  ///< empty when nothing was handed out yet
    FileId id;
};

/// A counted reference to a directory; the directory stays known while any
/// reference to it is held.
class DirectoryRef {
  public:
    DirectoryRef() = default;
    explicit DirectoryRef(Directory *d);
    DirectoryRef(const DirectoryRef &other);
    DirectoryRef &operator=(DirectoryRef other);
    ~DirectoryRef();

    Directory *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void reset();

  private:
    Directory *d_ = nullptr;
};

/// Opens the directory that a path's directory part `text` names, following
/// whatever symlinks the text contains (they are the user's choice), and
/// keeps it as the named directory for the rest of the process: every path
/// that begins with `text` is reached from it. Also raises the soft limit
/// of open files as far as a descent of the deepest paths needs and the
/// hard limit allows. On failure the named directory is unchanged.
Status tree_open_named(const std::string &text);

/// Finds the directory that a path's directory part `text` (as split_path
/// gives it) names, as told above; a text that begins with no known
/// directory is opened as written, from the working directory. Fails with
/// Cause::vanished when a directory on the way is gone, is a symlink or
/// another mount, or is no longer the one that was listed.
Status tree_find(const std::string &text, DirectoryRef &out);

/// The directory that holds the file `path` (found as tree_find does) and
/// the file's name in it; Cause::no_name for a path that ends in "/".
Status tree_locate(const char *path, DirectoryRef &dir, std::string &name);

/// The descriptor of `d` in `fd`, reopened if it was parked. Cause::vanished
/// when the directory is no longer where it was (it is then gone for good,
/// and so is a step that needed it); the call that failed and its errno
/// when it could not be reopened just now (out of descriptors or memory,
/// access refused), which the run stops on.
Status tree_fd(Directory *d, int &fd);

/// Keeps a directory from being parked while held, for a step that needs
/// its descriptor number to stay valid (a signal handler's cleanup, a walk
/// that opens from it). Pins nest. A pin holds no reference: whoever pins
/// a directory holds one for longer than the pin.
class DirectoryPin {
  public:
    DirectoryPin() = default;
    explicit DirectoryPin(Directory *d);
    DirectoryPin(DirectoryPin &&other) noexcept;
    DirectoryPin &operator=(DirectoryPin &&other) noexcept;
    DirectoryPin(const DirectoryPin &) = delete;
    DirectoryPin &operator=(const DirectoryPin &) = delete;
    ~DirectoryPin();

  private:
    Directory *d_ = nullptr;
};

/// The directory part of paths that names `d`, as the tool spells it.
const std::string &tree_key(const Directory *d);

/// Which directory `d` is.
FileId tree_id(const Directory *d);

/// Whether this process may write whatever the mode bits and inode flags
/// of an entry of `d` let be written: it overrides permissions
/// (CAP_DAC_OVERRIDE), the file system is mounted for writing and decides
/// rights itself (not a network or FUSE file system, whose server may
/// refuse). Asked of the file system once per directory.
bool tree_writes_all(Directory *d);

/// The inode flags, extended flags and project id of `d` itself, which
/// decide what a file made in it inherits, and what its file system keeps
/// of files; asked once per directory. `known` is false where the file
/// system cannot tell the flags.
struct DirectoryFlags {
    bool known = false;
    unsigned flags = 0;
    unsigned xflags = 0;
    unsigned projid = 0;
    /// Files here can carry FS_XFLAG_NODEFRAG, which the directory passes
    /// on to the files made in it (XFS).
    bool nodefrag_kept = false;
    /// Space given to a file with fallocate marks it FS_XFLAG_PREALLOC for
    /// good (XFS): no call takes the mark off again.
    bool prealloc_marked = false;
};
const DirectoryFlags &tree_flags(Directory *d);

/// What a directory tells of the do-not-defragment mark of its plain files.
enum class NodefragMarks : unsigned char {
    none,      ///< its file system keeps no such mark: nothing to ask
    per_file,  ///< each file carries the mark or not
    all,       ///< the directory is marked, and so is every file in it
};

/// The marks of the files in a directory with `d`. On XFS a directory
/// marked FS_XFLAG_NODEFRAG passes the mark on to every file made in it
/// (unless the administrator turned that off, fs.xfs.inherit_nodefrag);
/// its mark is taken to cover the files already in it too, since it was
/// set for what the directory holds.
NodefragMarks nodefrag_marks(const DirectoryFlags &d);

/// Who owns a file when it is made.
struct NewFile {
    uid_t uid;
    gid_t gid;
};

/// Who owns a file that this process makes in `d`: this process, with its
/// group or, where `d` has the setgid bit, with the group of `d`.
NewFile tree_new_file(const Directory *d);

/// The name that a listing of `d` is to hand out next, as far as it can
/// tell (a plain file by what the directory said when it was read), for
/// reading ahead; empty when none.
const std::string &tree_upcoming(const Directory *d);
void tree_set_upcoming(Directory *d, const char *name);

/// The entry that a listing of `d` handed out last, and recording a new
/// one.
const HandedOut &tree_handed_out(const Directory *d);
void tree_hand_out(Directory *d, const char *name, const FileId &id);
