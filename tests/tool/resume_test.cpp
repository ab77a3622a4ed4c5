// Where an entry stands against the path at which an earlier run stopped,
// and what a run taken up there does with a tree changed in between:
// nothing at or before that path, everything after it, whatever exists now.
#include "resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "packwalk.h"
#include "packwalk_texts.h"

namespace {

struct PlaceCase {
    const char *name;
    const char *directory, *entry;
    bool is_directory;
    const char *cursor;
    int place;
};

// A file's files before its subdirectories, names as bytes, a directory
// done whole when the cursor names it with its "/".
const PlaceCase PLACES[] = {
    // The cursor is the file /r/b/f.
    {"file_of_the_top", "/r/", "z", false, "/r/b/f", BEFORE_CURSOR},
    {"directory_before", "/r/", "a", true, "/r/b/f", BEFORE_CURSOR},
    {"directory_holding_it", "/r/", "b", true, "/r/b/f", HOLDS_CURSOR},
    {"directory_after", "/r/", "c", true, "/r/b/f", AFTER_CURSOR},
    {"directory_longer_name", "/r/", "b0", true, "/r/b/f", AFTER_CURSOR},
    {"file_before_it", "/r/b/", "e", false, "/r/b/f", BEFORE_CURSOR},
    {"the_file_itself", "/r/b/", "f", false, "/r/b/f", BEFORE_CURSOR},
    {"file_with_its_name_as_start", "/r/b/", "f0", false, "/r/b/f",
     AFTER_CURSOR},
    {"file_after_it", "/r/b/", "g", false, "/r/b/f", AFTER_CURSOR},
    {"directory_of_its_name", "/r/b/", "f", true, "/r/b/f", AFTER_CURSOR},
    {"first_directory_beside_it", "/r/b/", "a", true, "/r/b/f", AFTER_CURSOR},
    {"below_a_directory_after", "/r/c/", "a", false, "/r/b/f", AFTER_CURSOR},
    // The cursor is the directory /r/b/, done whole.
    {"the_directory_itself", "/r/", "b", true, "/r/b/", BEFORE_CURSOR},
    {"file_of_its_name", "/r/", "b", false, "/r/b/", BEFORE_CURSOR},
    {"file_in_it", "/r/b/", "new", false, "/r/b/", BEFORE_CURSOR},
    {"directory_in_it", "/r/b/", "x", true, "/r/b/", BEFORE_CURSOR},
    {"directory_after_it", "/r/", "c", true, "/r/b/", AFTER_CURSOR},
    // The cursor is a directory deeper down.
    {"file_above_it", "/r/b/", "zz", false, "/r/b/c/", BEFORE_CURSOR},
    {"its_parent", "/r/", "b", true, "/r/b/c/", HOLDS_CURSOR},
    {"directory_after_it_deeper", "/r/b/", "d", true, "/r/b/c/", AFTER_CURSOR},
    // Bytes as unsigned: "é" (0xc3 0xa9) comes after "z"; any byte but "/"
    // may stand in a name.
    {"byte_above_ascii", "/r/", "\xc3\xa9", false, "/r/z", AFTER_CURSOR},
    {"ascii_below_it", "/r/", "z", false, "/r/\xc3\xa9", BEFORE_CURSOR},
    {"line_feed_in_a_name", "/r/", "a\nb", false, "/r/a", AFTER_CURSOR},
    {"space_before_letters", "/r/", "a b", false, "/r/ab", BEFORE_CURSOR},
    // The named directory is taken as it was written.
    {"relative_top", "./", "b", false, "./a", AFTER_CURSOR},
    {"top_with_dots", "../x/./", "a", false, "../x/./a", BEFORE_CURSOR},
    {"root", "/", "etc", true, "/home/a", BEFORE_CURSOR},
};

class PlaceOf : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceOf, OrdersFilesBeforeDirectoriesAndNamesAsBytes) {
    const PlaceCase &c = GetParam();
    EXPECT_EQ(place_of(c.directory, c.entry, c.is_directory, c.cursor),
              c.place);
}

INSTANTIATE_TEST_SUITE_P(Places, PlaceOf, ::testing::ValuesIn(PLACES),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

// A run taken up at a cursor, against the fake, on the tree
//   /d/a, /d/b, /d/s/{c, d, t/e}, /d/u/f, /d/v/
// whose whole run does a, b, s/c, s/d, s/t/e, u/f; each case changes the
// tree as it might have changed since the run that stopped there.
struct TakenUpCase {
    const char *name;
    const char *cursor;
    void (*change)(FakePlatform &);
    std::vector<std::string> done;  ///< below /d/, in order
    const char *unlisted = "";      ///< a directory done whole, never listed
    const char *last = "/d/v/";     ///< the last entry finished
};

// Moves `from` and everything below it to `to`.
void rename_tree(FakePlatform &f, const std::string &from,
                 const std::string &to) {
    std::map<std::string, FakeEntry> moved;
    for (auto it = f.entries.begin(); it != f.entries.end();) {
        if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = f.entries.erase(it);
        } else {
            ++it;
        }
    }
    f.entries.insert(moved.begin(), moved.end());
}

void remove_tree(FakePlatform &f, const std::string &path) {
    rename_tree(f, path, "/gone");
    for (auto it = f.entries.begin(); it != f.entries.end();)
        it = it->first.rfind("/gone", 0) == 0 ? f.entries.erase(it) : ++it;
}

const TakenUpCase TAKEN_UP[] = {
    {"unchanged", "/d/s/c", [](FakePlatform &) {}, {"s/d", "s/t/e", "u/f"}},
    {"its_file_removed",
     "/d/s/c",
     [](FakePlatform &f) { f.entries.erase("/d/s/c"); },
     {"s/d", "s/t/e", "u/f"}},
    // Files of /d/ all come before its directories: /d/z too is done.
    {"files_added",
     "/d/s/c",
     [](FakePlatform &f) {
         for (const char *p : {"/d/0", "/d/z", "/d/s/b", "/d/s/cc", "/d/w/g"})
             f.add_file(p);
         f.add_dir("/d/w");
     },
     {"s/cc", "s/d", "s/t/e", "u/f", "w/g"},
     "",
     "/d/w/"},
    {"its_directory_renamed_to_before",
     "/d/s/c",
     [](FakePlatform &f) { rename_tree(f, "/d/s", "/d/r"); },
     {"u/f"},
     "/d/r/"},
    // Below a new name it is new work, done once in this run.
    {"its_directory_renamed_to_after",
     "/d/s/c",
     [](FakePlatform &f) { rename_tree(f, "/d/s", "/d/t"); },
     {"t/c", "t/d", "t/t/e", "u/f"}},
    {"its_directory_removed",
     "/d/s/c",
     [](FakePlatform &f) { remove_tree(f, "/d/s"); },
     {"u/f"}},
    {"its_file_now_a_directory",
     "/d/s/c",
     [](FakePlatform &f) {
         f.entries.erase("/d/s/c");
         f.add_dir("/d/s/c");
         f.add_file("/d/s/c/x");
     },
     {"s/d", "s/c/x", "s/t/e", "u/f"}},
    {"its_directory_now_a_file",
     "/d/s/c",
     [](FakePlatform &f) {
         remove_tree(f, "/d/s");
         f.add_file("/d/s");
     },
     {"u/f"}},
    {"a_directory_done_whole",
     "/d/s/",
     [](FakePlatform &f) { f.add_file("/d/s/new"); },
     {"u/f"},
     "/d/s/"},
    {"the_last_file", "/d/u/f", [](FakePlatform &) {}, {}},
    {"a_file_of_the_top",
     "/d/a",
     [](FakePlatform &) {},
     {"b", "s/c", "s/d", "s/t/e", "u/f"}},
};

class TakenUp : public ::testing::TestWithParam<TakenUpCase> {
  protected:
    void SetUp() override {
        reset_fake();
        FakePlatform &f = fake();
        for (const char *d : {"/d", "/d/s", "/d/s/t", "/d/u", "/d/v"})
            f.add_dir(d);
        for (const char *p :
             {"/d/a", "/d/b", "/d/s/c", "/d/s/d", "/d/s/t/e", "/d/u/f"})
            f.add_file(p);
    }
    void TearDown() override { expect_the_rules_kept(); }
};

TEST_P(TakenUp, DoesWhatLiesAfterTheCursorInTheTreeAsItIsNow) {
    const TakenUpCase &c = GetParam();
    c.change(fake());
    std::strcpy(resume_cursor, c.cursor);
    std::strcpy(last_done, c.cursor);
    EXPECT_EQ(process_directory("/d/", 1), 0);
    EXPECT_EQ(fake().output, done_lines("/d/", c.done));
    // Nothing before the cursor is touched, and a directory done whole is
    // not even listed.
    EXPECT_EQ(fake().calls_of("copy ").size(), c.done.size());
    if (c.unlisted[0] != '\0') {
        EXPECT_TRUE(
            fake().calls_of(std::string("findfirst ") + c.unlisted).empty());
    }
    // The last entry finished: a directory done whole is named with its "/".
    EXPECT_STREQ(last_done, c.last);
}

INSTANTIATE_TEST_SUITE_P(Changes, TakenUp, ::testing::ValuesIn(TAKEN_UP),
                         [](const auto &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
