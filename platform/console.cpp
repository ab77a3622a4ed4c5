// Toward a terminal the user watches every line as it happens, and a file
// name must not be able to drive the terminal; toward a file or pipe the
// output is a record of the run and keeps the names' bytes as they are.
#include <unistd.h>

#include <cstdio>

#include "platform.h"

namespace {

bool toward_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool is_c0_or_del(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
bool starts_c1(const unsigned char *at) {
    return at[0] == 0xc2 && at[1] >= 0x80 && at[1] <= 0x9f;
}

void put_escaped(unsigned char byte) {
    std::printf("\\x%02x", static_cast<unsigned>(byte));
}

}  // namespace

void console_text(const char *text) { std::fputs(text, stdout); }

void console_path(const char *path) {
    if (!toward_terminal()) {
        std::fputs(path, stdout);
        return;
    }
    const auto *at = reinterpret_cast<const unsigned char *>(path);
    while (*at != '\0') {
        if (is_c0_or_del(*at)) {
            put_escaped(*at++);
        } else if (starts_c1(at)) {
            put_escaped(*at++);
            put_escaped(*at++);
        } else {
            std::putchar(*at++);
        }
    }
}

void console_flush() {
    if (toward_terminal()) std::fflush(stdout);
}
