// Which names a search pattern takes, byte by byte: the search hands out
// what this says (search_test shows that on the disk).
#include "search/name_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MatchCase {
    std::string pattern, name;
    bool matches;
};

TEST(NamePattern, StarsQuestionMarksAndTheTrailingDotStar) {
    const std::string long_name(255, 'a');
    std::string many_stars;  // "*a" twenty times, then "b"
    for (int i = 0; i < 20; ++i) many_stars += "*a";
    many_stars += "b";
    const std::vector<MatchCase> cases = {
        // "*" takes every name, the empty one too.
        {"*", "abc", true},
        {"*", ".profile", true},
        {"*", "", true},
        // "*.*" takes names without a dot as well.
        {"*.*", "abc", true},
        {"*.*", "a.b", true},
        {"*.*", "x.", true},
        {"*.*", ".x", true},
        {"*.*", "", true},
        // "?" is exactly one byte, whatever it is.
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"caf?", "caf\xc3\xa9", false},  // two bytes
        {"caf??", "caf\xc3\xa9", true},
        // A star gives back what it took when the rest needs it.
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"*a*b", "xaxxb", true},
        {"a*b*c", "abbbc", true},
        {"a*b*c", "abcbd", false},
        {"*a*a", "aa", true},
        {"*a*a", "a", false},
        {"a*a", "a", false},
        {"*.txt", "a.txt.txt", true},
        {"*x", "abc", false},
        {"a**b", "ab", true},
        // A trailing ".*" also takes the name without a dot, and only it.
        {"abc.*", "abc", true},
        {"abc.*", "abc.", true},
        {"abc.*", "abc.txt", true},
        {"abc.*", "abc.d.e", true},
        {"abc.*", "abcd", false},
        {"abc.*", "ab", false},
        {"x.*", "x", true},
        {"*.*.*", "abc", false},  // only the last ".*" may go
        {"*.*.*", "a.b", false},
        {"*.*.*", "a.b.c", true},
        {".*", ".profile", true},
        {".*", "profile", false},
        // Every other byte, the dot included, stands for itself.
        {"a.b", "a.b", true},
        {"a.b", "axb", false},
        {"*.", "x.", true},
        {"*.", "x", false},
        {"abc", "ABC", false},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        // Empty pieces.
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        // The longest names.
        {"*", long_name, true},
        {long_name, long_name, true},
        {long_name.substr(1) + "?", long_name, true},
        {many_stars, long_name, false},
        {many_stars, long_name.substr(1) + "b", true},
    };
    for (const MatchCase &c : cases) {
        EXPECT_EQ(name_matches(c.pattern.c_str(), c.name.c_str()), c.matches)
            << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
    }
}

}  // namespace
