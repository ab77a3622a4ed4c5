// The searches that are open, by handle.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "directory_snapshot.h"
#include "platform.h"

/// One open search. It holds no descriptor between calls, so that a
/// descent of thousands of levels needs no more than the default limit of
/// open files: the directory is opened again by its path for each call.
struct open_search {
    std::string directory;  ///< as the pattern gave it
    dev_t device = 0;       ///< identity of the directory that was read
    ino_t inode = 0;
    ULONG attribute = 0;  ///< the search attribute
    DirectorySnapshot names;
    std::size_t next = 0;  ///< index of the next name to look at
};

/// Handles are small numbers, never HDIR_CREATE; a closed one is reused.
class SearchTable {
  public:
    HDIR add(std::unique_ptr<open_search> search);
    open_search *find(HDIR handle);
    /// Frees the search and its snapshot; false when it was not open.
    bool remove(HDIR handle);

  private:
    std::vector<std::unique_ptr<open_search>> slots_;  ///< handle - 1
    std::vector<std::size_t> free_;
};
