// A small tmpfs mounted for one test: another file system to stay out of.
#pragma once

#include <string>

class ScopedTmpfs {
  public:
    /// Mounts a tmpfs on the directory `at`, when this process may.
    explicit ScopedTmpfs(const std::string &at,
                         const std::string &options = "size=1m");
    /// Unmounts it, lazily, so even a test that fails half way leaves its
    /// directory removable.
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::string at_;
    bool mounted_ = false;
};
