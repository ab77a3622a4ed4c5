#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>

#include "directory_tree.h"
#include "errors.h"
#include "path_parts.h"
#include "platform.h"

// Linux grows the main thread's stack at fault time up to the soft limit
// in force then, so raising the limit at start is enough.
APIRET reserve_stack(unsigned long bytes) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_STACK, &limit) != 0)
        return api_error_from_errno(errno);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes)
        return NO_ERROR;
    const bool hard_too_low =
        limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes;
    // Short of the request, as much as the hard limit allows still helps.
    limit.rlim_cur = hard_too_low ? limit.rlim_max : bytes;
    if (setrlimit(RLIMIT_STACK, &limit) != 0)
        return api_error_from_errno(errno);
    return hard_too_low ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR;
}

APIRET open_named_directory(const char *pattern) {
    const std::string text = split_path(pattern).directory;
    int err = tree_open_named(text);
    if (err != 0) return api_error_from_directory_errno(err);
    // Opened is not yet readable: a listing can still fail.
    DirectoryRef dir;
    err = tree_find(text, dir);
    if (err != 0) return api_error_from_directory_errno(err);
    const int fd = tree_fd(dir.get());
    if (fd < 0) return api_error_from_directory_errno(errno);
    alignas(dirent64) char buffer[1024];
    if (lseek(fd, 0, SEEK_SET) < 0 || getdents64(fd, buffer, sizeof buffer) < 0)
        return api_error_from_directory_errno(errno);
    return NO_ERROR;
}
