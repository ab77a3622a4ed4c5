/*
 * Mounts in the constructor and remembers whether that worked, so the destructor unmounts only its
 * own mount.
 */
#include "scoped_tmpfs.h"

#include <sys/mount.h>

ScopedTmpfs::ScopedTmpfs(const std::string &at, const std::string &options)
    : at_(at),
      mounted_(mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {}

ScopedTmpfs::~ScopedTmpfs() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
}
