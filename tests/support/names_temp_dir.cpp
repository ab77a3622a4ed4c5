#include "names_temp_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "swap/ext4_move.h"
#include "unique_fd.h"

namespace {

// A move of nothing between two files without names: refused as such
// (EINVAL), or done, where moves are let be; a policy or a mount that
// forbids them says so first (EPERM, EOPNOTSUPP).
bool ext4_moves(const std::string &dir) {
    const UniqueFd orig(
        open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    const UniqueFd donor(
        open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!orig.valid() || !donor.valid()) return false;
    move_extent nothing{};
    nothing.donor_fd = static_cast<std::uint32_t>(donor.get());
    return ioctl(orig.get(), EXT4_IOC_MOVE_EXT, &nothing) == 0 ||
           errno == EINVAL || errno == ENODATA;
}

std::string temp_root() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

bool gives_blocks_in_place(const std::string &dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
            return true;
        case EXT4_SUPER_MAGIC:
            return ext4_moves(dir);
        default:
            return false;
    }
}

NamesPlace::NamesPlace() {
    if (!gives_blocks_in_place(temp_root())) return;
    base =
        mounts.on_loop("names", "ext4", off_t{256} << 20,
                       {"mkfs.ext4", "-q", "-F", "-m", "0"}, 0, "data=journal");
    if (base.empty()) {
        why_not =
            temp_root() + " gives files new blocks in place, and " +
            "no file system that does not can be had: " + mounts.why_not();
        return;
    }
    // The mounts' directory is private; another user of the test must
    // reach the tree.
    const std::string parent = base.substr(0, base.rfind('/'));
    chmod(parent.c_str(), 0755);
}
