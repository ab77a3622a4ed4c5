// Paths are composed by plain appending into fixed buffers of CCHMAXPATH
// bytes. A path that would not fit is never truncated: the caller is told.
#pragma once

#include "platform.h"

/// Writes `head` followed by `tail` (and `tail2` when given) into `out`.
/// Returns 0 when the whole path and its terminator fit in CCHMAXPATH
/// bytes, 1 when not; `out` then holds an empty string.
int compose_path(char (&out)[CCHMAXPATH], const char *head, const char *tail,
                 const char *tail2 = "");
