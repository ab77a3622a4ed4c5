// The keyboard is the controlling terminal, not standard input, so the
// Escape key works with input and output redirected. The terminal is put
// into non-canonical mode without echo on the first read from the
// foreground, so single keys arrive at once; Ctrl-C still raises SIGINT.
// The saved mode comes back at exit here, and on fatal signals and Ctrl-Z
// through the signal module.
//
// Output into a pipe most often feeds a pager (`| less`), which reads the
// same terminal and sets its mode for itself: the two would take each
// other's keys and undo each other's modes. Then the keys are the pager's,
// and the terminal is not touched at all. Whatever the mode, the reads
// never wait, since the descriptor is non-blocking: VMIN and VTIME stay as
// they are, for whoever reads the terminal next.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fatal_signals.h"
#include "platform.h"
#include "terminal/key_sequence.h"
#include "terminal/terminal_mode.h"

namespace {

constexpr int NOT_OPENED = -1;
constexpr int NO_TERMINAL = -2;

// How long the rest of an escape sequence may lag behind its ESC. A
// terminal sends a key's sequence in one piece; only a slow link splits
// it, and a lone Escape costs the user no more than this.
constexpr std::chrono::milliseconds SEQUENCE_WAIT{50};

int tty = NOT_OPENED;
bool taken = false;
struct termios saved_mode {};

// Bytes read from the terminal and not yet handed out.
unsigned char pending[64];
std::size_t pending_count = 0;

bool output_into_pipe() {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode);
}

bool have_terminal() {
    if (tty == NOT_OPENED) {
        if (!output_into_pipe())
            tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (tty < 0) tty = NO_TERMINAL;
    }
    return tty >= 0;
}

void restore_at_exit() { terminal_set_mode(tty, &saved_mode); }

// Once, from the foreground. The signal module learns the modes before the
// terminal changes, so that no signal finds it changed and unregistered.
void take_terminal() {
    if (taken || tcgetattr(tty, &saved_mode) != 0) return;
    struct termios keys = saved_mode;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    fatal_signals_set_terminal(tty, &saved_mode, &keys);
    std::atexit(restore_at_exit);
    taken = true;
    terminal_set_mode(tty, &keys);
}

// Returns whether anything came.
bool read_more() {
    if (pending_count == sizeof pending) return false;
    const long n = terminal_read(tty, pending + pending_count,
                                 sizeof pending - pending_count);
    if (n <= 0) return false;
    pending_count += static_cast<std::size_t>(n);
    return true;
}

bool buffer_full() { return pending_count == sizeof pending; }

// The keystroke at the head of the buffer; waits a short moment only when
// an escape sequence has begun and its rest may still be on its way.
std::size_t next_keystroke() {
    std::size_t length =
        keystroke_length(pending, pending_count, buffer_full());
    const auto deadline = std::chrono::steady_clock::now() + SEQUENCE_WAIT;
    while (length == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool more = false;
        if (left.count() > 0) {
            struct pollfd p {
                tty, POLLIN, 0
            };
            more = poll(&p, 1, static_cast<int>(left.count())) > 0 &&
                   (p.revents & POLLIN) != 0 && read_more();
        }
        length =
            keystroke_length(pending, pending_count, !more || buffer_full());
    }
    return length;
}

}  // namespace

APIRET KbdCharIn(KBDKEYINFO *key, USHORT wait, HKBD) {
    *key = KBDKEYINFO{};
    if (wait != IO_NOWAIT) return ERROR_NOT_SUPPORTED;
    // A job in the background neither reads the terminal nor changes it:
    // either would stop it, and the keys belong to the foreground job.
    if (!have_terminal() || !terminal_in_foreground(tty)) return NO_ERROR;
    take_terminal();
    read_more();
    if (pending_count == 0) return NO_ERROR;

    const std::size_t length = next_keystroke();
    if (pending[0] == KEY_ESC && length > 1) {
        key->chChar = 0;
        key->chScan = pending[1];
    } else {
        key->chChar = pending[0];
    }
    key->fbStatus = KBDTRF_FINAL_CHAR_IN;
    pending_count -= length;
    std::memmove(pending, pending + length, pending_count);
    return NO_ERROR;
}
