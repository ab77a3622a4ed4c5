// Runs a program under a new pseudo-terminal, as a user at a terminal
// would: the child gets the pty as its controlling terminal and stdin,
// stdout and stderr; the test types keys and reads the screen's bytes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

class PtySession {
  public:
    /// Starts `argv[0]` with `argv` under a new pty in the foreground
    /// process group of its own session. `cwd` empty: the test's cwd.
    explicit PtySession(const std::vector<std::string> &argv,
                        const std::string &cwd = "");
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
    /// The terminal's mode as the pty master sees it now.
    struct termios mode() const;
    /// The mode the pty had when the child was started.
    const struct termios &initial_mode() const { return initial_; }
    pid_t pid() const { return pid_; }
    int master_fd() const { return master_; }

  private:
    void drain(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
    struct termios initial_ {};
};

/// True when two terminal modes agree on every flag and control character.
bool same_mode(const struct termios &a, const struct termios &b);
