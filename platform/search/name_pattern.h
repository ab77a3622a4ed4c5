// Which names a search pattern takes.
#pragma once

/// True when `name` matches `pattern`: "*" stands for any run of bytes,
/// "?" for any one byte, every other byte for itself. A pattern ending in
/// ".*" also takes a name without a dot that matches what precedes the
/// ".*", so "*.*" takes every name.
bool name_matches(const char *pattern, const char *name);
