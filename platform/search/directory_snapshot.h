// The names of one directory as they were when it was read, kept in one
// buffer so that a directory of a hundred thousand entries stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "errors.h"

class DirectorySnapshot {
  public:
    /// Reads every name of the directory open as `fd` that matches
    /// `pattern` (see name_matches) and puts them in order: "." and ".."
    /// first, then the rest in byte order. Cause::no_memory when the names
    /// do not fit in memory.
    Status read(int fd, const char *pattern);

    std::size_t size() const { return offsets_.size(); }
    const char *name(std::size_t i) const {
        return names_.data() + offsets_[i];
    }
    /// What the directory said the entry was when it was read (DT_REG,
    /// DT_DIR, ..., DT_UNKNOWN): a hint, not a look at the entry.
    unsigned char type(std::size_t i) const {
        return static_cast<unsigned char>(names_[offsets_[i] - 1]);
    }

  private:
    /// Every name with its type before it and its NUL after it, one after
    /// another.
    std::vector<char> names_;
    std::vector<std::uint32_t> offsets_;  ///< where each name starts
};
