#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>

#include "errors.h"
#include "path_parts.h"
#include "platform.h"
#include "search_directory.h"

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

APIRET check_search_directory(const char *pattern) {
    const int fd = open_search_directory(split_path(pattern).directory);
    if (fd < 0) return api_error_from_directory_errno(errno);
    alignas(dirent64) char buffer[1024];
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    const int err = errno;
    close(fd);
    return got < 0 ? api_error_from_directory_errno(err) : NO_ERROR;
}
