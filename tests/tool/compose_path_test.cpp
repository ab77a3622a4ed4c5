// Paths composed into a buffer of CCHMAXPATH bytes: what fits is written
// whole with its terminator, what does not leaves the buffer empty.
#include "compose_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest path a buffer holds, its terminator apart.
constexpr std::size_t MOST = CCHMAXPATH - 1;

// The pieces are owned strings so that the limit cases can be built by length, and `fits` picks
// which half of the checks a case runs.
struct ComposeCase {
    const char *what;
    std::string head, tail, tail2;
    bool fits;
};

TEST(ComposePath, WritesWhatFitsWholeAndNothingOfWhatDoesNot) {
    // The limit cases count characters against MOST: a head of MOST - 3, a tail of 2 and a second
    // tail of 1 make exactly MOST, and the terminator takes the last byte. Each piece in turn is
    // then made one character longer, which gives MOST + 1 and must be refused.
    const std::vector<ComposeCase> cases = {
        {"a file in a directory", "/d/", "f", "", true},
        {"a subdirectory with its slash", "/d/", "sub", "/", true},
        {"every piece empty", "", "", "", true},
        {"the head alone", "/d/", "", "", true},
        {"the tail alone", "", "name", "", true},
        {"the second tail alone", "", "", "/", true},
        {"an exact fit", std::string(MOST - 3, 'h'), "ab", "/", true},
        {"an exact fit in the head", std::string(MOST, 'h'), "", "", true},
        {"an exact fit in the tail", "", std::string(MOST, 't'), "", true},
        {"one byte over in the head", std::string(MOST - 2, 'h'), "ab", "/",
         false},
        {"one byte over in the tail", std::string(MOST - 3, 'h'), "abc", "/",
         false},
        {"one byte over in the second tail", std::string(MOST - 3, 'h'), "ab",
         "//", false},
        {"one byte over in the head alone", std::string(MOST + 1, 'h'), "", "",
         false},
        {"every piece at the limit", std::string(MOST, 'h'),
         std::string(MOST, 't'), std::string(MOST, 'u'), false},
    };
    for (const ComposeCase &c : cases) {
        SCOPED_TRACE(c.what);
        char out[CCHMAXPATH];
        std::memset(out, 'z', sizeof out);  // no terminator of its own
        const int rc =
            compose_path(out, c.head.c_str(), c.tail.c_str(), c.tail2.c_str());
        if (c.fits) {
            EXPECT_EQ(rc, 0);
            // The length is bounded by the buffer, and ASSERT leaves the test when there is no
            // terminator, because building a std::string from `out` would then read past its end.
            ASSERT_LT(strnlen(out, sizeof out), sizeof out) << "unterminated";
            EXPECT_EQ(std::string(out), c.head + c.tail + c.tail2);
        } else {
            EXPECT_EQ(rc, 1);
            // Only the first byte is checked, so a refused call may leave anything after it.
            EXPECT_EQ(out[0], '\0') << "not left empty";
        }
    }
}

// Leaves the fourth argument out, which must give the same path as passing an empty one.
TEST(ComposePath, TheSecondTailIsEmptyUnlessGiven) {
    char out[CCHMAXPATH];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(compose_path(out, "/d/", "f"), 0);
    EXPECT_STREQ(out, "/d/f");
}

}  // namespace
