// What `main` does with the command line and the run's outcome, against
// the fake platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"

namespace {

int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    static std::string name = "packwalk";
    argv.push_back(name.data());
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_command_line(static_cast<int>(args.size() + 1), argv.data());
}

const std::string BANNER =
    "\n\n!!! Press the Escape Key to Stop - DO NOT Press Ctrl-Break !!!\n\n";

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
        fake().add_file("/d/a");
        fake().add_dir("/d/s");
        fake().add_file("/d/s/b");
    }
};

TEST_F(CommandLine, RefusalsTouchNothing) {
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"/d/", "-S"}), 1);
    EXPECT_EQ(run({"/d/", "--s"}), 1);
    EXPECT_EQ(run({"/missing/"}), 1);
    EXPECT_EQ(fake().output.find("!!!"), std::string::npos);
    EXPECT_NE(fake().output.find("Second parm can only be -s\n"),
              std::string::npos);
    EXPECT_NE(
        fake().output.find("packwalk: Cannot Read Directory - /missing/\n"),
        std::string::npos);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(CommandLine, FinishedRunReportsAndSwitchesVerificationOnThenOff) {
    EXPECT_EQ(run({"/d/", "-s"}), 0);
    EXPECT_EQ(fake().output, BANNER + "/d/a ... Done\n/d/s/b ... Done\n" +
                                 "\npackwalk: Completed Without Errors\n\n");
    EXPECT_EQ(fake().calls.front(), "verify 1");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

TEST_F(CommandLine, ThreeArgumentsMeanThisDirectoryOnly) {
    EXPECT_EQ(run({"/d/", "-s", "extra"}), 0);
    EXPECT_EQ(fake().output.find("/d/s/b"), std::string::npos);
    SetUp();
    EXPECT_EQ(run({"/d/", "junk", "-s"}), 0);
    EXPECT_EQ(fake().output.find("/d/s/b"), std::string::npos);
}

TEST_F(CommandLine, FailureReportNamesTheLastFile) {
    fake().fail_move.insert("/d/s/~~~~~~~~.$$$");
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output,
              BANNER + "/d/a ... Done\n" +
                  "/d/s/b ... Rename Failed, check file '~~~~~~~~.$$$' for "
                  "orginal data\n" +
                  "\npackwalk: An Error Occurred!!! - Check Last File:\n\n" +
                  "/d/s/b\n" +
                  "The contents may be in the file '~~~~~~~~.$$$'\n\n\n");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

TEST_F(CommandLine, UnreadableDirectoryReportNamesItAndNoTemporaryFile) {
    fake().fail_search["/d/s"] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output,
              BANNER + "/d/a ... Done\n" + "/d/s/ ... Cannot Read Directory\n" +
                  "\npackwalk: An Error Occurred!!! - Check Directory:\n\n" +
                  "/d/s/\n\n\n");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

// The cause of a failure goes to standard error after the report, and only
// after a failure.
TEST_F(CommandLine, TheCauseFollowsAFailureReportOnly) {
    struct cause_case {
        const char *what;
        void (*inject)(FakePlatform &);
        const char *errors;
    };
    const cause_case cases[] = {
        {"completed", [](FakePlatform &) {}, ""},
        {"escape", [](FakePlatform &f) { f.type_key(27); }, ""},
        {"copy", [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
         "packwalk: cause\n"},
        {"listing",
         [](FakePlatform &f) { f.fail_search["/d/s"] = ERROR_ACCESS_DENIED; },
         "packwalk: cause\n"},
    };
    for (const cause_case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.inject(fake());
        run({"/d/", "-s"});
        EXPECT_EQ(fake().errors, c.errors);
        // Standard output has had its whole report by then.
        if (!fake().errors.empty()) {
            EXPECT_EQ(fake().output_at_cause, fake().output.size());
        }
    }
}

TEST_F(CommandLine, EscapeReportDoesNotNameTheLastFile) {
    fake().type_key(27);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output,
              BANNER + "/d/a ... Done\n" +
                  "\npackwalk: Escape Pressed - Program Terminated\n\n");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

}  // namespace
