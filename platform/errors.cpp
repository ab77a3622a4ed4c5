#include "errors.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "test_hooks.h"

namespace {

APIRET code_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        // A symlink where a file or directory was to be opened without
        // following one: as good as no such file there.
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        // ENOTEMPTY comes from a rename onto a directory that holds
        // entries: a name taken, as EEXIST says.
        case EEXIST:
        case ENOTEMPTY:
            return ERROR_FILE_EXISTS;
        // EFBIG: the copy would pass the file size limit (ulimit -f, with
        // SIGXFSZ ignored) or the file system's largest file; either way
        // there is no room for it, as on a full disk.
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
        // EAGAIN comes from a lease that cannot be had because the file is
        // open for writing, and from a write lease that another holds: the
        // file is in use, as EBUSY and ETXTBSY say.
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
        // EIO reaches the layer from writes and flushes (a failed write-back
        // shows at fdatasync or close) far more than from reads, whose
        // failures the read-back's comparison also catches.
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

struct Failure {
    bool kept = false;
    Status status;
    std::string step, path, to, temp;
};

Failure last;

const char *what_was_found(Cause cause) {
    switch (cause) {
        case Cause::writer:
            return "another process has the file open for writing";
        case Cause::locked:
            return "another process holds a lock on the file";
        case Cause::changed:
            return "the file changed while it was copied";
        case Cause::differs:
            return "the copy read back from the device differs from what was "
                   "written";
        case Cause::directory:
            return "it is a directory";
        case Cause::not_plain:
            return "it is not a plain file";
        case Cause::foreign:
            return "it belongs to another user";
        case Cause::linked:
            return "the file has more than one hard link";
        case Cause::unchangeable:
            return "the file is immutable or append-only";
        case Cause::verity:
            return "the file is protected by fs-verity, which a copy would "
                   "not have";
        case Cause::encrypted:
            return "the file is encrypted otherwise than a copy in its "
                   "directory would be";
        case Cause::nodefrag:
            return "the file is marked not to be defragmented";
        case Cause::project:
            return "the file's project quota ID is not the one its directory "
                   "passes on, so no copy could take its name there";
        case Cause::not_kept:
            return "the copy would not keep the file's ";
        case Cause::no_room:
            return "the copy would need the space that the file system keeps "
                   "for root";
        case Cause::full:
            return "the file system has not room enough for a copy of the "
                   "file";
        case Cause::not_listed:
            return "the name no longer holds the file that was listed";
        case Cause::not_copied:
            return "the name no longer holds the file that was copied";
        case Cause::copy_gone:
            return "the temporary name no longer holds the copy";
        case Cause::not_swap:
            return "it is not a file of the rewrite under way";
        case Cause::vanished:
            return "the directory is gone, or is no longer the one listed";
        case Cause::no_directory:
            return "no such directory";
        case Cause::no_name:
            return "the path names a directory, not a file in it";
        case Cause::stalled:
            return "a write made no progress";
        case Cause::no_memory:
            return "out of memory";
        case Cause::none:
        case Cause::system:
        case Cause::leftover:
        case Cause::no_lease:
        case Cause::no_more:
        case Cause::lies_worse:
            break;
    }
    return "";
}

// Without a lease nobody can be shown not to write the file; what the user
// can do depends on why there is none (`err`, from F_SETLEASE).
std::string no_lease_text(int err) {
    const std::string why = "so nobody can be shown not to write it";
    if (err == EACCES || err == EPERM)
        return "no lease on the file can be had by this user, " + why +
               "; run packwalk as root, or as the file's owner";
    if (err == EINVAL)
        return "this file system gives no lease on the file (or sysctl "
               "fs.leases-enable is 0), " +
               why +
               "; its files cannot be rewritten, and --keep-going passes "
               "them over";
    return std::string("no lease on the file can be had (") +
           std::strerror(err) + "), " + why;
}

// Adds `path` as a path piece, then `text`.
void add_piece(std::vector<std::string> &pieces, const std::string &path,
               const std::string &text) {
    pieces.push_back(path);
    pieces.push_back(text);
}

// What is under the temporary name may be a copy that an interrupted run
// left, the original it had just replaced, or (where names cannot be
// exchanged, and the original was unlinked) the only data of a file whose
// name is now missing; or anything else a user put there. So the user is
// shown how to remove it, and when not to. The quoting of the command is
// text, so that it is never escaped; the path inside it is split at each
// "'" for that.
void leftover_pieces(const std::string &temp, std::vector<std::string> &out) {
    const std::size_t slash = temp.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "./" : temp.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? temp : temp.substr(slash + 1);
    out.back() += ": ";
    add_piece(out, name, " is already in ");
    add_piece(out, directory,
              " (an interrupted run leaves one); delete it with rm -- '");
    std::size_t from = 0;
    for (std::size_t quote = temp.find('\'');; quote = temp.find('\'', from)) {
        const bool end = quote == std::string::npos;
        add_piece(out,
                  temp.substr(from, end ? std::string::npos : quote - from),
                  end ? "' unless a file of " : "'\\''");
        if (end) break;
        from = quote + 1;
    }
    add_piece(out, directory, " is missing, whose data it then holds");
}

}  // namespace

APIRET api_code(const Status &s) {
    switch (s.cause) {
        case Cause::none:
            return NO_ERROR;
        case Cause::system:
            return code_from_errno(s.err);
        case Cause::writer:
            return ERROR_SHARING_VIOLATION;
        case Cause::locked:
            return ERROR_LOCK_VIOLATION;
        // A file that cannot be shown to be safe from writers is refused
        // as one that may not be touched.
        case Cause::no_lease:
        case Cause::not_plain:
        case Cause::foreign:
        case Cause::linked:
        case Cause::unchangeable:
        case Cause::verity:
        case Cause::encrypted:
        case Cause::nodefrag:
        case Cause::project:
        case Cause::not_kept:
        case Cause::not_swap:
            return ERROR_ACCESS_DENIED;
        case Cause::changed:
        case Cause::differs:
            return ERROR_CRC;
        case Cause::directory:
            return ERROR_DIRECTORY;
        case Cause::no_room:
        case Cause::full:
            return ERROR_DISK_FULL;
        case Cause::leftover:
            return ERROR_FILE_EXISTS;
        case Cause::not_listed:
        case Cause::not_copied:
        case Cause::copy_gone:
        case Cause::no_name:
            return ERROR_FILE_NOT_FOUND;
        case Cause::vanished:
        case Cause::no_directory:
            return ERROR_PATH_NOT_FOUND;
        case Cause::stalled:
            return ERROR_WRITE_FAULT;
        case Cause::no_memory:
            return ERROR_NOT_ENOUGH_MEMORY;
        case Cause::no_more:
            return ERROR_NO_MORE_FILES;
        case Cause::lies_worse:
            return ERROR_NOT_BETTER;
    }
    return ERROR_GEN_FAILURE;
}

APIRET finish(const Status &s, const char *step, const char *path,
              const char *to, const char *temp) {
    // The two outcomes that are no failure are not kept as one.
    // The record is made whole before it replaces the last one, so that a
    // status is never shown with an earlier failure's step and paths.
    if (!s.ok() && s.cause != Cause::no_more && s.cause != Cause::lies_worse) {
        try {
            Failure now{true,
                        s,
                        step,
                        path != nullptr ? path : "",
                        to != nullptr ? to : "",
                        temp != nullptr ? temp : ""};
            last = std::move(now);
        } catch (...) {
            // Memory ran out: the call fails all the same, with no cause to
            // show; the earlier failure's is not this one's.
            last.kept = false;
        }
    }
    return api_code(s);
}

bool last_failure(FailureText &out) {
    if (!last.kept) return false;
    const Status &s = last.status;
    out.pieces = {last.step + " of "};
    add_piece(out.pieces, last.path, last.to.empty() ? "" : " to ");
    if (!last.to.empty()) add_piece(out.pieces, last.to, "");
    out.cause_from = out.pieces.size() - 1;
    std::string &after = out.pieces.back();
    if (s.cause == Cause::system) {
        after += std::string(": ") + std::strerror(s.err) + " (" +
                 (s.detail != nullptr ? s.detail : "?") + ")";
    } else if (s.cause == Cause::leftover) {
        leftover_pieces(last.temp, out.pieces);
    } else if (s.cause == Cause::no_lease) {
        after += ": " + no_lease_text(s.err);
    } else {
        after += std::string(": ") + what_was_found(s.cause);
        if ((s.cause == Cause::not_kept || s.cause == Cause::nodefrag) &&
            s.detail != nullptr)
            after += s.detail;
    }
    return true;
}

KeptFailure kept_failure() {
    if (!last.kept) return {};
    return {last.status, last.temp.c_str()};
}
