// Internal to platform/: the data of the file that the next copy will come
// to is asked of the device while the current copy is being flushed, so
// that on a disk the wait for the one hides behind the wait for the other.
#pragma once

#include <string>

#include "directories.h"
#include "unique_fd.h"

/// Starts reading, up to a bounded size, the file that the listing of `dir`
/// is to hand out next (the listing mark's `upcoming`), unless that is
/// `current`. Its descriptor is kept for read_ahead_take.
void read_ahead_start(Directory *dir, const std::string &current);

/// The descriptor opened for `name` in `dir` by read_ahead_start, or none;
/// whatever else was started is dropped, its pages with it.
UniqueFd read_ahead_take(Directory *dir, const std::string &name);
