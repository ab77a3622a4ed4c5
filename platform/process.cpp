#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

namespace {

struct StackRun {
    int (*body)(int, char **);
    int argc;
    char **argv;
    sigset_t mask;  ///< the signal mask the process started with
    int result;
};

void *run_body(void *arg) {
    auto *run = static_cast<StackRun *>(arg);
    pthread_sigmask(SIG_SETMASK, &run->mask, nullptr);
    run->result = run->body(run->argc, run->argv);
    return nullptr;
}

}  // namespace

// The main thread's stack grows only up to RLIMIT_STACK, which a service
// or a container may hold low; a thread's stack is as large as it is made.
int run_on_stack(unsigned long bytes, int (*body)(int, char **), int argc,
                 char **argv) {
    StackRun run{body, argc, argv, {}, -1};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &run.mask);
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    const long page = sysconf(_SC_PAGESIZE);
    const unsigned long rounded =
        (bytes + static_cast<unsigned long>(page) - 1) &
        ~(static_cast<unsigned long>(page) - 1);
    pthread_t thread{};
    started = started && pthread_attr_setstacksize(&attr, rounded) == 0 &&
              pthread_create(&thread, &attr, run_body, &run) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);
    return started ? run.result : -1;
}

unsigned long long clock_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000 +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000;
}
