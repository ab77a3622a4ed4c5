// Internal to platform/: what a copy learns of its source before it makes
// anything, and the judgement whether a copy may be made of it at all. The
// judgement is a function of what was learnt alone, so that every refusal
// can be shown on any kernel, whatever file systems it has.
#pragma once

#include <linux/fs.h>

#include "directories.h"
#include "errors.h"

/// How the source is encrypted, against what a copy made in the copy's
/// directory would be.
enum class Encryption : unsigned char {
    none,          ///< not encrypted
    as_directory,  ///< with the very policy that the copy inherits
    otherwise,     ///< with another policy, or in a directory without one
};

/// The source's flags and attributes besides its stat, asked once.
struct SourceFacts {
    unsigned flags = 0;  ///< FS_IOC_GETFLAGS; 0 where it is not answered
    bool flags_known = false;
    bool fsx_known = false;  ///< FS_IOC_FSGETXATTR answered
    struct fsxattr fsx {};
    bool verity = false;  ///< protected by fs-verity
    Encryption encryption = Encryption::none;
};

/// The errno values by which a file or file system says that it knows no
/// such ioctl.
bool no_such_ioctl(int err);

/// Asks the kernel about the source open as `src`: its inode flags, its
/// FS_IOC_FSGETXATTR fields, whether fs-verity protects it (FS_VERITY_FL,
/// or, where the flags cannot be had, FS_IOC_MEASURE_VERITY answering) and
/// how its encryption policy compares with that of `dir`, the directory
/// that the copy is made in. Fails only when something that decides the
/// copy cannot be told.
Status read_source(int src, int dir, SourceFacts &out);

/// Whether a copy may be made of a source with `s`, in its own directory
/// with `dir`: an immutable or append-only file (the copy could not be
/// swapped in), one protected by fs-verity or encrypted otherwise than the
/// copy would be (the copy cannot have either), one of another project
/// than its directory passes on (no copy of it could be renamed there), and
/// one marked not to be defragmented, or in a directory whose mark covers
/// its files (nodefrag_marks), are refused.
Status judge_source(const SourceFacts &s, const DirectoryFlags &dir);

/// Whether the copy is to get its space with fallocate before its data:
/// everywhere but where fallocate marks a file for good (prealloc_marked)
/// and the source lacks that mark.
bool may_preallocate(const SourceFacts &s, const DirectoryFlags &dir);
