// Internal to platform/: the inode flags of a directory, which decide what
// a file made in it inherits and what the search and the copy make of the
// do-not-defragment mark. Asked once per directory and kept with it
// (directories.h).
#pragma once

struct Directory;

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
const DirectoryFlags &directory_flags(Directory *d);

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
