// The texts of the command line and the final reports, byte for byte, on
// the built binary.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "scoped_temp_dir.h"

namespace {

struct Outcome {
    std::string out;
    int code;
};

// Runs the binary with output to a pipe; stdin from /dev/null and no
// controlling terminal matter here only in that no key is ever read.
Outcome run(const std::string &args) {
    std::string cmd = std::string("setsid ") + PACKWALK_BINARY + " " + args +
                      " </dev/null 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Outcome o{"", -1};
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        o.out.append(buf.data(), n);
    int st = pclose(p);
    o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

const char USAGE[] =
    "\nUsage: packwalk <Dir Name with terminating slash> [-s]\n\n"
    "-s parm will do all directories below as well\n\n"
    "Examples: Dir /temp1/ only:     packwalk /temp1/\n"
    "          Entire current drive: packwalk / -s\n";

const char BANNER[] =
    "\n\n!!! Press the Escape Key to Stop - DO NOT Press Ctrl-Break !!!\n\n";

TEST(CommandLine, NoArgumentPrintsUsageAndFails) {
    Outcome o = run("");
    EXPECT_EQ(o.out, USAGE);
    EXPECT_EQ(o.code, 1);
}

TEST(CommandLine, SecondArgumentMustBeExactlyDashS) {
    ScopedTempDir dir;
    for (const char *bad : {"-S", "--s", "s", "-s-", "''"}) {
        Outcome o = run(dir.dir() + " " + bad);
        EXPECT_EQ(o.out, "Second parm can only be -s\n") << bad;
        EXPECT_EQ(o.code, 1) << bad;
    }
}

TEST(CommandLine, EmptyDirectoryCompletes) {
    ScopedTempDir dir;
    Outcome o = run(dir.dir());
    EXPECT_EQ(o.out,
              std::string(BANNER) + "\npackwalk: Completed Without Errors\n\n");
    EXPECT_EQ(o.code, 0);
}

TEST(CommandLine, MissingDirectoryIsRefusedBeforeTheBanner) {
    ScopedTempDir dir;
    Outcome o = run(dir.dir() + "nothing-here/");
    EXPECT_EQ(o.out, "packwalk: Cannot Read Directory - " + dir.dir() +
                         "nothing-here/\n");
    EXPECT_EQ(o.code, 1);
}

TEST(CommandLine, HelpAndVersionAsTheOnlyArgument) {
    Outcome help = run("--help");
    EXPECT_EQ(help.out, USAGE);
    EXPECT_EQ(help.code, 0);
    Outcome version = run("--version");
    EXPECT_EQ(version.out, "packwalk " PACKWALK_VERSION "\n");
    EXPECT_EQ(version.code, 0);
}

}  // namespace
