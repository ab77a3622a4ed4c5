// Why the last platform call failed, as the layer recorded it for the
// user: a test of a refusal asserts its reason, not only that it came.
#pragma once

#include <string>

#include "errors.h"
#include "texts.h"

/// The cause of a copy refused before anything is written, because it
/// would not fit in the space left to users, or in the free space at all.
inline constexpr char CAUSE_NO_ROOM[] =
    ": the copy would need the space that the file system keeps for root";
inline constexpr char CAUSE_FULL[] =
    ": the file system has not room enough for a copy of the file";

/// The cause of a copy refused because `directory` (with its "/") holds
/// something under the temporary name already; `quoted` is the temporary
/// path as the shell command in it quotes it.
inline std::string cause_leftover(const std::string &directory,
                                  const std::string &quoted) {
    return std::string(": ") + TEMP_NAME + " is already in " + directory +
           " (an interrupted run leaves one); delete it with rm -- '" + quoted +
           "' unless a file of " + directory +
           " is missing, whose data it then holds";
}

/// The cause of the last failure as the user is shown it, after the
/// paths: ": another process has the file open for writing", ": File
/// exists (openat)". Empty when no call has failed yet; a call that
/// succeeds leaves the last failure as it was.
inline std::string last_cause() {
    FailureText t;
    if (!last_failure(t)) return "";
    std::string cause;
    for (std::size_t i = t.cause_from; i < t.pieces.size(); ++i)
        cause += t.pieces[i];
    return cause;
}

/// The whole line of the last failure, for the message of an assertion.
inline std::string last_failure_line() {
    FailureText t;
    if (!last_failure(t)) return "no failure";
    std::string line;
    for (const std::string &piece : t.pieces) line += piece;
    return line;
}
