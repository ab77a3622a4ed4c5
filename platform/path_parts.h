// Internal to platform/: a path as the directory that holds it and the last
// name in it, the one split that searches, copies and renames all make.
#pragma once

#include <string>

struct path_parts {
    std::string directory;  ///< up to and including the last "/", or "."
    std::string last;       ///< what follows the last "/"
};

/// Splits `path` at its last "/". The slash stays with the directory, so
/// that "/x" names x in the root.
path_parts split_path(const char *path);
