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

#include "directory_flags.h"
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
struct PathParts {
    std::string directory;  ///< up to and including the last "/", or "."
    std::string last;       ///< what follows the last "/"
};

/// Splits `path` at its last "/". The slash stays with the directory, so
/// that "/x" names x in the root.
PathParts split_path(const char *path);

struct Directory;

/// Where the listing of a directory stands: the mark that the search
/// leaves in the directory for the steps that follow it there.
///
/// Only the search writes it (DosFindFirst and DosFindNext, as each entry is
/// handed out). The entry handed out last is the one that the next file
/// step or descent in that directory is meant for: a copy or a look at the
/// layout of a file under that name, and the path walk into a subdirectory
/// under it, go on only while the name still holds what was handed out
/// (device and inode), since what the search judged was that file. Another
/// name of the directory is not bound by the mark. The read-ahead reads
/// the name that the search is to hand out next as a plain file, as far as
/// the directory told when it was read.
struct ListingMark {
    std::string handed_out;  ///< empty when nothing was handed out yet
    FileId id;               ///< what `handed_out` held when handed out
    std::string upcoming;    ///< empty when no plain file comes next

    /// Whether `name`, holding `now`, may be taken for what the listing
    /// meant by it: any name but the one handed out last may; that one
    /// only while it holds the same file.
    bool holds(const std::string &name, const FileId &now) const {
        return name != handed_out || now == id;
    }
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
Status directory_open_named(const std::string &text);

/// Finds the directory that a path's directory part `text` (as split_path
/// gives it) names, as told above; a text that begins with no known
/// directory is opened as written, from the working directory. Fails with
/// Cause::vanished when a directory on the way is gone, is a symlink or
/// another mount, or is no longer the one that was listed.
Status directory_find(const std::string &text, DirectoryRef &out);

/// The directory that holds the file `path` (found as directory_find does) and
/// the file's name in it; Cause::no_name for a path that ends in "/".
Status directory_locate(const char *path, DirectoryRef &dir, std::string &name);

/// The descriptor of `d` in `fd`, reopened if it was parked. Cause::vanished
/// when the directory is no longer where it was (it is then gone for good,
/// and so is a step that needed it); the call that failed and its errno
/// when it could not be reopened just now (out of descriptors or memory,
/// access refused), which the run stops on.
Status directory_fd(Directory *d, int &fd);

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
const std::string &directory_key(const Directory *d);

/// Which directory `d` is.
FileId directory_id(const Directory *d);

/// What other modules ask of a directory once and keep with it while it
/// is known, each asked and told by its own module: whether this process
/// may write whatever the mode bits of an entry let be written
/// (search/write_rights.h), and the directory's own inode flags
/// (directory_flags.h).
struct DirectoryFacts {
    signed char writes_all = -1;  ///< -1 until asked
    bool flags_asked = false;
    DirectoryFlags flags;
};
DirectoryFacts &directory_facts(Directory *d);

/// The mode and group of `d` itself, as it was opened.
mode_t directory_mode(const Directory *d);
gid_t directory_gid(const Directory *d);

/// The listing mark of `d`, and its two writes, which only the search
/// makes: the entry handed out, and the name to hand out next (nullptr for
/// none).
const ListingMark &directory_mark(const Directory *d);
void directory_mark_handed_out(Directory *d, const char *name,
                               const FileId &id);
void directory_mark_upcoming(Directory *d, const char *name);
