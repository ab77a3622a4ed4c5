#include "errors.h"

#include <cerrno>

APIRET api_error_from_errno(int err) {
    switch (err) {
        case 0:
            return ERROR_GEN_FAILURE;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
        case ENOTEMPTY:
            return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:
            return ERROR_SHARING_VIOLATION;
        case EISDIR:
            return ERROR_DIRECTORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EINTR:
            return ERROR_INTERRUPT;
        case EIO:
            return ERROR_WRITE_FAULT;
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

APIRET api_error_from_directory_errno(int err) {
    // Gone, no directory, a symlink or another mount where one was listed:
    // not a directory that this path may lead to.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV)
        return ERROR_PATH_NOT_FOUND;
    return api_error_from_errno(err);
}
