// Why the last platform call failed, as the layer kept it: a test of a
// refusal asserts its reason, not only that it came. It asserts the
// layer's Status, so that each text the user is shown for a cause is
// written down once, in the test of those texts.
#pragma once

#include <cstring>
#include <ostream>
#include <string>

#include "errors.h"
#include "test_hooks.h"

/// The same cause, errno and detail (the system call, or what more the
/// cause names).
inline bool operator==(const Status &a, const Status &b) {
    const char *a_detail = a.detail != nullptr ? a.detail : "";
    const char *b_detail = b.detail != nullptr ? b.detail : "";
    return a.cause == b.cause && a.err == b.err &&
           std::strcmp(a_detail, b_detail) == 0;
}

/// The name of `cause` as the layer spells it: "writer".
inline const char *cause_name(Cause cause) {
    switch (cause) {
        case Cause::none:
            return "none";
        case Cause::system:
            return "system";
        case Cause::writer:
            return "writer";
        case Cause::locked:
            return "locked";
        case Cause::no_lease:
            return "no_lease";
        case Cause::changed:
            return "changed";
        case Cause::differs:
            return "differs";
        case Cause::directory:
            return "directory";
        case Cause::not_plain:
            return "not_plain";
        case Cause::foreign:
            return "foreign";
        case Cause::linked:
            return "linked";
        case Cause::unchangeable:
            return "unchangeable";
        case Cause::verity:
            return "verity";
        case Cause::encrypted:
            return "encrypted";
        case Cause::nodefrag:
            return "nodefrag";
        case Cause::project:
            return "project";
        case Cause::not_kept:
            return "not_kept";
        case Cause::no_room:
            return "no_room";
        case Cause::full:
            return "full";
        case Cause::leftover:
            return "leftover";
        case Cause::not_listed:
            return "not_listed";
        case Cause::not_copied:
            return "not_copied";
        case Cause::copy_gone:
            return "copy_gone";
        case Cause::not_swap:
            return "not_swap";
        case Cause::vanished:
            return "vanished";
        case Cause::no_directory:
            return "no_directory";
        case Cause::no_name:
            return "no_name";
        case Cause::stalled:
            return "stalled";
        case Cause::no_memory:
            return "no_memory";
        case Cause::no_more:
            return "no_more";
        case Cause::lies_worse:
            return "lies_worse";
    }
    return "(not a Cause)";
}

/// A Status in an assertion's message: "Cause::system (openat), errno 2
/// (No such file or directory)".
inline void PrintTo(const Status &s, std::ostream *os) {
    *os << "Cause::" << cause_name(s.cause);
    if (s.detail != nullptr) *os << " (" << s.detail << ")";
    if (s.err != 0)
        *os << ", errno " << s.err << " (" << std::strerror(s.err) << ")";
}

/// Why the last call failed; Cause::none when no call has failed yet. A
/// call that succeeds leaves it as it was.
inline Status last_status() { return kept_failure().status; }

/// The temporary path that the last failure names ("" where none): the
/// name under which something was found already.
inline std::string last_temp() { return kept_failure().temp; }

/// The whole line of the last failure, for the message of an assertion.
inline std::string last_failure_line() {
    FailureText t;
    if (!last_failure(t)) return "no failure";
    std::string line;
    for (const std::string &piece : t.pieces) line += piece;
    return line;
}
