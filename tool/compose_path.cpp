#include "compose_path.h"

#include <cstring>

int compose_path(char (&out)[CCHMAXPATH], const char *head, const char *tail,
                 const char *tail2) {
    const std::size_t a = std::strlen(head);
    const std::size_t b = std::strlen(tail);
    const std::size_t c = std::strlen(tail2);
    if (a + b + c >= CCHMAXPATH) {
        out[0] = '\0';
        return 1;
    }
    // head may be out itself only when nothing moves; callers never do that.
    std::memmove(out, head, a);
    std::memcpy(out + a, tail, b);
    std::memcpy(out + a + b, tail2, c);
    out[a + b + c] = '\0';
    return 0;
}
