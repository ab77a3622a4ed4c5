// The directory that a search reads, opened the same way for the search
// and for the check made before a run.
#pragma once

#include <string>

/// Opens `directory` for reading its entries. Returns the descriptor, or
/// -1 with errno set.
int open_search_directory(const std::string &directory);
