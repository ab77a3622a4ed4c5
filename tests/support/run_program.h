// Runs a program as a user would from a script: in a session of its own,
// with no controlling terminal (so it never reads the keys of whoever runs
// the tests), stdin from /dev/null, and its output captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunResult {
    std::string out;  ///< everything written to stdout
    std::string err;  ///< everything written to stderr
    int status = -1;  ///< raw wait status

    /// The exit code, or -1 when the program did not exit normally.
    int exit_code() const;
    /// The signal that ended the program, or 0 when it exited.
    int signal() const;
};

/// Where a program's standard output goes, instead of being captured.
struct RunOutput {
    /// The descriptor that becomes standard output; -1: a pipe to
    /// RunResult::out.
    int fd = -1;
    /// Starts the program with SIGPIPE ignored, as some services do.
    bool sigpipe_ignored = false;
};

/// Runs `argv` (argv[0] is the program's path) in `cwd` (empty: the
/// caller's) to its end.
RunResult run_program(const std::vector<std::string> &argv,
                      const std::string &cwd = "",
                      const RunOutput &output = RunOutput{});

/// As run_program, but a program still running after `timeout_ms` is
/// killed (SIGKILL, its whole session) and `*timed_out` set; a program
/// that hangs where it must not then fails its test instead of holding it.
RunResult run_program_within(const std::vector<std::string> &argv,
                             int timeout_ms, bool *timed_out);

/// Starts `argv` in a session of its own with stdin, stdout and stderr on
/// /dev/null and returns its pid; the caller waits for it. `out_fd`, when
/// not -1, becomes standard output instead.
pid_t start_program_quietly(const std::vector<std::string> &argv,
                            int out_fd = -1);
