// The texts of the command line and the final reports, byte for byte, on
// the built binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"

namespace {

// Both streams end up in one string, so a test that expects only standard output also fails on any
// stray error text.
struct Outcome {
    std::string out;  ///< standard output, then anything on standard error
    int code;
};

// The binary's path goes ahead of `args`, so run({}) starts it with no argument at all.
Outcome run(const std::vector<std::string> &args) {
    std::vector<std::string> argv{PACKWALK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv);
    return {r.out + r.err, r.exit_code()};
}

TEST(CommandLine, NoArgumentPrintsUsageAndFails) {
    Outcome o = run({});
    EXPECT_EQ(o.out, USAGE);
    EXPECT_EQ(o.code, 1);
}

TEST(CommandLine, SecondArgumentMustBeExactlyDashS) {
    ScopedTempDir dir;
    // Wrong case, an extra dash, no dash, a longer text; the empty string still counts as a second
    // argument and must not pass for an omitted one.
    for (const char *bad : {"-S", "--s", "s", "-s-", ""}) {
        Outcome o = run({dir.dir(), bad});
        EXPECT_EQ(o.out, std::string(TEXT_BAD_SWITCH) + "\n") << bad;
        EXPECT_EQ(o.code, 1) << bad;
    }
}

TEST(CommandLine, EmptyDirectoryCompletes) {
    ScopedTempDir dir;
    Outcome o = run({dir.dir()});
    EXPECT_EQ(o.out, BANNER + COMPLETED_REPORT);
    EXPECT_EQ(o.code, 0);
}

TEST(CommandLine, MissingDirectoryIsRefusedBeforeTheBanner) {
    ScopedTempDir dir;
    // Never created, so opening it fails; its trailing slash must come back in both messages.
    const std::string missing = dir.dir() + "nothing-here/";
    Outcome o = run({missing});
    // Standard output, then the cause on standard error.
    EXPECT_EQ(o.out, TEXT_CANNOT_READ_ARGUMENT + missing + "\n" +
                         TEXT_CAUSE_PREFIX + "opening of " + missing +
                         ": no such directory\n");
    EXPECT_EQ(o.code, 1);
}

TEST(CommandLine, HelpAndVersionAsTheOnlyArgument) {
    // The same text as without arguments, but here it was asked for, so the code is 0 instead of
    // 1.
    Outcome help = run({"--help"});
    EXPECT_EQ(help.out, USAGE);
    EXPECT_EQ(help.code, 0);
    Outcome version = run({"--version"});
    EXPECT_EQ(version.out, std::string(TEXT_VERSION) + "\n");
    EXPECT_EQ(version.code, 0);
}

}  // namespace
