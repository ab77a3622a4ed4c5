// Directories parked at will: in a forked child whose limit of open files is
// so low that the layer holds only a few directories open, every search of
// another directory parks the directory used longest ago.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform.h"

/// With this limit of open files the layer holds 8 directories open.
constexpr rlim_t FEW_DESCRIPTORS = 40;
constexpr int DIRECTORIES_HELD = 8;

/// Lowers this process's limit of open files to FEW_DESCRIPTORS and opens
/// `top` (a directory's path with its "/") as the named directory. False
/// when either fails. For a forked child only: the limit stays.
inline bool hold_few_directories(const std::string &top) {
    const struct rlimit few { FEW_DESCRIPTORS, FEW_DESCRIPTORS };
    return setrlimit(RLIMIT_NOFILE, &few) == 0 &&
           open_named_directory((top + "*.*").c_str()) == NO_ERROR;
}

/// Opens a search of each directory of `directories` (paths with their
/// "/") and keeps it open, so that each opened takes the place of the one
/// used longest ago. The handles of the searches that opened.
inline std::vector<HDIR> open_searches(
    const std::vector<std::string> &directories) {
    std::vector<HDIR> handles;
    for (const std::string &d : directories) {
        FILEFINDBUF3 buf{};
        HDIR handle = HDIR_CREATE;
        ULONG count = 1;
        if (DosFindFirst((d + "*.*").c_str(), &handle, FILE_DIRECTORY, &buf,
                         sizeof buf, &count, FIL_STANDARD) == NO_ERROR)
            handles.push_back(handle);
    }
    return handles;
}
