// The command line run as main runs it, against the fake platform.
#pragma once

#include <string>
#include <vector>

#include "packwalk.h"

/// Runs run_command_line with "packwalk" and `args`; returns its exit code.
inline int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    static std::string name = "packwalk";
    argv.push_back(name.data());
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_command_line(static_cast<int>(args.size() + 1), argv.data());
}
