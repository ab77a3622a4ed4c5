// What `main` does with the command line and the run's outcome, against
// the fake platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"
#include "packwalk_texts.h"

namespace {

int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    static std::string name = "packwalk";
    argv.push_back(name.data());
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_command_line(static_cast<int>(args.size() + 1), argv.data());
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
        fake().add_file("/d/a");
        fake().add_dir("/d/s");
        fake().add_file("/d/s/b");
    }
    void TearDown() override { expect_the_rules_kept(); }
};

// What standard error gets when the cause of a failure is shown.
const std::string CAUSE_SHOWN = std::string(TEXT_CAUSE_PREFIX) + "cause\n";

TEST_F(CommandLine, RefusalsTouchNothing) {
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(run({"/d/", "-S"}), 1);
    EXPECT_EQ(run({"/d/", "--s"}), 1);
    EXPECT_EQ(run({"/missing/"}), 1);
    EXPECT_EQ(fake().output.find(TEXT_BANNER), std::string::npos);
    EXPECT_NE(fake().output.find(std::string(TEXT_BAD_SWITCH) + "\n"),
              std::string::npos);
    EXPECT_NE(fake().output.find(TEXT_CANNOT_READ_ARGUMENT +
                                 std::string("/missing/\n")),
              std::string::npos);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(CommandLine, FinishedRunReportsAndSwitchesVerificationOnThenOff) {
    EXPECT_EQ(run({"/d/", "-s"}), 0);
    EXPECT_EQ(fake().output,
              BANNER + done_lines("/d/", {"a", "s/b"}) + COMPLETED_REPORT);
    EXPECT_EQ(fake().calls.front(), "verify 1");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

TEST_F(CommandLine, ThreeArgumentsMeanThisDirectoryOnly) {
    EXPECT_EQ(run({"/d/", "-s", "extra"}), 0);
    EXPECT_EQ(fake().output.find("/d/s/b"), std::string::npos);
    expect_the_rules_kept();
    SetUp();
    EXPECT_EQ(run({"/d/", "junk", "-s"}), 0);
    EXPECT_EQ(fake().output.find("/d/s/b"), std::string::npos);
}

TEST_F(CommandLine, FailureReportNamesTheLastFile) {
    fake().fail_move.insert(std::string("/d/s/") + TEMP_NAME);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) +
                                 entry_line("/d/s/b", STATUS_RENAME_FAILED) +
                                 failure_report("/d/s/b"));
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

TEST_F(CommandLine, UnreadableDirectoryReportNamesItAndNoTemporaryFile) {
    fake().fail_search["/d/s"] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) +
                                 entry_line("/d/s/", STATUS_CANNOT_READ) +
                                 directory_report("/d/s/"));
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

// The cause of a failure goes to standard error after the report, and only
// after a failure.
TEST_F(CommandLine, TheCauseFollowsAFailureReportOnly) {
    struct cause_case {
        const char *what;
        void (*inject)(FakePlatform &);
        std::string errors;
    };
    const cause_case cases[] = {
        {"completed", [](FakePlatform &) {}, ""},
        {"escape", [](FakePlatform &f) { f.type_key(27); }, ""},
        {"copy", [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
         CAUSE_SHOWN},
        {"listing",
         [](FakePlatform &f) { f.fail_search["/d/s"] = ERROR_ACCESS_DENIED; },
         CAUSE_SHOWN},
        // The end of the process names a write error; a step that failed
        // as well still has its cause shown.
        {"output lost", [](FakePlatform &f) { f.output_room = BANNER.size(); },
         ""},
        {"output lost, then a copy failed",
         [](FakePlatform &f) {
             f.output_room = BANNER.size();
             f.fail_copy.insert("/d/a");
         },
         CAUSE_SHOWN},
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
        expect_the_rules_kept();
    }
}

// A run whose banner could not be written begins nothing; one whose output
// is lost later gets no report after the file in hand.
TEST_F(CommandLine, LostOutputEndsTheRunWithoutAReport) {
    struct lost_case {
        const char *what;
        std::size_t room;
        std::string printed;
        std::size_t copies;
    };
    const std::string a_done = entry_line("/d/a", STATUS_DONE);
    const lost_case cases[] = {
        {"at the banner", 0, BANNER, 0},
        {"at the first file", BANNER.size(), BANNER + a_done, 1},
    };
    for (const lost_case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake().output_room = c.room;
        EXPECT_EQ(run({"/d/", "-s"}), 1);
        EXPECT_EQ(fake().output, c.printed);
        EXPECT_EQ(fake().calls_of("copy ").size(), c.copies);
        EXPECT_EQ(fake().calls.back(), "verify 0");
        expect_the_rules_kept();
    }
}

TEST_F(CommandLine, EscapeReportDoesNotNameTheLastFile) {
    fake().type_key(27);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) + ESCAPE_REPORT);
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

}  // namespace
