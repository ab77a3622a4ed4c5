// Toward a terminal the user watches every line as it happens, and a file
// name must not be able to drive the terminal; toward a file or pipe the
// output is a record of the run and keeps the names' bytes as they are.
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "errors.h"
#include "platform.h"

namespace {

bool toward_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool errors_toward_terminal() {
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

bool is_c0_or_del(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// A terminal that takes 8-bit controls reads any byte from 0x80 to 0x9F
// as one (0x9B starts a control sequence), and one that takes UTF-8 reads
// U+0080 to U+009F so; which the terminal does cannot be known, so both
// are escaped.
bool is_c1(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

// The length of the UTF-8 character at `at` when it is well formed as far
// as its lead and continuation bytes go, else 0.
std::size_t utf8_length(const unsigned char *at) {
    std::size_t n = 0;
    if (at[0] >= 0xc2 && at[0] <= 0xdf)
        n = 2;
    else if (at[0] >= 0xe0 && at[0] <= 0xef)
        n = 3;
    else if (at[0] >= 0xf0 && at[0] <= 0xf4)
        n = 4;
    for (std::size_t i = 1; i < n; ++i)
        if (at[i] < 0x80 || at[i] > 0xbf) return 0;
    return n;
}

void put_escaped(unsigned char byte, std::FILE *out) {
    std::fprintf(out, "\\x%02x", static_cast<unsigned>(byte));
}

// The backslash too: a name holding the text "\x1b" must not look like
// one holding an ESC.
void put_path_byte(unsigned char byte, std::FILE *out) {
    if (is_c0_or_del(byte) || is_c1(byte) || byte == '\\') {
        put_escaped(byte, out);
    } else {
        std::putc(byte, out);
    }
}

void put_path(const char *path, bool escaped, std::FILE *out) {
    if (!escaped) {
        std::fputs(path, out);
        return;
    }
    const auto *at = reinterpret_cast<const unsigned char *>(path);
    while (*at != '\0') {
        // A character that holds a C1 byte is escaped whole, so that what
        // is shown stays well-formed UTF-8.
        const std::size_t n = utf8_length(at);
        bool c1 = false;
        for (std::size_t i = 0; i < n; ++i) c1 = c1 || is_c1(at[i]);
        if (n > 0 && !c1) {
            std::fwrite(at, 1, n, out);
            at += n;
        } else if (n > 0) {
            for (std::size_t i = 0; i < n; ++i) put_escaped(*at++, out);
        } else {
            put_path_byte(*at++, out);
        }
    }
}

}  // namespace

void console_text(const char *text) { std::fputs(text, stdout); }

void console_path(const char *path) {
    put_path(path, toward_terminal(), stdout);
}

void console_flush() {
    if (toward_terminal()) std::fflush(stdout);
}

void console_error_text(const char *text) {
    std::fflush(stdout);
    std::fputs(text, stderr);
}

void console_error_path(const char *path) {
    std::fflush(stdout);
    put_path(path, errors_toward_terminal(), stderr);
}

bool console_errors_to_terminal() { return errors_toward_terminal(); }

void console_cause(const char *prefix) {
    FailureText t;
    if (!last_failure(t)) return;
    // After what standard output has so far, where both go to one screen.
    std::fflush(stdout);
    const bool escaped = errors_toward_terminal();
    std::fputs(prefix, stderr);
    for (std::size_t i = 0; i < t.pieces.size(); ++i) {
        if (i % 2 == 0)
            std::fputs(t.pieces[i].c_str(), stderr);
        else
            put_path(t.pieces[i].c_str(), escaped, stderr);
    }
    std::fputc('\n', stderr);
}
