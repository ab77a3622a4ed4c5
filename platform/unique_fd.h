// Internal to platform/: a descriptor that the layer owns. It is closed
// once, when its owner goes or takes another, and passes to another owner
// only by a move, so that no path out of a step can leave it open or close
// it twice.
#pragma once

#include <unistd.h>

#include <utility>

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    /// The descriptor, or -1 when none is held.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    /// Gives the descriptor up to the caller, unclosed.
    int release() { return std::exchange(fd_, -1); }

    /// Closes what is held, if anything, and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
