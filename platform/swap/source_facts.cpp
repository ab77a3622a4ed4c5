#include "swap/source_facts.h"

#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "errors.h"

namespace {

// A copy cannot have these as the original has them: an immutable or
// append-only copy could not be renamed into place, and case folding
// belongs to directories.
constexpr unsigned UNCOPYABLE_FLAGS =
    FS_IMMUTABLE_FL | FS_APPEND_FL | FS_CASEFOLD_FL;
constexpr unsigned UNCOPYABLE_XFLAGS = FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND;

// A file system that has no fs-verity never answers this with a digest; an
// answer, or the complaint that the digest does not fit, means a verity
// file.
bool measure_answers(int fd) {
    // struct fsverity_digest with room for no digest.
    struct {
        std::uint16_t digest_algorithm;
        std::uint16_t digest_size;
    } digest{};
    return ioctl(fd, FS_IOC_MEASURE_VERITY, &digest) == 0 || errno == EOVERFLOW;
}

// The policy of `fd` in `p`, told without the key; the ioctl's ENODATA
// when it has none.
Status policy_of(int fd, struct fscrypt_get_policy_ex_arg &p) {
    std::memset(&p, 0, sizeof p);
    p.policy_size = sizeof p.policy;
    if (ioctl(fd, FS_IOC_GET_ENCRYPTION_POLICY_EX, &p) == 0) return {};
    return system_failure("FS_IOC_GET_ENCRYPTION_POLICY_EX", errno);
}

// A copy made in `dir` gets the directory's policy; the source is
// encrypted (`known`: its flags say so).
Status compare_policies(int src, int dir, bool known, Encryption &out) {
    struct fscrypt_get_policy_ex_arg file {
    }, directory{};
    const Status of_file = policy_of(src, file);
    if (of_file.err == ENODATA || (!known && no_such_ioctl(of_file.err)))
        return {};
    if (!of_file.ok()) return of_file;
    const Status of_directory = policy_of(dir, directory);
    if (!of_directory.ok() && of_directory.err != ENODATA) return of_directory;
    const bool same =
        of_directory.ok() && file.policy_size == directory.policy_size &&
        std::memcmp(&file.policy, &directory.policy, file.policy_size) == 0;
    out = same ? Encryption::as_directory : Encryption::otherwise;
    return {};
}

}  // namespace

bool no_such_ioctl(int err) {
    return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

Status read_source(int src, int dir, SourceFacts &out) {
    out = SourceFacts{};
    int flags = 0;
    if (ioctl(src, FS_IOC_GETFLAGS, &flags) == 0) {
        out.flags_known = true;
        out.flags = static_cast<unsigned>(flags);
    } else if (!no_such_ioctl(errno)) {
        return system_failure("FS_IOC_GETFLAGS", errno);
    }
    if (ioctl(src, FS_IOC_FSGETXATTR, &out.fsx) == 0) {
        out.fsx_known = true;
    } else if (!no_such_ioctl(errno)) {
        return system_failure("FS_IOC_FSGETXATTR", errno);
    } else {
        out.fsx = {};
    }
    // Every file system with fs-verity or encryption shows them in the
    // flags; only where there are none is the file asked itself.
    out.verity = out.flags_known ? (out.flags & FS_VERITY_FL) != 0
                                 : measure_answers(src);
    if (!out.flags_known || (out.flags & FS_ENCRYPT_FL) != 0)
        return compare_policies(src, dir, out.flags_known, out.encryption);
    return {};
}

Status judge_source(const SourceFacts &s, const DirectoryFlags &dir) {
    if ((s.flags & UNCOPYABLE_FLAGS) != 0 ||
        (s.fsx.fsx_xflags & UNCOPYABLE_XFLAGS) != 0)
        return found(Cause::unchangeable);
    if (s.verity) return found(Cause::verity);
    if (s.encryption == Encryption::otherwise) return found(Cause::encrypted);
    // Neither XFS nor ext4 let a file of another project take a name in a
    // directory that passes its own on.
    if (dir.known && (dir.xflags & FS_XFLAG_PROJINHERIT) != 0 &&
        s.fsx.fsx_projid != dir.projid)
        return found(Cause::project);
    if ((s.fsx.fsx_xflags & FS_XFLAG_NODEFRAG) != 0)
        return found(Cause::nodefrag);
    if (nodefrag_marks(dir) == NodefragMarks::all)
        return found(Cause::nodefrag, " by its directory");
    return {};
}

bool may_preallocate(const SourceFacts &s, const DirectoryFlags &dir) {
    return !dir.prealloc_marked || (s.fsx.fsx_xflags & FS_XFLAG_PREALLOC) != 0;
}
