// Searches hand out the names of a snapshot taken when the search opens:
// the tool adds, removes and renames entries of the very directory it is
// searching, and a live directory stream would then hand a renamed file
// out again (tmpfs does) or skip one.
#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "directories.h"
#include "errors.h"
#include "platform.h"
#include "search/directory_snapshot.h"
#include "search/entry_attributes.h"
#include "search/write_rights.h"

namespace {

/// One open search: the directory it reads, held by descriptor, and the
/// names it found there when it opened.
struct OpenSearch {
    DirectoryRef directory;
    ULONG attribute = 0;  ///< the search attribute
    DirectorySnapshot names;
    std::size_t next = 0;  ///< index of the next name to look at
};

/// Handles are small numbers, never HDIR_CREATE; a closed one is reused.
class SearchTable {
  public:
    HDIR add(std::unique_ptr<OpenSearch> search);
    OpenSearch *find(HDIR handle);
    /// Frees the search and its snapshot; false when it was not open.
    bool remove(HDIR handle);

  private:
    std::vector<std::unique_ptr<OpenSearch>> slots_;  ///< handle - 1
    std::vector<std::size_t> free_;
};

HDIR SearchTable::add(std::unique_ptr<OpenSearch> search) {
    std::size_t slot;
    if (free_.empty()) {
        slot = slots_.size();
        slots_.push_back(std::move(search));
    } else {
        slot = free_.back();
        free_.pop_back();
        slots_[slot] = std::move(search);
    }
    return static_cast<HDIR>(slot + 1);
}

OpenSearch *SearchTable::find(HDIR handle) {
    if (handle == 0 || handle > slots_.size()) return nullptr;
    return slots_[handle - 1].get();
}

bool SearchTable::remove(HDIR handle) {
    if (find(handle) == nullptr) return false;
    slots_[handle - 1].reset();
    free_.push_back(handle - 1);
    return true;
}

SearchTable searches;

constexpr ULONG KINDS_ASKED_FOR = FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM;

// An entry is wanted when every kind it is of was asked for; read-only
// and archived entries are ordinary.
bool wanted(ULONG entry_attributes, ULONG search_attribute) {
    return (entry_attributes & ~search_attribute & KINDS_ASKED_FOR) == 0;
}

// The next name of a search for files that the directory said was a plain
// file and that is not hidden, so that its data can be read ahead.
void note_upcoming(OpenSearch &search) {
    for (std::size_t i = search.next; i < search.names.size(); ++i) {
        const char *name = search.names.name(i);
        if (search.names.type(i) == DT_REG && !is_hidden_name(name)) {
            directory_mark_upcoming(search.directory.get(), name);
            return;
        }
    }
    directory_mark_upcoming(search.directory.get(), nullptr);
}

// Hands out the next name of the snapshot that still exists and is wanted,
// looked at in the directory open as `dirfd`, and records it as the entry
// that the next step in this directory is meant for. `*buf` changes only
// when an entry is handed out.
Status hand_out(OpenSearch &search, int dirfd, FILEFINDBUF3 *buf) {
    Directory *dir = search.directory.get();
    const bool writes_all = directory_writes_all(dir);
    const NodefragMarks nodefrag = nodefrag_marks(directory_flags(dir));
    FILEFINDBUF3 entry;
    FileId id;
    while (search.next < search.names.size()) {
        const char *name = search.names.name(search.next);
        const Status s = read_entry(dirfd, directory_id(dir).device, writes_all,
                                    nodefrag, name, &entry, &id);
        // A name that has gone since the snapshot is passed over; one that
        // cannot be looked at is a failure of the search, tried again by
        // the next call.
        const bool gone = s.cause == Cause::system && s.err == ENOENT;
        if (!s.ok() && !gone) return s;
        ++search.next;
        if (s.ok() && wanted(entry.attrFile, search.attribute)) {
            directory_mark_handed_out(dir, name, id);
            if (search.attribute == FILE_NORMAL) note_upcoming(search);
            *buf = entry;
            return {};
        }
    }
    return found(Cause::no_more);
}

Status open_snapshot(const PathParts &parts, ULONG attribute, FILEFINDBUF3 *buf,
                     std::unique_ptr<OpenSearch> &search) {
    DirectoryRef dir;
    Status s = directory_find(parts.directory, dir);
    if (!s.ok()) return s;
    int fd = -1;
    s = directory_fd(dir.get(), fd);
    if (!s.ok()) return s;
    search = std::make_unique<OpenSearch>();
    search->directory = dir;
    search->attribute = attribute;
    s = search->names.read(fd, parts.last.c_str());
    if (!s.ok()) return s;
    return hand_out(*search, fd, buf);
}

Status search_first(const PathParts &parts, HDIR *phdir, ULONG attribute,
                    FILEFINDBUF3 *buf) {
    try {
        std::unique_ptr<OpenSearch> search;
        const Status s = open_snapshot(parts, attribute, buf, search);
        if (s.ok()) *phdir = searches.add(std::move(search));
        return s;
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
}

Status search_next(OpenSearch &search, FILEFINDBUF3 *buf) {
    if (search.next >= search.names.size()) return found(Cause::no_more);
    // The directory itself, wherever it is now; one that cannot be found
    // again (it was parked, and has since been replaced) has nothing more.
    int fd = -1;
    const Status s = directory_fd(search.directory.get(), fd);
    if (s.cause == Cause::vanished) {
        search.next = search.names.size();
        return found(Cause::no_more);
    }
    if (!s.ok()) return s;
    try {
        return hand_out(search, fd, buf);
    } catch (const std::bad_alloc &) {
        return found(Cause::no_memory);
    }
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
    const PathParts parts = split_path(pattern);
    const APIRET rc = finish(search_first(parts, phdir, attribute, buf),
                             "listing", parts.directory.c_str());
    if (rc == NO_ERROR) *pcFileNames = 1;
    return rc;
}

APIRET DosFindNext(HDIR hdir, FILEFINDBUF3 *buf, ULONG cbBuf,
                   ULONG *pcFileNames) {
    if (pcFileNames != nullptr) *pcFileNames = 0;
    OpenSearch *search = searches.find(hdir);
    if (search == nullptr) return ERROR_INVALID_HANDLE;
    if (buf == nullptr || pcFileNames == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (cbBuf < sizeof(FILEFINDBUF3)) return ERROR_BUFFER_OVERFLOW;
    const APIRET rc = finish(search_next(*search, buf), "listing",
                             directory_key(search->directory.get()).c_str());
    if (rc == NO_ERROR) *pcFileNames = 1;
    return rc;
}

APIRET DosFindClose(HDIR hdir) {
    return searches.remove(hdir) ? NO_ERROR : ERROR_INVALID_HANDLE;
}
