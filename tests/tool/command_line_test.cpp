// What `main` does with the command line and the run's outcome, against
// the fake platform.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "options.h"
#include "packwalk.h"
#include "packwalk_texts.h"
#include "run_command.h"

namespace {

// Each test starts with a fresh fake holding two files, /d/a and /d/s/b, so one lies directly in
// the argument and one a level below. The fake's rules are checked after each test as well.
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

// What standard error gets when the cause of the failure of `call` is
// shown.
std::string cause_of(const std::string &call) {
    return TEXT_CAUSE_PREFIX + ("cause of " + call) + "\n";
}

TEST_F(CommandLine, FinishedRunReportsAndSwitchesVerificationOnThenOff) {
    EXPECT_EQ(run({"/d/", "-s"}), 0);
    EXPECT_EQ(fake().output,
              BANNER + done_lines("/d/", {"a", "s/b"}) + COMPLETED_REPORT);
    // Verification is switched on before any other recorded call and off after the last; the
    // failing runs below check the second half too.
    EXPECT_EQ(fake().calls.front(), "verify 1");
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

// Three arguments mean this directory only, wherever the third stands.
struct ThreeArgumentsCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const ThreeArgumentsCase &c, std::ostream *os) { *os << c.name; }

const ThreeArgumentsCase THREE_ARGUMENTS[] = {
    {"extra_last", {"/d/", "-s", "extra"}},
    {"junk_between", {"/d/", "junk", "-s"}},
};

class ThreeArguments
    : public CommandLine,
      public ::testing::WithParamInterface<ThreeArgumentsCase> {};

TEST_P(ThreeArguments, MeanThisDirectoryOnly) {
    EXPECT_EQ(run(GetParam().args), 0);
    EXPECT_EQ(fake().output.find("/d/s/b"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreeArguments,
                         ::testing::ValuesIn(THREE_ARGUMENTS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(CommandLine, FailureReportNamesTheLastFile) {
    // Only the move of the temporary file in /d/s/ fails, so /d/a is finished first and the report
    // has to name /d/s/b instead.
    fake().fail_move.insert(std::string("/d/s/") + TEMP_NAME);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) +
                                 entry_line("/d/s/b", STATUS_RENAME_FAILED) +
                                 failure_report("/d/s/b"));
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

// The copy took the name but the device failed to record it: the report
// sends nobody to a temporary file that is not there.
TEST_F(CommandLine, FailureAfterTheNameWasTakenSaysNothingOfTheTemporaryFile) {
    fake().move_not_flushed.insert(std::string("/d/s/") + TEMP_NAME);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) +
                                 entry_line("/d/s/b", STATUS_NOT_FLUSHED) +
                                 failure_report_data_named("/d/s/b"));
    EXPECT_EQ(fake().entries.at("/d/s/b").data, "x");
    EXPECT_EQ(fake().entries.count(std::string("/d/s/") + TEMP_NAME), 0u);
}

TEST_F(CommandLine, UnreadableDirectoryReportNamesItAndNoTemporaryFile) {
    // Listing /d/s fails after /d/a is done, so both the entry line and the report carry the
    // directory's path with its trailing slash, not a file's.
    fake().fail_search["/d/s"] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) +
                                 entry_line("/d/s/", STATUS_CANNOT_READ) +
                                 directory_report("/d/s/"));
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

// The cause of a failure goes to standard error after the report, and only
// after a failure.
struct CauseCase {
    const char *name;
    void (*inject)(FakePlatform &);
    std::string errors;
};

void PrintTo(const CauseCase &c, std::ostream *os) { *os << c.name; }

const CauseCase CAUSES[] = {
    {"completed", [](FakePlatform &) {}, ""},
    {"escape", [](FakePlatform &f) { f.type_key(27); }, ""},
    {"copy", [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
     cause_of("copy /d/a -> /d/" + std::string(TEMP_NAME))},
    {"listing",
     [](FakePlatform &f) { f.fail_search["/d/s"] = ERROR_ACCESS_DENIED; },
     cause_of("findfirst /d/s/*.*")},
    // The end of the process names a write error; a step that failed
    // as well still has its cause shown.
    {"output_lost", [](FakePlatform &f) { f.output_room = BANNER.size(); }, ""},
    {"output_lost_then_a_copy_failed",
     [](FakePlatform &f) {
         f.output_room = BANNER.size();
         f.fail_copy.insert("/d/a");
     },
     cause_of("copy /d/a -> /d/" + std::string(TEMP_NAME))},
};

class TheCause : public CommandLine,
                 public ::testing::WithParamInterface<CauseCase> {};

TEST_P(TheCause, FollowsAFailureReportOnly) {
    const CauseCase &c = GetParam();
    c.inject(fake());
    run({"/d/", "-s"});
    EXPECT_EQ(fake().errors, c.errors);
    // Standard output has had its whole report by then.
    if (!fake().errors.empty()) {
        EXPECT_EQ(fake().output_at_cause,
                  std::vector<std::size_t>{fake().output.size()});
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TheCause, ::testing::ValuesIn(CAUSES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A run whose banner could not be written begins nothing; one whose output
// is lost later gets no report after the file in hand.
struct LostCase {
    const char *name;
    std::size_t room;
    std::string printed;
    std::size_t copies;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

const LostCase LOST[] = {
    {"at_the_banner", 0, BANNER, 0},
    {"at_the_first_file", BANNER.size(),
     BANNER + entry_line("/d/a", STATUS_DONE), 1},
};

class LostOutput : public CommandLine,
                   public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostOutput, EndsTheRunWithoutAReport) {
    const LostCase &c = GetParam();
    fake().output_room = c.room;
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, c.printed);
    EXPECT_EQ(fake().calls_of("copy ").size(), c.copies);
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

INSTANTIATE_TEST_SUITE_P(Places, LostOutput, ::testing::ValuesIn(LOST),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

std::string slash_refusal(const std::string &argument, const std::string &fix) {
    return TEXT_NEEDS_SLASH + argument + fix + "\n";
}

// The long options stand anywhere and come out before the rules of the
// directory and "-s" apply to what is left; "--" ends them.
struct OptionsCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    std::string output;  ///< after the banner ("" when there is none)
    bool keep_going;
};

const OptionsCase OPTIONS_CASES[] = {
    {"first",
     {"--keep-going", "/d/", "-s"},
     0,
     done_lines("/d/", {"a", "s/b"}),
     true},
    {"between",
     {"/d/", "--keep-going", "-s"},
     0,
     done_lines("/d/", {"a", "s/b"}),
     true},
    {"last",
     {"/d/", "-s", "--keep-going"},
     0,
     done_lines("/d/", {"a", "s/b"}),
     true},
    {"none", {"/d/", "-s"}, 0, done_lines("/d/", {"a", "s/b"}), false},
    // Three arguments are left: this directory alone, as without options.
    {"three_left",
     {"/d/", "--keep-going", "-s", "x"},
     0,
     done_lines("/d/", {"a"}),
     true},
    {"after_double_dash",
     {"--", "--keep-going/", "-s"},
     0,
     done_lines("--keep-going/", {"f"}),
     false},
    {"dot_slash",
     {"./--keep-going/"},
     0,
     done_lines("./--keep-going/", {"f"}),
     false},
    {"double_dash_twice", {"--", "/d/", "--"}, 1, "", false},
};

class Options : public CommandLine,
                public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(Options, AreTakenOutWhereverTheyStand) {
    fake().add_dir("--keep-going");
    fake().add_file("--keep-going/f");
    fake().add_dir("./--keep-going");
    fake().add_file("./--keep-going/f");
    const OptionsCase &c = GetParam();
    EXPECT_EQ(run(c.args), c.code);
    if (c.code == 0) {
        EXPECT_EQ(fake().output, BANNER + c.output + COMPLETED_REPORT);
    } else {
        EXPECT_EQ(fake().output, std::string(TEXT_BAD_SWITCH) + "\n");
    }
    EXPECT_EQ(options.keep_going, c.keep_going);
    EXPECT_EQ(fake().errors, "");
}

INSTANTIATE_TEST_SUITE_P(Places, Options, ::testing::ValuesIn(OPTIONS_CASES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// --all makes dotfiles and dot directories ordinary; whatever else keeps
// an entry out (a symlink, a mount) still does.
void add_dotted() {
    fake().add_file("/d/.profile", FILE_HIDDEN);
    fake().add_dir("/d/.cache", FILE_DIRECTORY | FILE_HIDDEN);
    fake().add_file("/d/.cache/f");
    fake().add_file("/d/.link", FILE_HIDDEN | FILE_SYSTEM);
    fake().add_dir("/d/.mnt", FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM);
    fake().add_file("/d/.mnt/f");
}

TEST_F(CommandLine, WithoutAllDotfilesAndDotDirectoriesAreLeftOut) {
    add_dotted();
    EXPECT_EQ(run({"/d/", "-s"}), 0);
    EXPECT_EQ(fake().output,
              BANNER + done_lines("/d/", {"a", "s/b"}) + COMPLETED_REPORT);
    EXPECT_TRUE(fake().calls_of("dot names").empty());
}

TEST_F(CommandLine, AllTakesDotfilesAndDotDirectoriesToo) {
    add_dotted();
    EXPECT_EQ(run({"/d/", "--all", "-s"}), 0);
    EXPECT_EQ(fake().output,
              BANNER + done_lines("/d/", {".profile", "a", ".cache/f", "s/b"}) +
                  COMPLETED_REPORT);
    // Before the run, not before a refusal.
    EXPECT_EQ(fake().calls.front(), "dot names shown");
}

// --keep-going: a file whose copy or delete fails keeps its line, its cause
// follows at once, and the run goes on; a failed rename still stops it.
// A run that went to its end says how many files it passed over.
struct KeepGoingCase {
    const char *name;
    void (*inject)(FakePlatform &);
    std::string lines;  ///< between the banner and the final report
    std::string report;
    std::vector<std::string> failed;  ///< each cause shown, in order
    std::vector<std::string> after;   ///< the line that each follows
};

const std::string TEMP_D = std::string("/d/") + TEMP_NAME;
const std::string TEMP_S = std::string("/d/s/") + TEMP_NAME;

std::string passed_over_report(int files) {
    return std::string("\n") + REPORT_PASSED_OVER + std::to_string(files) +
           "\n\n";
}

const KeepGoingCase KEEP_GOING_CASES[] = {
    {"copy",
     [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
     entry_line("/d/a", STATUS_COPY_FAILED) + done_lines("/d/", {"c", "s/b"}),
     passed_over_report(1),
     {"copy /d/a -> " + TEMP_D},
     {entry_line("/d/a", STATUS_COPY_FAILED)}},
    {"delete",
     [](FakePlatform &f) { f.fail_delete.insert("/d/c"); },
     done_lines("/d/", {"a"}) + entry_line("/d/c", STATUS_DELETE_FAILED) +
         done_lines("/d/", {"s/b"}),
     passed_over_report(1),
     {"delete /d/c"},
     {entry_line("/d/c", STATUS_DELETE_FAILED)}},
    {"two",
     [](FakePlatform &f) {
         f.fail_copy.insert("/d/a");
         f.fail_delete.insert("/d/s/b");
     },
     entry_line("/d/a", STATUS_COPY_FAILED) + done_lines("/d/", {"c"}) +
         entry_line("/d/s/b", STATUS_DELETE_FAILED),
     passed_over_report(2),
     {"copy /d/a -> " + TEMP_D, "delete /d/s/b"},
     {entry_line("/d/a", STATUS_COPY_FAILED),
      entry_line("/d/s/b", STATUS_DELETE_FAILED)}},
    {"rename_stops",
     [](FakePlatform &f) {
         f.fail_copy.insert("/d/a");
         f.fail_move.insert(TEMP_S);
     },
     entry_line("/d/a", STATUS_COPY_FAILED) + done_lines("/d/", {"c"}) +
         entry_line("/d/s/b", STATUS_RENAME_FAILED),
     failure_report("/d/s/b"),
     {"copy /d/a -> " + TEMP_D, "move " + TEMP_S + " -> /d/s/b"},
     {entry_line("/d/a", STATUS_COPY_FAILED), failure_report("/d/s/b")}},
    {"escape",
     [](FakePlatform &f) {
         f.fail_copy.insert("/d/a");
         f.type_key('x');
         f.type_key(27);
     },
     entry_line("/d/a", STATUS_COPY_FAILED) + done_lines("/d/", {"c"}),
     ESCAPE_REPORT,
     {"copy /d/a -> " + TEMP_D},
     {entry_line("/d/a", STATUS_COPY_FAILED)}},
};

class KeepGoing : public CommandLine,
                  public ::testing::WithParamInterface<KeepGoingCase> {};

TEST_P(KeepGoing, PassesOverAFileLeftAsItWasAndNamesItsCause) {
    const KeepGoingCase &c = GetParam();
    fake().add_file("/d/c", 0, "gamma");
    c.inject(fake());
    EXPECT_EQ(run({"--keep-going", "/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + c.lines + c.report);
    std::string errors;
    for (const std::string &call : c.failed) errors += cause_of(call);
    EXPECT_EQ(fake().errors, errors);
    // Each cause right after the line of its file.
    ASSERT_EQ(fake().output_at_cause.size(), c.after.size());
    for (std::size_t i = 0; i < c.after.size(); ++i) {
        const std::string before =
            fake().output.substr(0, fake().output_at_cause[i]);
        EXPECT_GE(before.size(), c.after[i].size());
        EXPECT_EQ(before.substr(before.size() - c.after[i].size()), c.after[i]);
    }
    // What was passed over is as it was, with nothing left beside it.
    EXPECT_EQ(fake().entries.at("/d/c").data, "gamma");
    if (fake().entries.count("/d/s/b") != 0) {
        EXPECT_EQ(fake().entries.count(TEMP_S), 0u);
    }
    EXPECT_EQ(fake().entries.count(TEMP_D), 0u);
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

INSTANTIATE_TEST_SUITE_P(Failures, KeepGoing,
                         ::testing::ValuesIn(KEEP_GOING_CASES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// The summary goes to standard error after everything else: when asked,
// or when a user watches standard error; never after a refusal.
// /d/x fails to copy; three copies take 1.5 s each.
void add_summed_tree() {
    fake().add_file("/d/a", 0, "alpha");
    fake().add_file("/d/r", FILE_READONLY, "read only");
    fake().add_file("/d/x", 0, "lost");
    fake().add_file("/d/s/b", 0, "bbb");
    fake().fail_copy.insert("/d/x");
    fake().ms_per_copy = 1500;
}

const std::string X_CAUSE = cause_of("copy /d/x -> " + TEMP_D);
const std::string KEPT_GOING_SUMMARY =
    std::string(TEXT_SUMMARY) +
    "2 Rewritten (8 Bytes), 1 Read-Only, 1 Passed Over, 4.5 s\n";

struct SummaryCase {
    const char *name;
    std::vector<std::string> args;
    bool terminal;
    std::string errors;
};

void PrintTo(const SummaryCase &c, std::ostream *os) { *os << c.name; }

const SummaryCase SUMMARIES[] = {
    {"asked",
     {"--summary", "--keep-going", "/d/", "-s"},
     false,
     X_CAUSE + KEPT_GOING_SUMMARY},
    {"terminal",
     {"--keep-going", "/d/", "-s"},
     true,
     X_CAUSE + KEPT_GOING_SUMMARY},
    {"neither", {"--keep-going", "/d/", "-s"}, false, X_CAUSE},
    {"refusal",
     {"--summary", "/d/s"},
     true,
     slash_refusal("/d/s", " (try /d/s/)")},
};

class Summary : public CommandLine,
                public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(Summary, CountsWhatTheRunDidAndItsTime) {
    const SummaryCase &c = GetParam();
    add_summed_tree();
    fake().errors_to_terminal = c.terminal;
    run(c.args);
    EXPECT_EQ(fake().errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Watchers, Summary, ::testing::ValuesIn(SUMMARIES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(CommandLine, SummaryFollowsTheCauseOfAFailureThatStopsTheRun) {
    add_summed_tree();
    EXPECT_EQ(run({"--summary", "/d/", "-s"}), 1);
    EXPECT_EQ(fake().errors,
              X_CAUSE + std::string(TEXT_SUMMARY) +
                  "1 Rewritten (5 Bytes), 1 Read-Only, 0 Passed Over, 3.0 s\n");
}

// What a later count fills in is told where it has something to say.
TEST_F(CommandLine, SummaryTellsKeptTooLongAndExtentsWhereCounted) {
    counts.kept = 3;
    counts.too_long = 1;
    counts.extents_known = true;
    counts.extents_before = 40;
    counts.extents_after = 7;
    EXPECT_EQ(run({"--summary", "/d/", "-s"}), 0);
    EXPECT_EQ(fake().errors, std::string(TEXT_SUMMARY) +
                                 "2 Rewritten (2 Bytes), 0 Read-Only, 0 Passed "
                                 "Over, 3 Kept, 1 Path Too Long, Extents 40 "
                                 "Before, 7 After, 0.0 s\n");
}

// /d/a in four extents, /d/b in two that it shares, /d/s/c in one.
class LayoutRun : public CommandLine {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
        fake().add_file("/d/a", 0, "alpha");
        fake().add_file("/d/b", 0, "beta");
        fake().add_dir("/d/s");
        fake().add_file("/d/s/c", 0, "gamma");
        fake().layouts["/d/a"] = file_layout{true, false, 4, 1, 0};
        fake().layouts["/d/b"] = file_layout{true, true, 2, 1, 0};
    }
};

// Without either option nothing asks for a layout; the summary counts the
// extents of the files rewritten, as their copies found them, where known.
TEST_F(LayoutRun, PlainRunAsksNoLayoutAndSumsTheCopiesExtents) {
    fake().copy_extents["/d/a"] = {4, 1};
    fake().copy_extents["/d/s/c"] = {3, 2};
    fake().copy_extents["/d/b"] = {2, 3};
    fake().copy_not_better.insert("/d/b");
    EXPECT_EQ(run({"--summary", "/d/", "-s"}), 0);
    EXPECT_TRUE(fake().calls_of("layout").empty());
    EXPECT_EQ(fake().errors, std::string(TEXT_SUMMARY) +
                                 "2 Rewritten (10 Bytes), 0 Read-Only, 0 "
                                 "Passed Over, 1 Kept, Extents 7 Before, 3 "
                                 "After, 0.0 s\n");
}

TEST_F(LayoutRun, OnlyFragmentedSummaryCountsWhatItPassedOver) {
    fake().copy_extents["/d/a"] = {4, 1};
    EXPECT_EQ(run({"--only-fragmented", "--summary", "/d/", "-s"}), 0);
    EXPECT_EQ(fake().output, BANNER + entry_line("/d/a", STATUS_DONE) +
                                 entry_line("/d/b", STATUS_SHARED) +
                                 entry_line("/d/s/c", STATUS_CONTIGUOUS) +
                                 COMPLETED_REPORT);
    EXPECT_EQ(fake().errors, std::string(TEXT_SUMMARY) +
                                 "1 Rewritten (5 Bytes), 0 Read-Only, 0 "
                                 "Passed Over, 1 Already Contiguous, 1 "
                                 "Shared, Extents 4 Before, 1 After, 0.0 s\n");
}

// A check ends with its own summary, whoever watches, and completes when
// every file could be looked at; one that could not makes it end as a run
// that passed files over.
TEST_F(LayoutRun, CheckEndsWithWhatItFound) {
    EXPECT_EQ(run({"--check", "/d/", "-s"}), 0);
    EXPECT_EQ(fake().output,
              BANNER + entry_line("/d/a", "4 Extents, Best 1") +
                  entry_line("/d/b", "2 Extents, Best 1, Shared") +
                  entry_line("/d/s/c", "1 Extent, Best 1") + COMPLETED_REPORT);
    EXPECT_EQ(fake().errors, std::string(TEXT_SUMMARY) +
                                 "3 Looked At, 2 Fragmented (5 Bytes To "
                                 "Rewrite), Extents 7 Now, 3 Best, 0 "
                                 "Read-Only, 0 Passed Over, 1 Shared, 0.0 s\n");
}

TEST_F(LayoutRun, CheckThatCouldNotLookAtAFileEndsAsARunThatPassedItOver) {
    fake().fail_layout.insert("/d/a");
    EXPECT_EQ(run({"--check", "/d/", "-s"}), 1);
    EXPECT_EQ(fake().output,
              BANNER + entry_line("/d/a", STATUS_LAYOUT_FAILED) +
                  entry_line("/d/b", "2 Extents, Best 1, Shared") +
                  entry_line("/d/s/c", "1 Extent, Best 1") + "\n" +
                  REPORT_PASSED_OVER + "1\n\n");
    EXPECT_EQ(fake().errors, TEXT_CAUSE_PREFIX +
                                 std::string("cause of layout /d/a\n") +
                                 TEXT_SUMMARY +
                                 "2 Looked At, 1 Fragmented (0 Bytes To "
                                 "Rewrite), Extents 3 Now, 2 Best, 0 "
                                 "Read-Only, 1 Passed Over, 1 Shared, 0.0 s\n");
    EXPECT_TRUE(fake().calls_of("copy").empty());
}

// Every refusal of the command line comes before the banner and touches
// nothing: one line, on standard error for what is new.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    std::string output, errors;
};

const RefusalCase REFUSALS[] = {
    {"no_argument", {}, USAGE, ""},
    {"only_options", {"--keep-going", "--summary"}, USAGE, ""},
    {"bad_switch", {"/d/", "-S"}, std::string(TEXT_BAD_SWITCH) + "\n", ""},
    // A word of two dashes is an option, and none of that name is known.
    {"double_dash_switch",
     {"/d/", "--s"},
     "",
     TEXT_UNKNOWN_OPTION + std::string("--s") + TEXT_SEE_HELP + "\n"},
    {"missing",
     {"/missing/"},
     TEXT_CANNOT_READ_ARGUMENT + std::string("/missing/\n"),
     cause_of("opening /missing")},
    {"unknown_option",
     {"/d/", "-s", "--bogus"},
     "",
     TEXT_UNKNOWN_OPTION + std::string("--bogus") + TEXT_SEE_HELP + "\n"},
    {"unknown_before_help",
     {"--bogus=1", "--help"},
     "",
     TEXT_UNKNOWN_OPTION + std::string("--bogus=1") + TEXT_SEE_HELP + "\n"},
    {"prefix_of_an_option",
     {"--keep", "/d/"},
     "",
     TEXT_UNKNOWN_OPTION + std::string("--keep") + TEXT_SEE_HELP + "\n"},
    {"value_for_a_switch",
     {"/d/", "--summary=yes"},
     "",
     TEXT_OPTION_TAKES_NO_VALUE + std::string("--summary=yes") + TEXT_SEE_HELP +
         "\n"},
    // The argument would otherwise name files in /d that begin with "s".
    {"no_slash", {"/d/s"}, "", slash_refusal("/d/s", " (try /d/s/)")},
    {"no_slash_with_switch",
     {"/d/s", "-s"},
     "",
     slash_refusal("/d/s", " (try /d/s/)")},
    {"dot", {"."}, "", slash_refusal(".", " (try ./)")},
    {"dash",
     {"-h"},
     "",
     slash_refusal("-h", std::string(" (try ./-h") + TEXT_TRY_OR_HELP)},
    {"empty", {""}, "", slash_refusal("", "")},
};

class Refusal : public CommandLine,
                public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ComesBeforeAnythingIsDone) {
    const RefusalCase &c = GetParam();
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(fake().output, c.output);
    EXPECT_EQ(fake().errors, c.errors);
    EXPECT_TRUE(fake().calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, Refusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// --help is the usage text and then one line per option, wherever it
// stands and whatever else is given; --version, the version.
TEST_F(CommandLine, HelpListsEveryOptionAfterTheUsageText) {
    EXPECT_EQ(run({"/d/", "-s", "--help"}), 0);
    const std::string &out = fake().output;
    ASSERT_EQ(out.compare(0, USAGE.size(), USAGE), 0) << out;
    const std::string heading = USAGE + "\n" + TEXT_OPTIONS + "\n";
    ASSERT_EQ(out.compare(0, heading.size(), heading), 0) << out;
    std::size_t at = heading.size();
    std::size_t column = 0;  // where the help texts begin, as the first's
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        const option_row &row = OPTION_ROWS[i];
        const std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << row.name;
        const std::string line = out.substr(at, end - at);
        EXPECT_EQ(line.rfind(std::string("  ") + row.name + " ", 0), 0u)
            << line;
        const std::size_t help_at = line.size() - std::strlen(row.help);
        EXPECT_EQ(line.substr(help_at), row.help);
        if (i == 0) column = help_at;
        EXPECT_EQ(help_at, column) << line;
        at = end + 1;
    }
    EXPECT_EQ(at, out.size());
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(CommandLine, VersionIsTheVersionWhateverElseIsGiven) {
    EXPECT_EQ(run({"--version", "/d/"}), 0);
    EXPECT_EQ(fake().output, std::string(TEXT_VERSION) + "\n");
}

// The parser by a table of its own, with an option that takes a value.
struct TakeCase {
    const char *name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> left;
    std::string value, errors;
};

void PrintTo(const TakeCase &c, std::ostream *os) { *os << c.name; }

const TakeCase TAKES[] = {
    {"value_as_the_next_word",
     {"a", "--value", "x", "b"},
     0,
     {"a", "b"},
     "x",
     ""},
    {"value_after_an_equals_sign", {"--value=x=y", "a"}, 0, {"a"}, "x=y", ""},
    {"value_that_looks_like_an_option",
     {"--value", "--flag"},
     0,
     {},
     "--flag",
     ""},
    {"empty_value", {"--value="}, 0, {}, "", ""},
    {"double_dash_ends_the_options",
     {"a", "--", "--value", "x"},
     0,
     {"a", "--value", "x"},
     "",
     ""},
    {"three_dashes",
     {"-", "-s", "---"},
     1,
     {},
     "",
     TEXT_UNKNOWN_OPTION + std::string("---") + TEXT_SEE_HELP + "\n"},
    {"value_missing",
     {"a", "--value"},
     1,
     {},
     "",
     TEXT_OPTION_NEEDS_VALUE + std::string("--value") + TEXT_SEE_HELP + "\n"},
};

class TakeOptions : public ::testing::TestWithParam<TakeCase> {
  protected:
    void SetUp() override { reset_fake(); }
};

TEST_P(TakeOptions, ValuesComeInEitherFormAndAMissingOneIsRefused) {
    const TakeCase &c = GetParam();
    bool flag = false;
    const char *value = nullptr;
    const option_row rows[] = {{"--flag", nullptr, "", &flag, nullptr},
                               {"--value", "V", "", nullptr, &value}};
    std::vector<std::string> args = c.args;
    std::vector<char *> argv{nullptr};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int left = -1;
    EXPECT_EQ(take_options(static_cast<int>(args.size() + 1), argv.data(), rows,
                           2, &left),
              c.code);
    EXPECT_EQ(fake().errors, c.errors);
    if (c.code != 0) return;
    std::vector<std::string> kept;
    for (int i = 1; i < left; ++i) kept.emplace_back(argv[i]);
    EXPECT_EQ(kept, c.left);
    EXPECT_EQ(argv[left], nullptr);
    EXPECT_EQ(value != nullptr ? std::string(value) : "", c.value);
}

INSTANTIATE_TEST_SUITE_P(Words, TakeOptions, ::testing::ValuesIn(TAKES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(CommandLine, EscapeReportDoesNotNameTheLastFile) {
    // The key is waiting before the run starts, yet /d/a is still completed; the run stops before
    // /d/s/b and returns 1.
    fake().type_key(27);
    EXPECT_EQ(run({"/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"a"}) + ESCAPE_REPORT);
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

}  // namespace
