#include "swap/deferred_close.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Few are ever waiting: one file is swapped at a time.
constexpr int PENDING_MAX = 8;
// The thread only closes: a stack of its own this small suffices.
constexpr unsigned long CLOSER_STACK = 64ul << 10;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queued = PTHREAD_COND_INITIALIZER;
pthread_cond_t idle = PTHREAD_COND_INITIALIZER;
int pending[PENDING_MAX];
int count = 0;     // descriptors in `pending`
int closing = -1;  // the one taken from `pending` and being closed
int waiting = 0;   // callers of wait_for_closes
enum class Closer : unsigned char { not_started, running, unavailable };
Closer closer = Closer::not_started;

void *close_pending(void *) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (count == 0) pthread_cond_wait(&queued, &lock);
        const int fd = pending[--count];
        closing = fd;
        pthread_mutex_unlock(&lock);
        close(fd);
        pthread_mutex_lock(&lock);
        closing = -1;
        if (count == 0 && waiting > 0) pthread_cond_broadcast(&idle);
    }
}

// A child of fork has no closer thread: it closes what is pending itself,
// and starts a thread of its own when it needs one. The lock is held
// across the fork, so that the child finds the list whole. (The one being
// closed may be closed in the parent already, and its number given to
// another file: the child leaves it.)
void before_fork() { pthread_mutex_lock(&lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&lock); }
void after_fork_in_child() {
    for (int i = 0; i < count; ++i) close(pending[i]);
    count = 0;
    closing = -1;
    waiting = 0;
    closer = Closer::not_started;
    lock = PTHREAD_MUTEX_INITIALIZER;
    queued = PTHREAD_COND_INITIALIZER;
    idle = PTHREAD_COND_INITIALIZER;
}

// Every signal is blocked in the thread from its start, so that the
// signals that the layer holds around a swap are never taken there.
bool start_closer() {
    static const bool registered =
        pthread_atfork(before_fork, after_fork_in_parent,
                       after_fork_in_child) == 0;
    if (!registered) return false;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_attr_t attr;
    pthread_t thread{};
    bool started = pthread_attr_init(&attr) == 0;
    started =
        started &&
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_attr_setstacksize(&attr, CLOSER_STACK) == 0 &&
        pthread_create(&thread, &attr, close_pending, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace

void close_later(int fd) {
    if (fd < 0) return;
    pthread_mutex_lock(&lock);
    if (closer == Closer::not_started)
        closer = start_closer() ? Closer::running : Closer::unavailable;
    const bool handed = closer == Closer::running && count < PENDING_MAX;
    if (handed) {
        pending[count++] = fd;
        pthread_cond_signal(&queued);
    }
    pthread_mutex_unlock(&lock);
    if (!handed) close(fd);
}

void wait_for_closes() {
    pthread_mutex_lock(&lock);
    ++waiting;
    while (count > 0 || closing >= 0) pthread_cond_wait(&idle, &lock);
    --waiting;
    pthread_mutex_unlock(&lock);
}
