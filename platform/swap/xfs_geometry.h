// Internal to platform/: what XFS_IOC_FSGEOMETRY_V1 fills, as XFS's headers
// define it (they come with xfslibs-dev, which the build need not have for
// one ioctl). The kernel keeps this layout for old callers, and it holds
// all that the layer asks: the sizes of blocks and allocation groups, and
// the feature flags.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

struct xfs_fsop_geom_v1 {
    std::uint32_t blocksize, rtextsize, agblocks, agcount, logblocks, sectsize,
        inodesize, imaxpct;
    std::uint64_t datablocks, rtblocks, rtextents, logstart;
    unsigned char uuid[16];
    std::uint32_t sunit, swidth;
    std::int32_t version;
    std::uint32_t flags, logsectsize, rtsectsize, dirblocksize;
};
#define XFS_IOC_FSGEOMETRY_V1 _IOR('X', 100, struct xfs_fsop_geom_v1)
