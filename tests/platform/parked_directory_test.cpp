// A directory parked to spare descriptors that cannot be reopened just now
// (out of descriptors, memory, access refused) has not gone: the step that
// needed it fails with that cause, and a search of it stops the run rather
// than passing the directory over as one that vanished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_on_terminal.h"
#include "last_failure.h"
#include "packwalk.h"
#include "parked_directories.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "texts.h"
#include "tree_builder.h"

namespace {

enum class Step { search_opened, search_continued, copy, file_pass };

struct ReopenCase {
    const char *name;
    Step step;
};

void PrintTo(const ReopenCase &c, std::ostream *os) { *os << c.name; }

const ReopenCase CASES[] = {
    {"SearchOpened", Step::search_opened},
    {"SearchContinued", Step::search_continued},
    {"Copy", Step::copy},
    {"FilePassOfTheTool", Step::file_pass},
};

void check_text(int line, const char *what, const std::string &got,
                const std::string &wanted) {
    if (got != wanted)
        child_check_failed(line, (std::string(what) + " is \"" + got +
                                  "\", not \"" + wanted + "\"")
                                     .c_str());
}

std::string next_name(HDIR search) {
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    return DosFindNext(search, &buf, sizeof buf, &count) == NO_ERROR
               ? buf.achName
               : "<none>";
}

class ParkedDirectory : public ::testing::TestWithParam<ReopenCase> {
  protected:
    void SetUp() override {
        std::vector<std::string> tree = {"s/f1", "s/f2"};
        for (int i = 0; i <= DIRECTORIES_HELD; ++i) {
            others_.push_back(tmp_.dir() + "o" + std::to_string(i) + "/");
            tree.push_back("o" + std::to_string(i) + "/");
        }
        make_tree(tmp_.path(), tree);
    }

    // The step that finds `s` parked and cannot reopen it: the platform
    // call's code, or for the tool's pass its result (1: the run stops).
    unsigned take_step(const std::string &s, HDIR search) {
        const std::string file = s + "f1", temp = s + TEMP_NAME;
        switch (GetParam().step) {
            case Step::search_opened: {
                FILEFINDBUF3 buf{};
                HDIR handle = HDIR_CREATE;
                ULONG count = 1;
                return DosFindFirst((s + "*.*").c_str(), &handle, FILE_NORMAL,
                                    &buf, sizeof buf, &count, FIL_STANDARD);
            }
            case Step::search_continued: {
                FILEFINDBUF3 buf{};
                ULONG count = 1;
                return DosFindNext(search, &buf, sizeof buf, &count);
            }
            case Step::copy:
                return DosCopy(file.c_str(), temp.c_str(), 0);
            case Step::file_pass:
                return static_cast<unsigned>(process_directory(s.c_str(), 0));
        }
        return NO_ERROR;
    }

    ScopedTempDir tmp_;
    std::vector<std::string> others_;
};

TEST_P(ParkedDirectory, OutOfDescriptorsIsTheCauseNotAVanishedDirectory) {
    const std::string s = tmp_.dir() + "s/";
    const ChildOutcome o = run_without_terminal([&] {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        CHILD_CHECK(null >= 0 && dup2(null, STDOUT_FILENO) >= 0);
        CHILD_CHECK(hold_few_directories(tmp_.dir()));
        FILEFINDBUF3 buf{};
        HDIR search = HDIR_CREATE;
        ULONG count = 1;
        CHILD_CHECK(DosFindFirst((s + "*.*").c_str(), &search, FILE_NORMAL,
                                 &buf, sizeof buf, &count,
                                 FIL_STANDARD) == NO_ERROR);
        // Opened since, the others take its place.
        CHILD_CHECK(open_searches(others_).size() == others_.size());

        reopen_directory_error = EMFILE;
        const unsigned rc = take_step(s, search);
        reopen_directory_error = 0;

        if (GetParam().step == Step::file_pass) {
            check_text(__LINE__, "the pass's result", std::to_string(rc), "1");
            check_text(__LINE__, "the unread directory", unread_directory, s);
        } else {
            check_text(__LINE__, "the code", std::to_string(rc),
                       std::to_string(ERROR_TOO_MANY_OPEN_FILES));
        }
        check_text(__LINE__, "the cause",
                   ::testing::PrintToString(last_status()),
                   ::testing::PrintToString(system_failure("openat", EMFILE)));
        CHILD_CHECK(!exists(s + TEMP_NAME));
        // Not given up for gone: found again once it can be.
        check_text(__LINE__, "the search's next name", next_name(search), "f2");
    });
    EXPECT_EQ(o.failures, "");
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
        << describe_status(o.status);
}

INSTANTIATE_TEST_SUITE_P(Steps, ParkedDirectory, ::testing::ValuesIn(CASES),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
