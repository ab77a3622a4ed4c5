// Why the last platform call failed, as the layer recorded it for the
// user: a test of a refusal asserts its reason, not only that it came.
#pragma once

#include <string>

#include "errors.h"

/// The cause of a copy refused before anything is written, because it
/// would not fit in the space left to users.
inline constexpr char CAUSE_NO_ROOM[] =
    ": the copy would need the space that the file system keeps for root";

/// The cause of the last failure as the user is shown it, after the
/// paths: ": another process has the file open for writing", ": File
/// exists (openat)". Empty when no call has failed yet; a call that
/// succeeds leaves the last failure as it was.
inline std::string last_cause() {
    FailureText t;
    return last_failure(t) ? t.after : "";
}

/// The whole line of the last failure, for the message of an assertion.
inline std::string last_failure_line() {
    FailureText t;
    if (!last_failure(t)) return "no failure";
    return t.step + t.path + t.between + t.to + t.after;
}
