// A second, unprivileged user for tests of what other users can do to a
// run by root: a forked child that gives up root for good before it runs
// a function of the test, tells the test when it is ready (its watches in
// place), stops when told and is killed when it outlives its deadline.
// And the inotify watches with deadlines that such a user times its moves
// by.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// Who the second user is: nobody and nogroup on Debian.
constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;

/// Why no second user can be had here, or "" when one can.
std::string other_user_unavailable();

/// Skips the current test, with the reason, where no second user can be
/// had. Used in a test body or a fixture's SetUp.
#define SKIP_WITHOUT_OTHER_USER()                                    \
    do {                                                             \
        const std::string other_user_why = other_user_unavailable(); \
        if (!other_user_why.empty()) GTEST_SKIP() << other_user_why; \
    } while (0)

/// What the function run as the other user has of the test.
class OtherUserLink {
  public:
    OtherUserLink(int ready_fd, int stop_fd, int notes_fd)
        : ready_fd_(ready_fd), stop_fd_(stop_fd), notes_fd_(notes_fd) {}
    /// Lets the test go on from OtherUser::wait_ready.
    void ready();
    /// Readable once the test has said stop: poll it beside other waits.
    int stop_fd() const { return stop_fd_; }
    /// Whether the test has said stop, without waiting.
    bool stop_requested() const;
    /// A line for the test (OtherUser::notes); a few short ones at most.
    void note(const std::string &line);

  private:
    int ready_fd_;
    int stop_fd_;
    int notes_fd_;
};

class OtherUser {
  public:
    using Body = std::function<int(OtherUserLink &)>;
    /// Forks; the child drops every supplementary group, then sets its
    /// real, effective and saved group and user ids to `gid` and `uid`,
    /// checks that root is gone, and exits with what `body` returns
    /// (OtherUser::SETUP_FAILED when it could not become the user or the
    /// body threw). Throws when the fork fails.
    explicit OtherUser(const Body &body, uid_t uid = OTHER_UID,
                       gid_t gid = OTHER_GID);
    ~OtherUser();  ///< kills the child if it still runs
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    /// Waits at most `timeout_ms` for the child's ready(); false when it
    /// ended or the time ran out first.
    bool wait_ready(int timeout_ms = 5000);
    /// Says stop, waits at most `timeout_ms` for the child's end and kills
    /// it then. Returns its exit code, or -1 when it had to be killed or
    /// died of a signal. Later calls return the same.
    int finish(int timeout_ms = 5000);
    /// The child's notes, one per line, as far as they came.
    const std::vector<std::string> &notes() const { return notes_; }
    /// The notes as one text, for assertion messages.
    std::string notes_text() const;
    /// The child's process id, for a signal of the test's own.
    pid_t pid() const { return pid_; }

    static constexpr int SETUP_FAILED = 120;

  private:
    void read_notes(int timeout_ms);
    pid_t pid_ = -1;
    int ready_fd_ = -1;
    int stop_fd_ = -1;
    int notes_fd_ = -1;
    bool finished_ = false;
    int exit_code_ = -1;
    std::string partial_note_;
    std::vector<std::string> notes_;
};

/// One inotify event as read: `name` is "" for the watched object itself.
struct WatchEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::string name;
};

/// An inotify instance (close-on-exec) whose events are read with
/// deadlines.
class Watcher {
  public:
    Watcher();  ///< throws when inotify is not to be had
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    /// Watches `path` for the events of `mask`; throws when it cannot.
    int add(const std::string &path, std::uint32_t mask);
    /// The next event, waiting at most `timeout_ms` (0: only what is
    /// queued already); nothing when the time ran out, or as soon as
    /// `stop_fd` (when not -1) became readable.
    std::optional<WatchEvent> next(int timeout_ms, int stop_fd = -1);
    /// Waits at most `timeout_ms` for an event with a bit of `mask` on
    /// `name` ("" for the watched object itself); the events before it
    /// are dropped. Nothing on timeout or stop.
    std::optional<WatchEvent> wait_for(std::uint32_t mask,
                                       const std::string &name, int timeout_ms,
                                       int stop_fd = -1);
    /// Every event queued now, waiting for none.
    std::vector<WatchEvent> drain();

  private:
    bool fill(int timeout_ms, int stop_fd);
    int fd_ = -1;
    std::vector<WatchEvent> queued_;
    std::size_t next_ = 0;
};

/// The inotify event bits of `mask` by name, for messages: "IN_OPEN|..."
std::string event_names(std::uint32_t mask);
