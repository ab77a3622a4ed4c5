// How a search pattern names a directory and the names wanted in it.
#pragma once

#include <string>

struct search_pattern {
    std::string directory;  ///< up to and including the last "/", or "."
    std::string names;      ///< what follows the last "/"
};

/// Splits `pattern` at its last "/".
search_pattern split_search_pattern(const char *pattern);

/// True when `name` matches `pattern`: "*" stands for any run of bytes,
/// "?" for any one byte, every other byte for itself. A pattern ending in
/// ".*" also takes a name without a dot that matches what precedes the
/// ".*", so "*.*" takes every name.
bool name_matches(const char *pattern, const char *name);
