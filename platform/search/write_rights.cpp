#include "search/write_rights.h"

#include <linux/capability.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether the process may write regardless of permission bits.
bool overrides_permissions() {
    static const int overrides = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) return 0;
        return (data[CAP_DAC_OVERRIDE / 32].effective &
                (1u << (CAP_DAC_OVERRIDE % 32))) != 0
                   ? 1
                   : 0;
    }();
    return overrides == 1;
}

// File systems whose server decides who may write, whatever the caller's
// capabilities.
bool decided_elsewhere(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0x6969:      // NFS
        case 0x65735546:  // FUSE
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
            return true;
        default:
            return false;
    }
}

}  // namespace

bool directory_writes_all(Directory *d) {
    if (directory_facts(d).writes_all < 0) {
        bool all = false;
        struct statfs fs {};
        int fd = -1;
        if (overrides_permissions() && directory_fd(d, fd).ok() &&
            fstatfs(fd, &fs) == 0)
            all =
                (fs.f_flags & ST_RDONLY) == 0 && !decided_elsewhere(fs.f_type);
        directory_facts(d).writes_all = all ? 1 : 0;
    }
    return directory_facts(d).writes_all == 1;
}
