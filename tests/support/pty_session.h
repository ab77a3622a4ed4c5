// Runs a program under a new pseudo-terminal, as a user at a terminal
// would: the child gets the pty as its controlling terminal and stdin,
// stdout and stderr; the test types keys and reads the screen's bytes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

/// How a PtySession starts its program, beyond the defaults.
struct PtyStart {
    /// Typed at the terminal before the program starts, so that it is
    /// there (in the cooked mode, echoed) when the program first reads.
    std::string typed_ahead;
    /// Runs the program as a job of a minimal shell, which leads the
    /// session, puts the job into the foreground and reports its stops,
    /// continues and end. Without a shell the program's group is
    /// orphaned and the kernel discards Ctrl-Z.
    bool as_job = false;
    /// When set, the program starts only once the terminal has echoed
    /// this: the echo of typed-ahead keys happens asynchronously and would
    /// otherwise race with the program switching the echo off.
    std::string echo_before_start;
};

class PtySession {
  public:
    /// Starts `argv[0]` with `argv` under a new pty in the foreground
    /// process group of its own session. `cwd` empty: the test's cwd.
    explicit PtySession(const std::vector<std::string> &argv,
                        const std::string &cwd = "",
                        const PtyStart &start = PtyStart{});
    ~PtySession();  ///< kills the child if it still runs
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    /// Types raw bytes at the terminal.
    void type(const std::string &bytes);
    /// Reads output until `needle` has appeared (in everything read so far)
    /// or `timeout_ms` passed; returns whether it appeared.
    bool wait_for(const std::string &needle, int timeout_ms = 10000);
    /// Everything the child wrote so far (as the pty delivers it: "\n"
    /// becomes "\r\n" unless the child changed the output mode).
    const std::string &output() const { return output_; }
    /// Waits for the child to end, reading output meanwhile. Returns the
    /// raw wait status, or -1 on timeout.
    int wait_exit(int timeout_ms = 30000);
    /// Waits, without reading output, for the program to stop, continue
    /// or end. Returns the raw wait status, or -1 on timeout.
    int wait_change(int timeout_ms = 10000);
    /// The terminal's mode as the pty master sees it now.
    struct termios mode() const;
    /// The mode the pty had when the child was started.
    const struct termios &initial_mode() const { return initial_; }
    pid_t pid() const { return pid_; }  ///< the program's, also as a job
    int master_fd() const { return master_; }

  private:
    void drain(int timeout_ms);
    /// The next status of the program, or -1 when none came in time.
    int next_status(int timeout_ms, int options);
    void note_status(int status);
    int master_ = -1;
    pid_t pid_ = -1;
    pid_t shell_ = -1;     ///< the minimal shell of a job, else -1
    int job_events_ = -1;  ///< the shell's reports: wait statuses
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    struct termios initial_ {};
};

/// True when two terminal modes agree on every flag and control character.
bool same_mode(const struct termios &a, const struct termios &b);
