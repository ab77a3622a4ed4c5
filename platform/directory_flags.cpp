/*
 * Asks the kernel for a directory's file system type and inode flags on first use, answers later
 * calls from the directory's facts, and derives from them what its files' do-not-defragment mark
 * can be.
 */
#include "directory_flags.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include "directories.h"

const DirectoryFlags &directory_flags(Directory *d) {
    DirectoryFacts &facts = directory_facts(d);
    if (!facts.flags_asked) {
        // Set before asking, so a failure is kept too: a directory that cannot be opened stays at
        // the defaults, `known` false.
        facts.flags_asked = true;
        int fd = -1;
        const bool open = directory_fd(d, fd).ok();
        int flags = 0;
        struct fsxattr x {};
        struct statfs fs {};
        if (open && fstatfs(fd, &fs) == 0 &&
            static_cast<unsigned long>(fs.f_type) == XFS_SUPER_MAGIC) {
            facts.flags.nodefrag_kept = true;
            facts.flags.prealloc_marked = true;
        }
        if (open && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            facts.flags.known = true;
            facts.flags.flags = static_cast<unsigned>(flags);
            // If only this call fails, `known` stays true with xflags and projid 0.
            if (ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0) {
                facts.flags.xflags = x.fsx_xflags;
                facts.flags.projid = x.fsx_projid;
            }
        }
    }
    return facts.flags;
}

NodefragMarks nodefrag_marks(const DirectoryFlags &d) {
    if (!d.nodefrag_kept) return NodefragMarks::none;
    // Unread xflags are 0, so on XFS a failed query gives per_file, never all.
    return (d.xflags & FS_XFLAG_NODEFRAG) != 0 ? NodefragMarks::all
                                               : NodefragMarks::per_file;
}
