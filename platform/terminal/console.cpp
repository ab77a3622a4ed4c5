// Toward a terminal the user watches every line as it happens, and a file
// name must not be able to drive the terminal; toward a file or pipe the
// output is a record of the run and keeps the names' bytes as they are.
// Either way each print is written out as it ends, so that a run cut short
// (SIGTERM from cron, a power cut) leaves the record of what it did, and
// output that does not get out is noticed at once: a run whose record is
// lost must not go on, nor end as a success.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "errors.h"
#include "platform.h"

namespace {

// The first write to standard output that failed. Once one has, the
// output is broken: a later write that happens to succeed would leave a
// gap in the record that nothing shows.
Status output_status;

// After any step that may have written to standard output. The first
// failure's errno is the cause; stdio keeps the error, so a failure
// inside a print is seen at the flush that ends it.
void note_output(int written) {
    if (!output_status.ok()) return;
    if (written != 0 || std::ferror(stdout) != 0)
        output_status = system_failure("write", errno);
}

bool toward_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool errors_toward_terminal() {
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

void put_escaped(unsigned char byte, std::FILE *out) {
    std::fprintf(out, "\\x%02x", static_cast<unsigned>(byte));
}

// What is printable is what the user's locale says, as for ls; it is read
// once, for the first name shown escaped. Where it cannot be had, the C
// locale stays, in which every byte above 0x7f is escaped.
void take_the_users_locale() {
    static const bool taken = std::setlocale(LC_CTYPE, "") != nullptr;
    static_cast<void>(taken);
}

// Each character that the locale cannot print (C0 and C1 controls, DEL),
// each byte that is no character of it (an invalid or cut sequence), and
// the backslash, so that a name holding the text "\x1b" does not look like
// one holding an ESC, is shown as \xHH, byte by byte. What is left cannot
// drive the terminal.
void put_path(const char *path, bool escaped, std::FILE *out) {
    if (!escaped) {
        std::fputs(path, out);
        return;
    }
    take_the_users_locale();
    const char *at = path;
    std::size_t left = std::strlen(path);
    std::mbstate_t state{};
    while (left > 0) {
        wchar_t wide = 0;
        const std::size_t n = std::mbrtowc(&wide, at, left, &state);
        if (n == static_cast<std::size_t>(-1) ||
            n == static_cast<std::size_t>(-2)) {
            put_escaped(static_cast<unsigned char>(*at), out);
            ++at;
            --left;
            state = std::mbstate_t{};
            continue;
        }
        if (std::iswprint(static_cast<wint_t>(wide)) != 0 && wide != L'\\') {
            std::fwrite(at, 1, n, out);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                put_escaped(static_cast<unsigned char>(at[i]), out);
        }
        at += n;
        left -= n;
    }
}

}  // namespace

void console_text(const char *text) { std::fputs(text, stdout); }

void console_path(const char *path) {
    put_path(path, toward_terminal(), stdout);
}

APIRET console_flush() {
    errno = 0;
    note_output(std::fflush(stdout));
    return api_code(output_status);
}

// As the end of a process that writes to standard output must: whatever
// is still buffered, and the close itself, can fail as any write can (a
// full disk, a file system that reports at close).
APIRET console_close(const char *prefix) {
    errno = 0;
    note_output(std::fclose(stdout));
    if (output_status.ok()) return NO_ERROR;
    std::fputs(prefix, stderr);
    std::fputs("write error", stderr);
    if (output_status.err != 0) {
        std::fputs(": ", stderr);
        std::fputs(std::strerror(output_status.err), stderr);
    }
    std::fputc('\n', stderr);
    return api_code(output_status);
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
    console_flush();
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
