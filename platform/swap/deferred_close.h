// Internal to platform/: the last close of a file that is gone, done on a
// thread of its own. An original that a copy has replaced by name is freed
// by its last close (its blocks, its inode, its pages), which nothing
// waits for: done in line, it took about as long as the flush of the
// directory for a small file, and longer for a large one.
#pragma once

/// Closes `fd` soon, on another thread with every signal blocked; at once
/// where that thread cannot be had or has enough to do already.
void close_later(int fd);

/// Returns once every descriptor handed to close_later is closed: before
/// the free space is asked again when it did not suffice.
void wait_for_closes();
