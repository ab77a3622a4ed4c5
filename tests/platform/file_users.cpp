/*
 * Runs child processes that get in the way of the file layer. A holder opens, maps or locks a
 * file, reports over one pipe and stays until its other pipe is closed; an appender writes once
 * and exits, with its status as the result. Children leave through _exit, so they never return
 * into the test program.
 */
#include "file_users.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <stdexcept>

HeldOpen::HeldOpen(const std::string &path, char how) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(path.c_str(), how == 'w'   ? O_WRONLY
                                          : how == 'm' ? O_RDWR
                                                       : O_RDONLY);
        if (fd < 0) _exit(1);
        if (how == 'm') {
            void *map =
                mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) _exit(1);
            // The shared mapping outlives its descriptor, so the file stays in use with no
            // descriptor open on it.
            close(fd);
        }
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        if (how == 'f' && flock(fd, LOCK_SH) != 0) _exit(1);
        if (how == 'F' && flock(fd, LOCK_EX) != 0) _exit(1);
        if (how == 'p' && fcntl(fd, F_SETLK, &shared) != 0) _exit(1);
        if (how == 'o' && fcntl(fd, F_OFD_SETLK, &shared) != 0) _exit(1);
        char c = 'y';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    // One byte means the open and any lock are in place; end of file means the child gave up, and
    // ready() stays false.
    ready_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
}

HeldOpen::~HeldOpen() {
    close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

pid_t start_appender(const std::string &path, const std::string &text) {
    const pid_t pid = fork();
    if (pid == 0) {
        // There is no O_CREAT, so a missing file makes the child fail instead of creating a new
        // one.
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
        // WNOHANG returns 0 while the child still runs; the loop then checks the deadline and
        // sleeps 1 ms before it asks again.
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child so that it does not remain as a zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
