// Internal to platform/: where one keystroke ends in the bytes that a
// terminal sends. Keys without a character of their own (arrows, function
// keys, Alt with a key) arrive as escape sequences; the Escape key alone is
// a single ESC, told apart from the start of a sequence only by what
// follows it.
#pragma once

#include <cstddef>

inline constexpr unsigned char KEY_ESC = 0x1b;

/// The length of the keystroke at the start of `bytes` (`count` > 0).
/// Returns 0 when the bytes begin an escape sequence that bytes still to
/// come may complete; with `final` set, decides on what is there and
/// never returns 0. A keystroke longer than one byte always begins with
/// ESC and is an extended key.
std::size_t keystroke_length(const unsigned char *bytes, std::size_t count,
                             bool final);
