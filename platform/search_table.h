// The searches that are open, by handle.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "directory_snapshot.h"
#include "directory_tree.h"
#include "platform.h"

/// One open search: the directory it reads, held by descriptor, and the
/// names it found there when it opened.
struct open_search {
    DirectoryRef directory;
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
