// Runs a command and records its wall time, its processor time and peak
// resident memory, the latter two as the kernel accounts them for the
// child and everything it waited for (so a shell loop reports the sum of
// its processes' time and its largest process).
//
//   measure RESULT_FILE [--log FILE] COMMAND [ARG...]
//
// RESULT_FILE receives one line: "SECONDS PEAK_KIB EXIT_STATUS CPU_SECONDS"
// (CPU_SECONDS is user plus system time). With --log the command's
// standard output and standard error go to FILE, so that what it printed
// can be checked, and why it failed read, after a run whose own output a
// timer throws away. The exit status of measure is the command's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char **argv) {
    int command = 2;
    const char *output = nullptr;
    if (argc > 3 && std::strcmp(argv[2], "--log") == 0) {
        output = argv[3];
        command = 4;
    }
    if (argc <= command) {
        std::fprintf(stderr,
                     "usage: %s RESULT_FILE [--log FILE] COMMAND [ARG...]\n",
                     argv[0]);
        return 2;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (output != nullptr) {
            const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
                std::perror(output);
                _exit(127);
            }
            close(fd);
        }
        execvp(argv[command], argv + command);
        std::perror(argv[command]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 2;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) +
        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    const int code =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const auto cpu = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) +
               static_cast<double>(t.tv_usec) / 1e6;
    };
    std::fprintf(out, "%.3f %ld %d %.3f\n", seconds, usage.ru_maxrss, code,
                 cpu(usage.ru_utime) + cpu(usage.ru_stime));
    std::fclose(out);
    return code;
}
