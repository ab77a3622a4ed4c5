// The texts of the command line and the final reports, byte for byte, on
// the built binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"

namespace {

// Both streams end up in one string, so a test that expects only standard output also fails on any
// stray error text.
struct Outcome {
    std::string out;  ///< standard output, then anything on standard error
    int code;
};

Outcome run(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv{PACKWALK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv, cwd);
    return {r.out + r.err, r.exit_code()};
}

TEST(CommandLine, NoArgumentPrintsUsageAndFails) {
    Outcome o = run({});
    EXPECT_EQ(o.out, USAGE);
    EXPECT_EQ(o.code, 1);
}

TEST(CommandLine, SecondArgumentMustBeExactlyDashS) {
    ScopedTempDir dir;
    for (const char *bad : {"-S", "s", "-s-", ""}) {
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

// What the user has written wrong is refused in one line before the banner,
// and nothing is touched: a name without its "/" would otherwise have its
// names looked up in the parent (x beside x.bak and xx.bak rewrites
// xx.bak), and an option that is not known could be a typing error.
TEST(CommandLine, RefusesWhatItCannotTakeBeforeTheBanner) {
    ScopedTempDir dir;
    make_tree(dir.path(), {"x/", "x.bak", "xx.bak", "dir/", "dir.bak"});
    const auto before = inodes_below(dir.path());
    const std::string nope = dir / "nope";
    const std::string slash = TEXT_NEEDS_SLASH;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"x"}, slash + "x (try x/)\n"},
        {{"x", "-s"}, slash + "x (try x/)\n"},
        {{nope}, slash + nope + " (try " + nope + "/)\n"},
        {{"."}, slash + ". (try ./)\n"},
        {{"dir"}, slash + "dir (try dir/)\n"},
        {{"-h"}, slash + "-h (try ./-h" + TEXT_TRY_OR_HELP + "\n"},
        {{"--bogus"},
         TEXT_UNKNOWN_OPTION + std::string("--bogus") + TEXT_SEE_HELP + "\n"},
        {{"./", "--s"},
         TEXT_UNKNOWN_OPTION + std::string("--s") + TEXT_SEE_HELP + "\n"},
        {{nope + "/"},
         TEXT_CANNOT_READ_ARGUMENT + nope + "/\n" + TEXT_CAUSE_PREFIX +
             "opening of " + nope + "/: no such directory\n"},
        {{"x.bak/"},
         TEXT_CANNOT_READ_ARGUMENT + std::string("x.bak/\n") +
             TEXT_CAUSE_PREFIX + "opening of x.bak/: Not a directory (open)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome o = run(c.args, dir.path());
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.code, 1);
    }
    EXPECT_EQ(inodes_below(dir.path()), before);
}

// The long options stand anywhere; what is left follows the rules of the
// directory and "-s", and a directory of an option's name is reachable.
TEST(CommandLine, OptionsStandAnywhereAndADirectoryOfTheirNameIsReachable) {
    ScopedTempDir dir;
    make_tree(dir.path(), {"--all/f", "s/g"});
    const std::string d = dir.dir();
    const std::string whole =
        BANNER + done_lines(d, {"--all/f", "s/g"}) + COMPLETED_REPORT;
    EXPECT_EQ(run({"--keep-going", d, "-s"}).out, whole);
    EXPECT_EQ(run({d, "--keep-going", "-s"}).out, whole);
    EXPECT_EQ(run({d, "-s", "--keep-going"}).out, whole);
    const std::string named =
        BANNER + done_lines("./--all/", {"f"}) + COMPLETED_REPORT;
    EXPECT_EQ(run({"./--all/"}, dir.path()).out, named);
    EXPECT_EQ(run({"--", "--all/"}, dir.path()).out,
              BANNER + done_lines("--all/", {"f"}) + COMPLETED_REPORT);
}

TEST(CommandLine, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.out.rfind(USAGE + "\n" + TEXT_OPTIONS + "\n", 0), 0u)
        << help.out;
    for (const char *option :
         {"--all", "--keep-going", "--summary", "--help", "--version"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option + " "),
                  std::string::npos)
            << option;
    EXPECT_EQ(help.code, 0);
    Outcome version = run({"--version"});
    EXPECT_EQ(version.out, std::string(TEXT_VERSION) + "\n");
    EXPECT_EQ(version.code, 0);
}

}  // namespace
