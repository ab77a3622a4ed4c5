// Searches hand out the names of a snapshot taken when the search opens:
// the tool adds, removes and renames entries of the very directory it is
// searching, and a live directory stream would then hand a renamed file
// out again (tmpfs does) or skip one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "entry_attributes.h"
#include "errors.h"
#include "path_parts.h"
#include "platform.h"
#include "search_directory.h"
#include "search_table.h"

namespace {

SearchTable searches;

constexpr ULONG KINDS_ASKED_FOR = FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM;

// An entry is wanted when every kind it is of was asked for; read-only
// and archived entries are ordinary.
bool wanted(ULONG entry_attributes, ULONG search_attribute) {
    return (entry_attributes & ~search_attribute & KINDS_ASKED_FOR) == 0;
}

// Closes a directory opened for one call when the call ends.
struct directory_descriptor {
    int fd;
    ~directory_descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Hands out the next name of the snapshot that still exists and is wanted,
// looked at in the directory open as `dirfd`. `*buf` changes only when an
// entry is handed out.
APIRET hand_out(open_search &search, int dirfd, FILEFINDBUF3 *buf) {
    FILEFINDBUF3 entry;
    while (search.next < search.names.size()) {
        const char *name = search.names.name(search.next++);
        if (read_entry(dirfd, search.device, name, &entry) &&
            wanted(entry.attrFile, search.attribute)) {
            *buf = entry;
            return NO_ERROR;
        }
    }
    return ERROR_NO_MORE_FILES;
}

APIRET open_snapshot(const char *pattern, ULONG attribute, FILEFINDBUF3 *buf,
                     std::unique_ptr<open_search> &search) {
    const path_parts parts = split_path(pattern);
    const directory_descriptor dir{open_search_directory(parts.directory)};
    if (dir.fd < 0) return api_error_from_directory_errno(errno);
    struct stat st {};
    if (fstat(dir.fd, &st) != 0) return api_error_from_directory_errno(errno);
    search = std::make_unique<open_search>();
    search->directory = parts.directory;
    search->device = st.st_dev;
    search->inode = st.st_ino;
    search->attribute = attribute;
    const int err = search->names.read(dir.fd, parts.last.c_str());
    if (err != 0) return api_error_from_directory_errno(err);
    return hand_out(*search, dir.fd, buf);
}

}  // namespace

APIRET DosFindFirst(const char *pattern, HDIR *phdir, ULONG attribute,
                    FILEFINDBUF3 *buf, ULONG cbBuf, ULONG *pcFileNames,
                    ULONG infoLevel) {
    if (pcFileNames != nullptr) *pcFileNames = 0;
    if (pattern == nullptr || phdir == nullptr || buf == nullptr ||
        pcFileNames == nullptr || infoLevel != FIL_STANDARD)
        return ERROR_INVALID_PARAMETER;
    if (*phdir != HDIR_CREATE) return ERROR_INVALID_HANDLE;
    if (cbBuf < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    try {
        std::unique_ptr<open_search> search;
        const APIRET rc = open_snapshot(pattern, attribute, buf, search);
        if (rc != NO_ERROR) return rc;
        *phdir = searches.add(std::move(search));
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}

APIRET DosFindNext(HDIR hdir, FILEFINDBUF3 *buf, ULONG cbBuf,
                   ULONG *pcFileNames) {
    if (pcFileNames != nullptr) *pcFileNames = 0;
    open_search *search = searches.find(hdir);
    if (search == nullptr) return ERROR_INVALID_HANDLE;
    if (buf == nullptr || pcFileNames == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (cbBuf < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    if (search->next >= search->names.size()) return ERROR_NO_MORE_FILES;

    const directory_descriptor dir{
        open(search->directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) return api_error_from_errno(err);
        search->next = search->names.size();  // the directory is gone
        return ERROR_NO_MORE_FILES;
    }
    // Another directory now at the same path has none of the snapshot's
    // entries: what is there is not handed out under their names.
    struct stat st {};
    if (fstat(dir.fd, &st) != 0) return api_error_from_errno(errno);
    if (st.st_dev != search->device || st.st_ino != search->inode) {
        search->next = search->names.size();
        return ERROR_NO_MORE_FILES;
    }
    const APIRET rc = hand_out(*search, dir.fd, buf);
    if (rc == NO_ERROR) *pcFileNames = 1;
    return rc;
}

APIRET DosFindClose(HDIR hdir) {
    return searches.remove(hdir) ? NO_ERROR : ERROR_INVALID_HANDLE;
}
