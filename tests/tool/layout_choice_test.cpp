// What the layout of a file makes the directory procedure do with it: with
// --only-fragmented, a file is rewritten only when it lies in more extents
// than its best and shares none; with --check, each file's layout is told
// and nothing is touched; a layout that cannot be asked passes the file
// over with its cause, and the run goes on. Against the fake platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"
#include "packwalk_texts.h"

namespace {

using Calls = std::vector<std::string>;
const std::string TEMP = std::string("/d/") + TEMP_NAME;

constexpr file_layout layout(unsigned long long extents,
                             unsigned long long best, bool shared = false) {
    return file_layout{true, shared, extents, best, 0};
}
constexpr file_layout UNMAPPED{false, false, 0, 0, 0};

struct LayoutCase {
    const char *name;
    file_layout layout;
    bool fails;                   ///< query_layout fails for the file
    const char *only_fragmented;  ///< its status with --only-fragmented
    std::string check;            ///< and with --check
};

const LayoutCase LAYOUT_CASES[] = {
    {"fragmented", layout(12, 1), false, STATUS_DONE, "12 Extents, Best 1"},
    {"at_its_best", layout(1, 1), false, STATUS_CONTIGUOUS, "1 Extent, Best 1"},
    {"large_at_its_best", layout(3, 3), false, STATUS_CONTIGUOUS,
     "3 Extents, Best 3"},
    {"shared_fragmented", layout(5, 2, true), false, STATUS_SHARED,
     "5 Extents, Best 2, Shared"},
    // What no rewrite can better is told so, shared or not.
    {"shared_at_its_best", layout(1, 1, true), false, STATUS_CONTIGUOUS,
     "1 Extent, Best 1, Shared"},
    {"empty", layout(0, 0), false, STATUS_CONTIGUOUS, "0 Extents, Best 0"},
    {"no_map", UNMAPPED, false, STATUS_UNMAPPED_PASSED, STATUS_UNMAPPED},
    {"cannot_be_asked", UNMAPPED, true, STATUS_LAYOUT_FAILED,
     STATUS_LAYOUT_FAILED},
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class LayoutChoice : public ::testing::TestWithParam<LayoutCase> {
  protected:
    // /d/a, the file of the case, between /d/0 and /d/z, which lie in
    // one extent and five.
    void SetUp() override {
        reset_fake();
        const LayoutCase &c = GetParam();
        fake().add_dir("/d");
        fake().add_file("/d/0", 0, "zero");
        fake().add_file("/d/a", 0, "alpha");
        fake().add_file("/d/z", 0, "omega!");
        fake().layouts["/d/a"] = c.layout;
        fake().layouts["/d/z"] = layout(5, 1);
        if (c.fails) fake().fail_layout.insert("/d/a");
    }
    void TearDown() override { expect_the_rules_kept(); }

    // The cause of the failed look, or nothing, as standard error has it.
    std::string cause() const {
        return GetParam().fails
                   ? TEXT_CAUSE_PREFIX + std::string("cause of layout /d/a\n")
                   : "";
    }
};

TEST_P(LayoutChoice, OnlyFragmentedRewritesWhatARewriteCanBetter) {
    const LayoutCase &c = GetParam();
    options.only_fragmented = true;
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, entry_line("/d/0", STATUS_CONTIGUOUS) +
                                 entry_line("/d/a", c.only_fragmented) +
                                 entry_line("/d/z", STATUS_DONE));
    const bool rewritten = c.only_fragmented == std::string(STATUS_DONE);
    Calls copies = {"copy /d/z -> " + TEMP};
    if (rewritten) copies.insert(copies.begin(), "copy /d/a -> " + TEMP);
    EXPECT_EQ(fake().calls_of("copy"), copies);
    // A copy that would lie no better is no rewrite either.
    EXPECT_EQ(fake().copy_options,
              std::vector<ULONG>(copies.size(), DCPY_BETTER_ONLY));
    // Asked right before its copy would be, after the entry was handed out.
    EXPECT_EQ(fake().calls_of("layout"),
              (Calls{"layout /d/0", "layout /d/a", "layout /d/z"}));
    EXPECT_EQ(fake().errors, cause());
    EXPECT_EQ(counts.rewritten, rewritten ? 2u : 1u);
    EXPECT_EQ(counts.passed_over, c.fails ? 1u : 0u);
    EXPECT_EQ(fake().entries.at("/d/a").data, "alpha");
}

TEST_P(LayoutChoice, CheckTellsEachFileAndTouchesNothing) {
    const LayoutCase &c = GetParam();
    options.check = true;
    fake().add_file("/d/r", FILE_READONLY, "read only");
    EXPECT_EQ(process_directory("/d/", 0), 0);
    EXPECT_EQ(fake().output, entry_line("/d/0", "1 Extent, Best 1") +
                                 entry_line("/d/a", c.check.c_str()) +
                                 entry_line("/d/r", STATUS_READONLY) +
                                 entry_line("/d/z", "5 Extents, Best 1"));
    for (const char *step : {"copy", "delete", "move", "hold"})
        EXPECT_EQ(fake().calls_of(step), Calls{}) << step;
    EXPECT_EQ(fake().errors, cause());
    // /d/0 and /d/z are always counted; /d/z is fragmented and its own.
    const bool told = c.layout.known;
    EXPECT_EQ(counts.looked_at, told ? 3u : 2u);
    EXPECT_EQ(counts.extents_now, 6u + c.layout.extents);
    EXPECT_EQ(counts.extents_best, 2u + c.layout.best);
    const bool fragmented = c.layout.extents > c.layout.best;
    EXPECT_EQ(counts.fragmented, fragmented ? 2u : 1u);
    EXPECT_EQ(counts.bytes_to_rewrite,
              fragmented && !c.layout.shared ? 11u : 6u);
    EXPECT_EQ(counts.shared, c.layout.shared ? 1u : 0u);
    EXPECT_EQ(counts.unmapped, !told && !c.fails ? 1u : 0u);
    EXPECT_EQ(counts.passed_over, c.fails ? 1u : 0u);
    EXPECT_EQ(counts.read_only, 1u);
    EXPECT_STREQ(last_file, "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutChoice,
                         ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
