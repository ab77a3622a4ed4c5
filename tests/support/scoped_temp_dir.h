// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class ScopedTempDir {
  public:
    /// Creates a new directory below `base` (default: $TMPDIR or /tmp).
    explicit ScopedTempDir(const std::string &base = "");
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;

    /// The directory's path, without a trailing "/".
    const std::string &path() const { return path_; }
    /// The directory's path with a trailing "/", as the tool takes it.
    std::string dir() const { return path_ + "/"; }
    /// path() + "/" + name.
    std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

/// Writes `contents` to a new file at `path` with mode `mode`.
void write_file(const std::string &path, const std::string &contents,
                unsigned mode = 0644);
/// `size` bytes that differ from word to word, the same for the same
/// `seed`: data whose every misplaced piece shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);
/// Writes pattern_bytes(size, seed) to a new file at `path`.
void write_pattern(const std::string &path, off_t size, unsigned seed = 1);
/// The whole contents of the file at `path`; throws when it cannot be read.
std::string read_file(const std::string &path);
/// True when something (even a dangling symlink) exists at `path`.
bool exists(const std::string &path);
/// Removes `path` and everything below it, without following symlinks.
void remove_tree(const std::string &path);
