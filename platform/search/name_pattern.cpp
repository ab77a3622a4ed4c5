#include "search/name_pattern.h"

#include <cstring>

namespace {

// Backtracking over the last "*" only: each byte of the name is revisited
// at most once per star, so long names cannot make this slow.
bool glob_matches(const char *p, const char *p_end, const char *n) {
    const char *star = nullptr;
    const char *star_name = nullptr;
    while (*n != '\0') {
        if (p != p_end && (*p == '?' || *p == *n) && *p != '*') {
            ++p;
            ++n;
        } else if (p != p_end && *p == '*') {
            star = p++;
            star_name = n;
        } else if (star != nullptr) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p != p_end && *p == '*') ++p;
    return p == p_end;
}

}  // namespace

bool name_matches(const char *pattern, const char *name) {
    const std::size_t length = std::strlen(pattern);
    const char *end = pattern + length;
    if (glob_matches(pattern, end, name)) return true;
    const bool any_extension = length >= 2 && end[-2] == '.' && end[-1] == '*';
    return any_extension && std::strchr(name, '.') == nullptr &&
           glob_matches(pattern, end - 2, name);
}
