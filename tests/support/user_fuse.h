// A FUSE file system that the second user mounts on a file or directory of
// their own, as any user can (libfuse and fusermount3), served by a child
// that runs as that user: the mount that a hostile user puts inside root's
// tree, which refuses root or, with allow_other and a server stopped, never
// answers.
//
// For the while, /dev/fuse is opened to every user and, where others are
// let in, /etc/fuse.conf allows users to do so (user_allow_other); both are
// put back as they were when the UserFuse goes, also after a failed
// assertion. Tests that change them take a lock first, so that two of them
// running at once do not save each other's changes as the machine's.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "other_user.h"

class UserFuse {
  public:
    /// Who may use the mount besides its owner: nobody (root gets EACCES
    /// from the kernel, without the server being asked), or everybody.
    enum class Access { owner_only, others_too };

    UserFuse() = default;
    /// Kills the server, unmounts, and restores /dev/fuse and
    /// /etc/fuse.conf.
    ~UserFuse();
    UserFuse(const UserFuse &) = delete;
    UserFuse &operator=(const UserFuse &) = delete;

    /// Why a user's FUSE mount cannot be had here (not root, no /dev/fuse,
    /// no fusermount3, the kernel without FUSE), or "".
    static std::string unavailable();

    /// Mounts on `mount_point`, a file or directory that OTHER_UID owns and
    /// can reach, and waits (bounded) until the server has taken the
    /// kernel's first request. Root of the mount: a directory holding one
    /// file, "inside", or, on a file, a file; the server keeps no attribute
    /// in the kernel's cache for any time, so every look that may ask it
    /// does. Throws when it cannot.
    void mount(const std::string &mount_point, Access access);

    /// Stops the server (SIGSTOP): from now on it answers nothing, and
    /// whatever waits for it waits until it is killed, `kill_after_ms`
    /// later at the latest; the connection then ends, and so does every
    /// wait for it (ENOTCONN). A test of a call that must not wait times
    /// the call.
    void stop_server(int kill_after_ms);

  private:
    void kill_server();

    std::string mount_point_;
    std::unique_ptr<OtherUser> server_;
    int lock_fd_ = -1;
    bool dev_fuse_changed_ = false;
    mode_t dev_fuse_mode_ = 0;
    bool conf_changed_ = false;
    bool conf_existed_ = false;
    std::string conf_saved_;
    std::mutex watch_mutex_;
    std::condition_variable watch_ended_;
    bool watch_over_ = false;
    std::thread watchdog_;
};

/// Skips the current test, with the reason, where no user's FUSE mount can
/// be had. Used in a test body or a fixture's SetUp.
#define SKIP_WITHOUT_USER_FUSE()                                   \
    do {                                                           \
        const std::string user_fuse_why = UserFuse::unavailable(); \
        if (!user_fuse_why.empty()) GTEST_SKIP() << user_fuse_why; \
    } while (0)
