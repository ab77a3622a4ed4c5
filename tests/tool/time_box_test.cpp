// Runs that stop at a time limit and runs taken up where an earlier one
// stopped, through the command line, against the fake platform: what they
// report, what they leave in the resume file and what they refuse.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"
#include "packwalk_texts.h"
#include "resume.h"
#include "run_command.h"

namespace {

const std::string FILE_PATH = "/var/lib/packwalk/d.resume";
const std::string HEADER = "packwalk resume 1\n";

std::string cause_of(const std::string &call) {
    return TEXT_CAUSE_PREFIX + ("cause of " + call) + "\n";
}

std::string time_limit_report(const std::string &path) {
    return std::string("\n") + REPORT_TIME_LIMIT + "\n\n" + path + "\n\n\n";
}

// /d/a, /d/b, /d/c, /d/s/e: the whole run does them in that order.
class TimeBox : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_fake();
        fake().add_dir("/d");
        fake().add_dir("/d/s");
        for (const char *p : {"/d/a", "/d/b", "/d/c", "/d/s/e"})
            fake().add_file(p);
    }
    void TearDown() override { expect_the_rules_kept(); }
    static void resume_from(const std::string &path) {
        fake().resume_exists = true;
        fake().resume_data = HEADER + path + "\n";
    }
};

// The time is looked at after each entry: the file in hand is finished,
// and a run that did what was asked ends with status 0.
struct LimitCase {
    const char *name;
    const char *limit;
    unsigned long long ms_per_copy;
    bool keep_going_past_a;
    std::string lines;
    const char *stopped_after;
    int code;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

const LimitCase LIMITS[] = {
    {"seconds", "2", 1000, false, done_lines("/d/", {"a", "b"}), "/d/b", 0},
    {"seconds_with_s", "2s", 1500, false, done_lines("/d/", {"a", "b"}), "/d/b",
     0},
    {"minutes", "1m", 25000, false, done_lines("/d/", {"a", "b", "c"}), "/d/c",
     0},
    {"hours", "1h", 1800000, false, done_lines("/d/", {"a", "b"}), "/d/b", 0},
    // Files passed over on the way are a failure all the same.
    {"after_a_file_passed_over", "2", 1000, true,
     entry_line("/d/a", STATUS_COPY_FAILED) + done_lines("/d/", {"b"}), "/d/b",
     1},
};

class TimeLimit : public TimeBox,
                  public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimit, StopsAfterTheFileInHand) {
    const LimitCase &c = GetParam();
    fake().ms_per_copy = c.ms_per_copy;
    std::vector<std::string> args{"--time-limit", c.limit, "/d/", "-s"};
    if (c.keep_going_past_a) {
        fake().fail_copy.insert("/d/a");
        args.emplace_back("--keep-going");
    }
    EXPECT_EQ(run(args), c.code);
    EXPECT_EQ(fake().output,
              BANNER + c.lines + time_limit_report(c.stopped_after));
    EXPECT_EQ(fake().calls.back(), "verify 0");
}

INSTANTIATE_TEST_SUITE_P(Units, TimeLimit, ::testing::ValuesIn(LIMITS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// Until the run has finished an entry, the time limit does not stop it: a
// later run would otherwise stop where this one began, night after night.
TEST_F(TimeBox, TimeLimitWaitsForTheFirstEntryFinished) {
    for (const char *p : {"/d/a", "/d/b", "/d/c"}) fake().entries.erase(p);
    EXPECT_EQ(run({"--time-limit", "0", "/d/", "-s"}), 0);
    EXPECT_EQ(fake().output, BANNER + done_lines("/d/", {"s/e"}) +
                                 time_limit_report("/d/s/e"));
}

// Taken up after the first entry finished, the run passes over what is
// done before the time counts, and stops at the first entry it finishes:
// /d/s/ whole.
TEST_F(TimeBox, TakenUpTheTimeLimitWaitsForTheFirstEntryFinishedAfterIt) {
    resume_from("/d/s/e");
    for (const char *p : {"/d/a", "/d/b", "/d/c"}) fake().entries.erase(p);
    EXPECT_EQ(run({"--time-limit", "0", "--resume", FILE_PATH, "/d/", "-s"}),
              0);
    EXPECT_EQ(fake().output, BANNER + time_limit_report("/d/s/"));
    EXPECT_EQ(fake().resume_data, HEADER + "/d/s/\n");
}

// An entry named with "Path Too Long" is finished as any other: a run
// can stop after it, and the next one begins after it, though its path is
// longer than a path buffer holds.
TEST_F(TimeBox, EntryTooLongHasItsPlaceToo) {
    std::string dir = "/d/s";
    while (dir.size() < CCHMAXPATH - 200) {
        dir += "/" + std::string(200, 'c');
        fake().add_dir(dir);
    }
    const std::string too_long = dir + "/" + std::string(250, 'f');
    fake().add_file(too_long);
    fake().add_file(dir + "/z");  // after it, and short enough
    fake().entries.erase("/d/s/e");
    resume_from("/d/c");
    const std::vector<std::string> args = {"--time-limit", "0",   "--resume",
                                           FILE_PATH,      "/d/", "-s"};
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(fake().output, BANNER + entry_line(too_long, STATUS_TOO_LONG) +
                                 time_limit_report(too_long));
    EXPECT_EQ(fake().resume_data, HEADER + too_long + "\n");
    expect_the_rules_kept();
    fake().output.clear();
    reset_run();
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(fake().output, BANNER + done_lines(dir + "/", {"z"}) +
                                 time_limit_report(dir + "/z"));
}

TEST(ParseDuration, TakesSecondsMinutesAndHours) {
    const struct {
        const char *text;
        unsigned long long ms;
    } cases[] = {
        {"0", 0},         {"7", 7000},
        {"7s", 7000},     {"007", 7000},
        {"5m", 300000},   {"2h", 7200000},
        {"90m", 5400000}, {"5124095576030h", 5124095576030ull * 3600000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long long ms = 1;
        EXPECT_EQ(parse_duration(c.text, &ms), 0);
        EXPECT_EQ(ms, c.ms);
    }
}

// No duration, or one too long to count, is refused before anything is
// done, with the value as it was given.
struct BadLimitCase {
    const char *name;
    const char *text;
};

void PrintTo(const BadLimitCase &c, std::ostream *os) { *os << c.name; }

const BadLimitCase BAD_LIMITS[] = {
    {"empty", ""},
    {"seconds_without_a_number", "s"},
    {"minutes_without_a_number", "m"},
    {"unknown_unit", "5x"},
    {"unit_twice", "5mm"},
    {"two_units", "5sm"},
    {"negative", "-1"},
    {"plus_sign", "+1"},
    {"fraction", "1.5"},
    {"space_before", " 5"},
    {"space_after", "5 "},
    {"capital_unit", "5M"},
    {"days", "1d"},
    {"hours_past_the_count", "5124095576031h"},
    {"seconds_past_the_count", "99999999999999999999"},
};

class BadTimeLimit : public TimeBox,
                     public ::testing::WithParamInterface<BadLimitCase> {};

TEST_P(BadTimeLimit, IsRefused) {
    const char *bad = GetParam().text;
    EXPECT_EQ(run({"/d/", "--time-limit", bad, "-s"}), 1);
    EXPECT_EQ(fake().output, "");
    EXPECT_EQ(fake().errors,
              std::string(TEXT_BAD_TIME_LIMIT) + bad + TEXT_SEE_HELP + "\n");
    EXPECT_TRUE(fake().calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, BadTimeLimit, ::testing::ValuesIn(BAD_LIMITS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// Each run with a time limit of 0 does one entry and leaves its path in
// the file; runs taken up one after another add up to the whole run, each
// entry once and in order, and the last one removes the file.
TEST_F(TimeBox, RunsOfOneEntryEachAddUpToTheWholeRun) {
    fake().add_dir("/d/s/t");
    fake().add_file("/d/s/t/g");
    fake().add_dir("/d/u");
    fake().add_file("/d/r", FILE_READONLY);
    const std::vector<std::string> stops = {"/d/a",    "/d/b",   "/d/c",
                                            "/d/r",    "/d/s/e", "/d/s/t/g",
                                            "/d/s/t/", "/d/s/",  "/d/u/"};
    std::string lines;
    std::vector<std::string> written;
    for (std::size_t i = 0; i <= stops.size(); ++i) {
        SCOPED_TRACE(i);
        fake().output.clear();
        const int code =
            run({"--resume", FILE_PATH, "--time-limit", "0", "/d/", "-s"});
        ASSERT_EQ(code, 0);
        const std::string &out = fake().output;
        ASSERT_EQ(out.compare(0, BANNER.size(), BANNER), 0) << out;
        const std::string after_banner = out.substr(BANNER.size());
        if (fake().resume_exists) {
            written.push_back(fake().resume_data);
            const std::string end = time_limit_report(stops.at(i));
            ASSERT_GE(after_banner.size(), end.size());
            EXPECT_EQ(after_banner.substr(after_banner.size() - end.size()),
                      end);
            lines += after_banner.substr(0, after_banner.size() - end.size());
        } else {
            EXPECT_EQ(i, stops.size());
            lines += after_banner.substr(
                0, after_banner.size() - COMPLETED_REPORT.size());
        }
        // The tree and the resume file stay for the next run.
        reset_run();
    }
    EXPECT_EQ(lines, done_lines("/d/", {"a", "b", "c"}) +
                         entry_line("/d/r", STATUS_READONLY) +
                         done_lines("/d/", {"s/e", "s/t/g"}));
    std::vector<std::string> expected;
    expected.reserve(stops.size());
    for (const std::string &s : stops) expected.push_back(HEADER + s + "\n");
    EXPECT_EQ(written, expected);
    EXPECT_FALSE(fake().resume_exists);
    // Each file was copied once over all the runs.
    EXPECT_EQ(fake().calls_of("copy ").size(), 5u);
}

// Each other option keeps its meaning in runs taken up one after another:
// runs with a time limit of 0, each doing one entry, leave each stop in
// the file and name it in the summary, and together do what one whole run
// with that option does, each file once and in its order. The tree is
// TimeBox's with a dotfile /d/.p and a dot directory /d/.h/ holding g.
struct OptionCase {
    const char *name;
    const char *option;
    std::string lines;               ///< what the whole run prints
    std::vector<std::string> stops;  ///< below /d/, one a run
    const char *passed_over = "";    ///< the stop whose file is passed over
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> STOPS_WITHOUT_DOTS = {"a", "b", "c", "s/e",
                                                     "s/"};

const OptionCase WITH_OPTIONS[] = {
    {"check", "--check",
     entry_line("/d/a", check_status(4, 1).c_str()) +
         entry_line("/d/b", check_status(1, 1).c_str()) +
         entry_line("/d/c", check_status(2, 1, true).c_str()) +
         entry_line("/d/s/e", check_status(3, 1).c_str()),
     STOPS_WITHOUT_DOTS},
    {"only_fragmented", "--only-fragmented",
     entry_line("/d/a", STATUS_DONE) + entry_line("/d/b", STATUS_CONTIGUOUS) +
         entry_line("/d/c", STATUS_SHARED) + entry_line("/d/s/e", STATUS_DONE),
     STOPS_WITHOUT_DOTS},
    // "." comes before the letters: the dotfile first, the dot directory
    // before /d/s/.
    {"all",
     "--all",
     done_lines("/d/", {".p", "a", "b", "c", ".h/g", "s/e"}),
     {".p", "a", "b", "c", ".h/g", ".h/", "s/e", "s/"}},
    {"keep_going", "--keep-going",
     done_lines("/d/", {"a"}) + entry_line("/d/b", STATUS_COPY_FAILED) +
         done_lines("/d/", {"c", "s/e"}),
     STOPS_WITHOUT_DOTS, "b"},
};

class TakenUpWithAnOption : public TimeBox,
                            public ::testing::WithParamInterface<OptionCase> {
  protected:
    void SetUp() override {
        TimeBox::SetUp();
        fake().add_file("/d/.p", FILE_HIDDEN);
        fake().add_dir("/d/.h", FILE_DIRECTORY | FILE_HIDDEN);
        fake().add_file("/d/.h/g");
        fake().layouts["/d/a"] = file_layout{true, false, 4, 1, 0};
        fake().layouts["/d/c"] = file_layout{true, true, 2, 1, 0};
        fake().layouts["/d/s/e"] = file_layout{true, false, 3, 1, 0};
    }
    // The calls that do something to a file, in order.
    static std::vector<std::string> work_on_files() {
        std::vector<std::string> work;
        for (const std::string &c : fake().calls)
            if (c.rfind("layout ", 0) == 0 || c.rfind("copy ", 0) == 0)
                work.push_back(c);
        return work;
    }
};

TEST_P(TakenUpWithAnOption, RunsOfOneEntryEachAddUpToTheWholeRunWithIt) {
    const OptionCase &c = GetParam();
    const bool passes_over = c.passed_over[0] != '\0';
    if (passes_over)
        fake().fail_copy.insert("/d/" + std::string(c.passed_over));
    const FakePlatform tree = fake();
    EXPECT_EQ(run({c.option, "/d/", "-s"}), passes_over ? 1 : 0);
    EXPECT_EQ(
        fake().output,
        BANNER + c.lines +
            (passes_over ? "\n" + std::string(REPORT_PASSED_OVER) + "1\n\n"
                         : COMPLETED_REPORT));
    const std::vector<std::string> whole_work = work_on_files();
    expect_the_rules_kept();

    fake() = tree;
    std::string lines;
    std::vector<std::string> work;
    for (std::size_t i = 0; i <= c.stops.size(); ++i) {
        SCOPED_TRACE(i);
        // A new process: the platform hides dot names until told otherwise.
        fake().dot_names_hidden = true;
        fake().calls.clear();
        fake().output.clear();
        fake().errors.clear();
        reset_run();
        const bool last = i == c.stops.size();
        const std::string stop = last ? "" : "/d/" + c.stops[i];
        const bool passing = !last && c.stops[i] == c.passed_over;
        EXPECT_EQ(run({"--resume", FILE_PATH, "--time-limit", "0", "--summary",
                       c.option, "/d/", "-s"}),
                  passing ? 1 : 0);
        const std::string report =
            last ? COMPLETED_REPORT : time_limit_report(stop);
        const std::string &out = fake().output;
        ASSERT_GE(out.size(), BANNER.size() + report.size()) << out;
        ASSERT_EQ(out.compare(0, BANNER.size(), BANNER), 0) << out;
        ASSERT_EQ(out.substr(out.size() - report.size()), report) << out;
        lines += out.substr(BANNER.size(),
                            out.size() - BANNER.size() - report.size());
        // The stop is left for the next run; the last run removes it.
        EXPECT_EQ(fake().resume_exists, !last);
        if (!last) {
            EXPECT_EQ(fake().resume_data, HEADER + stop + "\n");
        }
        // Before the summary, only the cause of the file passed over.
        const std::string &errors = fake().errors;
        const std::size_t summary = errors.find(TEXT_SUMMARY);
        ASSERT_NE(summary, std::string::npos) << errors;
        EXPECT_EQ(
            errors.substr(0, summary),
            passing ? cause_of("copy " + stop + " -> /d/" + TEMP_NAME) : "");
        const std::string covered =
            (i == 0 ? std::string(SUMMARY_FROM_START)
                    : SUMMARY_FROM_AFTER + ("/d/" + c.stops[i - 1])) +
            (last ? std::string(SUMMARY_TO_END) : SUMMARY_UP_TO + stop);
        const std::string end = ", 0.0 s" + covered + "\n";
        ASSERT_GE(errors.size(), end.size()) << errors;
        EXPECT_EQ(errors.substr(errors.size() - end.size()), end);
        const std::vector<std::string> done = work_on_files();
        work.insert(work.end(), done.begin(), done.end());
        expect_the_rules_kept();
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(work, whole_work);
}

INSTANTIATE_TEST_SUITE_P(Options, TakenUpWithAnOption,
                         ::testing::ValuesIn(WITH_OPTIONS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// Every run that stops before its end leaves the last entry it finished in
// the file, whatever stopped it; one that goes to its end removes the file.
struct StopCase {
    const char *name;
    void (*inject)(FakePlatform &);
    bool file_before;
    int code;
    bool file_after;
    std::string last;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase STOPS[] = {
    {"escape", [](FakePlatform &f) { f.type_key(27); }, false, 1, true, "/d/a"},
    {"failed_copy", [](FakePlatform &f) { f.fail_copy.insert("/d/c"); }, false,
     1, true, "/d/b"},
    {"failed_rename",
     [](FakePlatform &f) { f.fail_move.insert("/d/s/~~~~~~~~.$$$"); }, false, 1,
     true, "/d/c"},
    {"lost_output", [](FakePlatform &f) { f.output_room = BANNER.size() + 1; },
     false, 1, true, "/d/a"},
    // Nothing finished, and nothing to take up: no file is made.
    {"first_copy_failed", [](FakePlatform &f) { f.fail_copy.insert("/d/a"); },
     false, 1, false, ""},
    {"completed", [](FakePlatform &) {}, false, 0, false, ""},
    {"completed_taken_up", [](FakePlatform &) {}, true, 0, false, ""},
};

class ResumeFileAtTheEnd : public TimeBox,
                           public ::testing::WithParamInterface<StopCase> {};

TEST_P(ResumeFileAtTheEnd, HoldsTheLastEntryFinishedOrGoes) {
    const StopCase &c = GetParam();
    if (c.file_before) resume_from("/d/a");
    c.inject(fake());
    EXPECT_EQ(run({"--resume", FILE_PATH, "/d/", "-s"}), c.code);
    EXPECT_EQ(fake().resume_exists, c.file_after);
    if (c.file_after) {
        EXPECT_EQ(fake().resume_data, HEADER + c.last + "\n");
    }
    EXPECT_EQ(fake().calls.front(), "resume read " + FILE_PATH);
}

INSTANTIATE_TEST_SUITE_P(Ends, ResumeFileAtTheEnd, ::testing::ValuesIn(STOPS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// An empty file is one made for the first run: the run begins at the start.
TEST_F(TimeBox, EmptyResumeFileBeginsAtTheStart) {
    fake().resume_exists = true;
    fake().type_key('x');
    fake().type_key(27);
    EXPECT_EQ(run({"--resume", FILE_PATH, "/d/", "-s"}), 1);
    EXPECT_EQ(fake().output,
              BANNER + done_lines("/d/", {"a", "b"}) + ESCAPE_REPORT);
    EXPECT_EQ(fake().resume_data, HEADER + "/d/b\n");
}

// A file that cannot be read, that packwalk did not write, or that names
// no path below the directory, is refused before anything is done.
struct RefusalCase {
    const char *name;
    void (*inject)(FakePlatform &);
    std::string errors;  ///< after TEXT_CANNOT_RESUME and the file's path
};

void holding(FakePlatform &f, const std::string &data) {
    f.resume_exists = true;
    f.resume_data = data;
}

std::string names(const std::string &path) {
    return TEXT_RESUME_NAMES + path + TEXT_RESUME_NOT_BELOW + "/d/\n";
}

const RefusalCase REFUSALS[] = {
    {"unreadable",
     [](FakePlatform &f) { f.resume_read_fails = ERROR_ACCESS_DENIED; },
     "\n" + cause_of("resume read " + FILE_PATH)},
    {"no_header", [](FakePlatform &f) { holding(f, "/d/a\n"); },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"other_header",
     [](FakePlatform &f) { holding(f, "packwalk resume 2\n/d/a\n"); },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"cut_short", [](FakePlatform &f) { holding(f, HEADER + "/d/a"); },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"header_alone", [](FakePlatform &f) { holding(f, HEADER); },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"nul_in_the_path",
     [](FakePlatform &f) { holding(f, HEADER + std::string("/d/a\0b\n", 7)); },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"too_long",
     [](FakePlatform &f) {
         holding(f, HEADER + "/d/" + std::string(PLACE_SIZE, 'x') + "\n");
     },
     std::string(TEXT_RESUME_NOT_OURS) + "\n"},
    {"elsewhere", [](FakePlatform &f) { holding(f, HEADER + "/e/a\n"); },
     names("/e/a")},
    {"directory_without_slash",
     [](FakePlatform &f) { holding(f, HEADER + "/d\n"); }, names("/d")},
    {"longer_directory_name",
     [](FakePlatform &f) { holding(f, HEADER + "/dd/a\n"); }, names("/dd/a")},
    {"the_directory_itself",
     [](FakePlatform &f) { holding(f, HEADER + "/d/\n"); }, names("/d/")},
    {"empty_name", [](FakePlatform &f) { holding(f, HEADER + "/d//a\n"); },
     names("/d//a")},
    {"dot", [](FakePlatform &f) { holding(f, HEADER + "/d/./a\n"); },
     names("/d/./a")},
    {"dot_dot_out",
     [](FakePlatform &f) { holding(f, HEADER + "/d/s/../../etc/x\n"); },
     names("/d/s/../../etc/x")},
};

class ResumeRefusal : public TimeBox,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ResumeRefusal, ComesBeforeAnythingIsDone) {
    const RefusalCase &c = GetParam();
    c.inject(fake());
    const std::string data = fake().resume_data;
    EXPECT_EQ(run({"--resume", FILE_PATH, "/d/", "-s"}), 1);
    EXPECT_EQ(fake().output, "");
    EXPECT_EQ(fake().errors, TEXT_CANNOT_RESUME + FILE_PATH + c.errors);
    EXPECT_EQ(fake().calls,
              std::vector<std::string>{"resume read " + FILE_PATH});
    EXPECT_EQ(fake().resume_data, data);
}

INSTANTIATE_TEST_SUITE_P(Files, ResumeRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A file that cannot be written or removed at the end is named with its
// cause, after the report and its own cause, and fails the run.
struct NotUpdatedCase {
    const char *name;
    std::vector<std::string> args;
    void (*inject)(FakePlatform &);
    std::string report, failed;
};

void PrintTo(const NotUpdatedCase &c, std::ostream *os) { *os << c.name; }

const NotUpdatedCase NOT_UPDATED[] = {
    {"not_written_after_the_time_limit",
     {"--time-limit", "0"},
     [](FakePlatform &f) { f.resume_write_fails = ERROR_DISK_FULL; },
     time_limit_report("/d/a"),
     "resume write"},
    {"not_removed_after_the_end",
     {},
     [](FakePlatform &f) { f.resume_remove_fails = ERROR_ACCESS_DENIED; },
     COMPLETED_REPORT,
     "resume remove"},
};

class ResumeFileLeftAsItWas
    : public TimeBox,
      public ::testing::WithParamInterface<NotUpdatedCase> {};

TEST_P(ResumeFileLeftAsItWas, FailsTheRun) {
    const NotUpdatedCase &c = GetParam();
    resume_from("/d/0");
    c.inject(fake());
    std::vector<std::string> args = c.args;
    for (const char *a : {"--resume", FILE_PATH.c_str(), "/d/", "-s"})
        args.emplace_back(a);
    EXPECT_EQ(run(args), 1);
    const std::string &out = fake().output;
    ASSERT_GE(out.size(), c.report.size());
    EXPECT_EQ(out.substr(out.size() - c.report.size()), c.report);
    EXPECT_EQ(fake().errors,
              TEXT_RESUME_NOT_UPDATED + FILE_PATH + "\n" + cause_of(c.failed));
    EXPECT_EQ(fake().resume_data, HEADER + "/d/0\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, ResumeFileLeftAsItWas,
                         ::testing::ValuesIn(NOT_UPDATED),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// With --resume or --time-limit, the summary ends with the part of the
// order of work that the run covered.
struct CoveredCase {
    const char *name;
    const char *cursor;  ///< "" for none
    std::vector<std::string> args;
    bool escape_at_once;
    std::string covered;
};

void PrintTo(const CoveredCase &c, std::ostream *os) { *os << c.name; }

const CoveredCase COVERED[] = {
    {"whole",
     "",
     {"--time-limit", "1h"},
     false,
     std::string(SUMMARY_FROM_START) + SUMMARY_TO_END},
    {"from_the_start",
     "",
     {"--time-limit", "0"},
     false,
     std::string(SUMMARY_FROM_START) + SUMMARY_UP_TO + "/d/a"},
    {"to_the_end",
     "/d/b",
     {"--resume", FILE_PATH},
     false,
     SUMMARY_FROM_AFTER + std::string("/d/b") + SUMMARY_TO_END},
    {"between",
     "/d/b",
     {"--resume", FILE_PATH, "--time-limit", "0"},
     false,
     SUMMARY_FROM_AFTER + std::string("/d/b") + SUMMARY_UP_TO + "/d/c"},
    {"nothing", "/d/b", {"--resume", FILE_PATH}, true, SUMMARY_NOTHING},
};

class SummaryOfAPart : public TimeBox,
                       public ::testing::WithParamInterface<CoveredCase> {};

TEST_P(SummaryOfAPart, SaysWhatPartOfTheTreeTheRunCovered) {
    const CoveredCase &c = GetParam();
    if (c.cursor[0] != '\0') resume_from(c.cursor);
    if (c.escape_at_once) fake().type_key(27);
    std::vector<std::string> args = c.args;
    for (const char *a : {"--summary", "/d/", "-s"}) args.emplace_back(a);
    run(args);
    const std::string end = ", 0.0 s" + c.covered + "\n";
    const std::string &errors = fake().errors;
    ASSERT_GE(errors.size(), end.size()) << errors;
    EXPECT_EQ(errors.substr(errors.size() - end.size()), end);
}

INSTANTIATE_TEST_SUITE_P(Parts, SummaryOfAPart, ::testing::ValuesIn(COVERED),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
