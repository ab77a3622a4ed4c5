// Internal to platform/: why a step failed, kept whole until it is shown.
//
// Inside the layer every helper that can fail returns a Status: the system
// call that failed and its errno, or what the layer found itself (a writer
// waiting, a lock, a copy that reads back wrong). Decisions are taken on
// the Status. Each platform call turns it into its return code at its end,
// in one place (finish), and keeps it there, with the call's paths, as the
// last failure, which console_cause shows the user.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform.h"

/// What the layer found, when no system call failed.
enum class Cause : unsigned char {
    none,       ///< success
    system,     ///< a system call failed: see Status::detail and Status::err
    writer,     ///< another process has the file open for writing
    locked,     ///< another process holds a lock on the file
    no_lease,   ///< no lease to be had: nobody can be shown not to write it
    changed,    ///< the file changed while it was copied
    differs,    ///< the copy read back from the device differs
    directory,  ///< a directory, where a file was meant
    not_plain,  ///< a symlink, FIFO, socket or device, where a file was meant
    foreign,    ///< a file of another user, where one's own was meant
    linked,     ///< a file with more than one hard link
    unchangeable,  ///< immutable or append-only
    verity,        ///< protected by fs-verity, which a copy cannot carry
    encrypted,     ///< encrypted otherwise than a copy in its directory
    nodefrag,      ///< marked not to be defragmented (detail: by what)
    project,       ///< of another project than its directory passes on
    not_kept,      ///< the copy would not keep something of the file (detail)
    no_room,       ///< the copy needs the space kept for root
    full,          ///< the copy does not fit in the free space at all
    leftover,      ///< an entry is under the temporary name already
    not_listed,    ///< the name no longer holds the file that was listed
    not_copied,    ///< the name no longer holds the file that was copied
    copy_gone,     ///< the temporary name no longer holds the copy
    not_swap,      ///< not a file of the rewrite that DosCopy began
    vanished,      ///< the directory is gone or no longer the one listed
    no_directory,  ///< a directory named by its text is not there
    no_name,       ///< a path that ends in "/", where a file was meant
    stalled,       ///< a write made no progress
    no_memory,     ///< memory ran out
    no_more,       ///< a search has nothing more: no failure
    lies_worse,    ///< the copy is kept out (kept_out): no failure
};

struct Status {
    Cause cause = Cause::none;
    int err = 0;  ///< errno, for Cause::system (and Cause::no_lease)
    /// The system call that failed, or what the cause needs told: what the
    /// copy would not keep, by what a file is marked.
    const char *detail = nullptr;
    bool ok() const { return cause == Cause::none; }
};

/// `call` failed with `err`.
inline Status system_failure(const char *call, int err) {
    return {Cause::system, err, call};
}

/// The layer found `cause`; `what` tells more where the cause needs it.
inline Status found(Cause cause, const char *what = nullptr) {
    return {cause, 0, what};
}

/// The code a platform call returns for `s`.
APIRET api_code(const Status &s);

/// Ends a platform call: keeps `s` as the last failure when it is one
/// (`step` as the user would say it, "copy" or "listing", of `path`, and
/// `to` where the step has a second path; `temp`, the temporary path a
/// copy was to take, for a cause that names it) and returns its code.
APIRET finish(const Status &s, const char *step, const char *path,
              const char *to = nullptr, const char *temp = nullptr);

/// The last failure kept by finish, as one line without the program's
/// name ("copy of /a/b: another process has the file open for writing"),
/// in pieces of text and paths by turns, text first, so that the paths can
/// be shown escaped: "copy of ", "/a/b", ": another process...". The
/// pieces from `cause_from` on are the cause; those before it, the step
/// and its paths.
struct FailureText {
    std::vector<std::string> pieces;
    std::size_t cause_from = 0;
};
/// False when no call has failed.
bool last_failure(FailureText &out);
