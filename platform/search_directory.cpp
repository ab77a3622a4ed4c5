/*
 * Opens a directory for reading; O_DIRECTORY makes anything else fail with ENOTDIR.
 */
#include "search_directory.h"

#include <fcntl.h>

int open_search_directory(const std::string &directory) {
    return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
