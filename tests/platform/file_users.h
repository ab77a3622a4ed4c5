// Other processes that use a file while the layer works on it: one that
// holds it open, mapped or locked, and one that appends to it.
#pragma once

#include <sys/types.h>

#include <string>

/// A child process that keeps `path` in use as `how` says until this is
/// destroyed: 'r' open for reading, 'w' open for writing, 'm' mapped
/// shared and writable with its descriptor closed; open for reading with
/// a lock: 'f' a shared flock, 'F' an exclusive flock, 'p' a POSIX read
/// lock, 'o' an OFD read lock.
class HeldOpen {
  public:
    HeldOpen(const std::string &path, char how);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool ready_ = false;
};

/// Starts a child that opens `path` for appending, writes `text` and ends.
/// Its open waits while the layer holds a lease on the file.
pid_t start_appender(const std::string &path, const std::string &text);

/// Waits for a child, at most 10 s; true when it exited with status 0 in
/// that time (it is killed after).
bool child_succeeded(pid_t pid);
