/*
 * Runs child processes that open, map, lock or append to a file, and keeps them in step with the
 * test through pipes. A child sends one byte once it has the file as wanted, then blocks on its
 * other pipe until the parent writes a byte or closes its end. Each child leaves by _exit, so that
 * it never runs the parent's exit handlers or flushes its buffered output a second time. The
 * parent reaps them in the destructors or through child_succeeded.
 */
#include "file_users.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <stdexcept>
#include <utility>

namespace {

// Every other byte, so that no two ranges touch and merge into one lock.
bool lock_separate_bytes(int fd, int count) {
    // A count of 3 locks the bytes 0, 2 and 4. F_SETLK does not wait, so a conflicting lock gives
    // false at once.
    for (int i = 0; i < count; ++i) {
        struct flock one {};
        one.l_type = F_WRLCK;
        one.l_whence = SEEK_SET;
        one.l_start = off_t{2} * i;
        one.l_len = 1;
        if (fcntl(fd, F_SETLK, &one) != 0) return false;
    }
    return true;
}

// Forks a child joined to the parent by two pipes, one each way. Each side
// gets its own ends: `out` to write to the other side, `in` to read from
// it; the other ends are closed. `pid` is 0 in the child.
struct Joined {
    pid_t pid;
    int out;
    int in;
};

Joined fork_joined() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A read sees the end of a pipe only when no write end is left open. Without these closes
        // a child would hold its own `down` open and never notice that the parent let go.
        close(up[0]);
        close(down[1]);
        return {0, up[1], down[0]};
    }
    close(up[1]);
    close(down[0]);
    return {pid, down[1], up[0]};
}

}  // namespace

HeldOpen::HeldOpen(const std::string &path, char how, int count) {
    const Joined j = fork_joined();
    pid_ = j.pid;
    if (pid_ == 0) {
        const int fd = how == 'u' ? open(path.c_str(), O_RDWR | O_CREAT, 0600)
                                  : open(path.c_str(), how == 'w'   ? O_WRONLY
                                                       : how == 'm' ? O_RDWR
                                                                    : O_RDONLY);
        if (fd < 0) _exit(1);
        if (how == 'm') {
            void *map =
                mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) _exit(1);
            // The mapping outlives the descriptor, so from here on it alone keeps the file in use.
            close(fd);
        }
        // Start and length stay 0, which covers the whole file however far it grows. An OFD lock
        // also needs l_pid to be 0.
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        if (how == 'f' && flock(fd, LOCK_SH) != 0) _exit(1);
        if (how == 'F' && flock(fd, LOCK_EX) != 0) _exit(1);
        if (how == 'p' && fcntl(fd, F_SETLK, &shared) != 0) _exit(1);
        if (how == 'o' && fcntl(fd, F_OFD_SETLK, &shared) != 0) _exit(1);
        if (how == 'u' && !lock_separate_bytes(fd, count)) _exit(1);
        char c = 'y';
        if (write(j.out, &c, 1) != 1) _exit(1);
        while (read(j.in, &c, 1) > 0) {
        }
        _exit(0);
    }
    release_fd_ = j.out;
    char c = 0;
    // A child that failed has exited and closed its end, so the read returns 0 and ready_ stays
    // false.
    ready_ = read(j.in, &c, 1) == 1;
    close(j.in);
}

HeldOpen::~HeldOpen() {
    // Closing comes first: it ends the child's blocking read, and waiting before it would never
    // return.
    close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

UnrelatedLocks::UnrelatedLocks(const std::string &path, int count)
    : held_(path, 'u', count) {}

UnrelatedLocks::~UnrelatedLocks() = default;

PausedWriter::PausedWriter(const std::string &path, std::string text) {
    const Joined j = fork_joined();
    pid_ = j.pid;
    if (pid_ == 0) {
        // While a lease holds up this open, the byte below is not sent, and wait_opened runs into
        // its timeout.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) _exit(1);
        char c = 'y';
        if (write(j.out, &c, 1) != 1) _exit(1);
        if (read(j.in, &c, 1) != 1) _exit(1);
        const bool ok = write(fd, text.data(), text.size()) ==
                        static_cast<ssize_t>(text.size());
        _exit(close(fd) == 0 && ok ? 0 : 1);
    }
    opened_fd_ = j.in;
    go_fd_ = j.out;
}

PausedWriter::~PausedWriter() {
    // A child never told to write gets the end of the pipe instead, exits with 1 and is reaped
    // here.
    if (opened_fd_ >= 0) close(opened_fd_);
    if (go_fd_ >= 0) close(go_fd_);
    if (pid_ > 0) child_succeeded(pid_);
}

bool PausedWriter::wait_opened(int timeout_ms) {
    struct pollfd p {
        opened_fd_, POLLIN, 0
    };
    char c = 0;
    return poll(&p, 1, timeout_ms) == 1 && read(opened_fd_, &c, 1) == 1;
}

bool PausedWriter::write_and_end() {
    const char c = 'g';
    const bool told = write(go_fd_, &c, 1) == 1;
    // Giving up pid_ keeps the destructor from waiting for the same child again.
    const pid_t pid = std::exchange(pid_, -1);
    return told && child_succeeded(pid);
}

pid_t start_appender(const std::string &path, const std::string &text) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) _exit(1);
        const bool ok = write(fd, text.data(), text.size()) ==
                        static_cast<ssize_t>(text.size());
        _exit(close(fd) == 0 && ok ? 0 : 1);
    }
    return pid;
}

bool child_succeeded(pid_t pid) {
    // Well below the kernel's lease-break time (45 s): a writer that waits
    // for a lease the layer failed to give up would wait out all of it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait after it returns and leaves no
            // zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
