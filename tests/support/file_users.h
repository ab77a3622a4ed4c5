// Other processes that use a file while the layer works on it: one that
// holds it open, mapped or locked, and one that appends to it.
#pragma once

#include <sys/types.h>

#include <string>

/// A child process that keeps `path` in use as `how` says until this is
/// destroyed: 'r' open for reading, 'w' open for writing, 'm' mapped
/// shared and writable with its descriptor closed; open for reading with
/// a lock: 'f' a shared flock, 'F' an exclusive flock, 'p' a POSIX read
/// lock, 'o' an OFD read lock; 'u' the `count` byte-range locks of
/// UnrelatedLocks.
class HeldOpen {
  public:
    HeldOpen(const std::string &path, char how, int count = 0);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool ready_ = false;
};

/// A child process that holds `count` POSIX locks on `count` separate byte
/// ranges of the scratch file `path` (made for the purpose) until this is
/// destroyed: as many lines in the kernel's table of locks, none of them on
/// a file that the test rewrites.
class UnrelatedLocks {
  public:
    UnrelatedLocks(const std::string &path, int count);
    ~UnrelatedLocks();
    UnrelatedLocks(const UnrelatedLocks &) = delete;
    UnrelatedLocks &operator=(const UnrelatedLocks &) = delete;
    bool ready() const { return held_.ready(); }

  private:
    HeldOpen held_;
};

/// A child that opens `path` for appending (its open waits while the layer
/// holds a lease) and says so, then writes `text` when told and ends.
class PausedWriter {
  public:
    PausedWriter(const std::string &path, std::string text);
    ~PausedWriter();
    PausedWriter(const PausedWriter &) = delete;
    PausedWriter &operator=(const PausedWriter &) = delete;
    /// Waits at most `timeout_ms` for the open to have returned.
    bool wait_opened(int timeout_ms);
    /// Lets it write and close; true when it did so without fail.
    bool write_and_end();

  private:
    pid_t pid_ = -1;
    int opened_fd_ = -1;
    int go_fd_ = -1;
};

/// Starts a child that opens `path` for appending, writes `text` and ends.
/// Its open waits while the layer holds a lease on the file.
pid_t start_appender(const std::string &path, const std::string &text);

/// Waits for a child, at most 10 s; true when it exited with status 0 in
/// that time (it is killed after).
bool child_succeeded(pid_t pid);
