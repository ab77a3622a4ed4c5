#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

PtySession::PtySession(const std::vector<std::string> &argv,
                       const std::string &cwd) {
    struct termios mode {};
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    // A sane cooked mode, as a login shell would leave it.
    int probe_master = -1, probe_slave = -1;
    if (openpty(&probe_master, &probe_slave, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    tcgetattr(probe_slave, &mode);
    close(probe_master);
    close(probe_slave);
    initial_ = mode;

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_ = forkpty(&master, nullptr, &mode, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTSTP, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    master_ = master;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtySession::type(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("cannot type at the pty");
        done += static_cast<size_t>(n);
    }
}

void PtySession::drain(int timeout_ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool PtySession::wait_for(const std::string &needle, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        drain(static_cast<int>(left < 100 ? left : 100));
    }
    return true;
}

int PtySession::wait_exit(int timeout_ms) {
    if (reaped_) return status_;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeout_ms);
    for (;;) {
        drain(20);
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Collect what is still buffered in the pty.
            for (int i = 0; i < 5; ++i) drain(10);
            reaped_ = true;
            status_ = st;
            return st;
        }
        if (std::chrono::steady_clock::now() > end) return -1;
    }
}

struct termios PtySession::mode() const {
    struct termios t {};
    tcgetattr(master_, &t);
    return t;
}

bool same_mode(const struct termios &a, const struct termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}
