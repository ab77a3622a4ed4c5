// What one level of descent holds: the design's fixed-size buffers. Each
// process_directory call has its own, on its own stack frame.
#pragma once

#include "platform.h"

struct directory_storage {
    char current[CCHMAXPATH];  ///< first the pattern, then the entry's path
    char temp[CCHMAXPATH];     ///< the directory's temporary path
    FILEFINDBUF3 record;
    HDIR handle;
    ULONG count;
    bool first_call;
    bool search_open;  ///< DosFindFirst succeeded and no close yet
};

/// Stack that one level of descent takes at most, with room for the calls
/// made from it.
inline constexpr unsigned long STACK_PER_LEVEL =
    sizeof(directory_storage) + 2048;

/// Every level adds at least two characters ("x/") to the path, so this
/// many levels is the deepest a path of CCHMAXPATH bytes reaches.
inline constexpr unsigned long DEEPEST_LEVEL = CCHMAXPATH / 2 + 1;

/// What the tool asks of the stack: the deepest descent plus room for the
/// platform calls at the bottom of it.
inline constexpr unsigned long STACK_NEEDED =
    DEEPEST_LEVEL * STACK_PER_LEVEL + 4ul * 1024 * 1024;
