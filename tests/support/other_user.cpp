/*
 * Runs a test's function in a forked child that has given up root, and reads inotify events
 * against deadlines. Parent and child talk over three pipes: a byte says ready, the closing of the
 * stop pipe says stop, and lines of text carry the notes. The test calls wait_ready and then
 * finish, which closes the stop pipe, collects the notes and reaps the child; the destructor kills
 * a child that finish has not reaped. Watcher is separate: it queues a whole read of events and
 * hands them out one by one, so next, wait_for and drain all use up the same queue.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll would take that as no limit at all. A deadline that has passed, or is
// less than 1 ms away, gives 0: one look without waiting.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point deadline_in(int timeout_ms) {
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// The -1 left behind makes a second call do nothing and shows wait_ready and read_notes that the
// pipe is gone.
void close_if_open(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A pipe may take only part of the text, so the rest is written from where the last write ended.
// An error other than EINTR drops the rest silently.
void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Gives up root for good: a process that could still regain it would
// prove nothing about what another user can do.
std::string become(uid_t uid, gid_t gid) {
    // The groups go first and the user id last: once the user id is no longer root's, the process
    // may not change its groups any more.
    if (setgroups(0, nullptr) != 0)
        return std::string("setgroups: ") + std::strerror(errno);
    if (setresgid(gid, gid, gid) != 0)
        return std::string("setresgid: ") + std::strerror(errno);
    if (setresuid(uid, uid, uid) != 0)
        return std::string("setresuid: ") + std::strerror(errno);
    // Read back all three ids of each kind, since a saved id of 0 alone would be enough to become
    // root again.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 ||
        getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid || euid != uid ||
        suid != uid || rgid != gid || egid != gid || sgid != gid)
        return "the ids did not all change";
    if (getgroups(0, nullptr) != 0) return "supplementary groups remain";
    // Left out for uid 0, where this call succeeds by right and proves nothing.
    if (uid != 0 && setresuid(0, 0, 0) == 0) return "root could be regained";
    return "";
}

}  // namespace

std::string other_user_unavailable() {
    if (geteuid() != 0)
        return "needs root, to run a part of the test as user " +
               std::to_string(OTHER_UID);
    return "";
}

void OtherUserLink::ready() { write_all(ready_fd_, "R"); }

bool OtherUserLink::stop_requested() const {
    // finish() closes its end without writing a byte, so what poll reports here is the hang-up,
    // which comes even when only POLLIN is asked for.
    struct pollfd p = {stop_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void OtherUserLink::note(const std::string &line) {
    write_all(notes_fd_, line + "\n");
}

OtherUser::OtherUser(const Body &body, uid_t uid, gid_t gid) {
    int ready[2], stop[2], notes[2];
    // Close-on-exec, so that a program started by the test or by the body does not hold an end
    // open and hide the end of the pipe.
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(notes, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        throw std::runtime_error("pipe failed");
    }
    // Taken before the fork: if the test dies before prctl takes effect, no death signal comes,
    // but getppid() then differs from this.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        for (int fd :
             {ready[0], ready[1], stop[0], stop[1], notes[0], notes[1]})
            close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        close(ready[0]);
        // The child's own copy of the write end would keep the stop pipe from ever reaching its
        // end.
        close(stop[1]);
        close(notes[0]);
        OtherUserLink link(ready[1], stop[0], notes[1]);
        // Stays the exit code unless the body returns one: when the ids could not be changed,
        // prctl failed or the body threw.
        int code = SETUP_FAILED;
        const std::string failed = become(uid, gid);
        // Set only now: a change of ids clears it.
        if (!failed.empty()) {
            link.note("cannot become " + std::to_string(uid) + ": " + failed);
        } else if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
                   getppid() != parent) {
            link.note("cannot tie the child to the test");
        } else {
            try {
                code = body(link);
            } catch (const std::exception &e) {
                link.note(std::string("threw: ") + e.what());
            } catch (...) {
                link.note("threw");
            }
        }
        // Not exit(): that would run the test's exit handlers and flush its copied stdio buffers a
        // second time.
        _exit(code);
    }
    // With these still open here, the ready and notes pipes would not end when the child does.
    close(ready[1]);
    close(stop[0]);
    close(notes[1]);
    ready_fd_ = ready[0];
    stop_fd_ = stop[1];
    notes_fd_ = notes[0];
}

OtherUser::~OtherUser() {
    // After finish() the child is reaped and its pid may belong to another process, so it must not
    // be signalled.
    if (!finished_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_if_open(ready_fd_);
    close_if_open(stop_fd_);
    close_if_open(notes_fd_);
}

bool OtherUser::wait_ready(int timeout_ms) {
    if (ready_fd_ < 0) return false;
    const auto deadline = deadline_in(timeout_ms);
    for (;;) {
        struct pollfd p = {ready_fd_, POLLIN, 0};
        const int n = poll(&p, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c = 0;
        // A child that ended without ready() gives the end of the pipe, a read of 0, and so false.
        // The byte is used up: a second call waits for another.
        return read(ready_fd_, &c, 1) == 1;
    }
}

void OtherUser::read_notes(int timeout_ms) {
    const auto deadline = deadline_in(timeout_ms);
    while (notes_fd_ >= 0) {
        struct pollfd p = {notes_fd_, POLLIN, 0};
        const int n = poll(&p, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        char buf[4096];
        const ssize_t got = read(notes_fd_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close_if_open(notes_fd_);
            break;
        }
        // A read may end inside a line: "ab\ncd" yields the note "ab" and keeps "cd" until its
        // newline comes.
        partial_note_.append(buf, static_cast<size_t>(got));
        for (size_t nl = partial_note_.find('\n'); nl != std::string::npos;
             nl = partial_note_.find('\n')) {
            notes_.push_back(partial_note_.substr(0, nl));
            partial_note_.erase(0, nl + 1);
        }
    }
    // Reached only when the pipe has ended; a last line without a newline still counts as a note.
    if (!partial_note_.empty()) notes_.push_back(std::move(partial_note_));
    partial_note_.clear();
}

int OtherUser::finish(int timeout_ms) {
    if (finished_) return exit_code_;
    const auto deadline = deadline_in(timeout_ms);
    close_if_open(stop_fd_);  // the child sees the end of the pipe
    // Reads before reaping, so that a child blocked on a full notes pipe can end. This and the
    // loop below share about the same deadline, so the whole takes roughly timeout_ms, not twice
    // that.
    read_notes(timeout_ms);
    int status = 0;
    pid_t got = 0;
    for (;;) {
        got = waitpid(pid_, &status, WNOHANG);
        if (got != 0 || ms_until(deadline) == 0) break;
        // With no descriptors, poll is just a sleep of 2 ms.
        poll(nullptr, 0, 2);
    }
    if (got == 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        notes_.push_back("killed after " + std::to_string(timeout_ms) + " ms");
        exit_code_ = -1;
    } else {
        exit_code_ = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    finished_ = true;
    return exit_code_;
}

std::string OtherUser::notes_text() const {
    std::string out;
    for (const auto &n : notes_) out += n + "\n";
    return out;
}

Watcher::Watcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
}

Watcher::~Watcher() { close_if_open(fd_); }

int Watcher::add(const std::string &path, std::uint32_t mask) {
    const int wd = inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0)
        throw std::runtime_error("cannot watch " + path + ": " +
                                 std::strerror(errno));
    return wd;
}

// Reads what is there after waiting at most `timeout_ms`; false on
// timeout or stop.
bool Watcher::fill(int timeout_ms, int stop_fd) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms);
    // Not a timeout: next() comes round again with the time that is left.
    if (n < 0 && errno == EINTR) return true;
    // Stop wins over events that are ready at the same moment; those stay unread in the kernel.
    if (n <= 0 || (stop_fd >= 0 && p[1].revents != 0)) return false;
    alignas(struct inotify_event) char buf[64 * 1024];
    const ssize_t got = read(fd_, buf, sizeof buf);
    for (ssize_t at = 0; at < got;) {
        const auto *e =
            reinterpret_cast<const struct inotify_event *>(buf + at);
        // The name is padded with NULs to the record's length.
        queued_.push_back(
            {e->wd, e->mask, std::string(e->name, strnlen(e->name, e->len))});
        // Records vary in length: a header of 16 bytes with a padded name of 16 puts the next one
        // 32 bytes on.
        at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    return true;
}

std::optional<WatchEvent> Watcher::next(int timeout_ms, int stop_fd) {
    const auto deadline = deadline_in(timeout_ms);
    // A loop, because fill() may return true without having queued anything, after a signal or a
    // failed read.
    while (next_ >= queued_.size()) {
        queued_.clear();
        next_ = 0;
        if (!fill(ms_until(deadline), stop_fd)) return std::nullopt;
    }
    return queued_[next_++];
}

std::optional<WatchEvent> Watcher::wait_for(std::uint32_t mask,
                                            const std::string &name,
                                            int timeout_ms, int stop_fd) {
    const auto deadline = deadline_in(timeout_ms);
    for (;;) {
        auto e = next(ms_until(deadline), stop_fd);
        // Ends on the first match or when next() gives nothing. One shared bit of the mask is
        // enough, but the name must be equal.
        if (!e || ((e->mask & mask) != 0 && e->name == name)) return e;
    }
}

// next(0) empties the queue and then asks the kernel without waiting, so events that arrive
// meanwhile are taken too.
std::vector<WatchEvent> Watcher::drain() {
    std::vector<WatchEvent> out;
    while (auto e = next(0)) out.push_back(std::move(*e));
    return out;
}

std::string event_names(std::uint32_t mask) {
    static const std::pair<std::uint32_t, const char *> names[] = {
        {IN_ACCESS, "IN_ACCESS"},
        {IN_MODIFY, "IN_MODIFY"},
        {IN_ATTRIB, "IN_ATTRIB"},
        {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
        {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
        {IN_OPEN, "IN_OPEN"},
        {IN_MOVED_FROM, "IN_MOVED_FROM"},
        {IN_MOVED_TO, "IN_MOVED_TO"},
        {IN_CREATE, "IN_CREATE"},
        {IN_DELETE, "IN_DELETE"},
        {IN_DELETE_SELF, "IN_DELETE_SELF"},
        {IN_MOVE_SELF, "IN_MOVE_SELF"},
        {IN_UNMOUNT, "IN_UNMOUNT"},
        {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"},
        {IN_IGNORED, "IN_IGNORED"},
        {IN_ISDIR, "IN_ISDIR"},
    };
    std::string out;
    // Bits without an entry are left out. IN_CREATE with IN_ISDIR gives "IN_CREATE|IN_ISDIR", and
    // 0 gives "".
    for (const auto &[bit, name] : names) {
        if ((mask & bit) == 0) continue;
        if (!out.empty()) out += "|";
        out += name;
    }
    return out;
}
