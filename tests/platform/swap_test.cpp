// DosDelete and DosMove: the steps that swap a finished copy in, what
// the name holds after each, and what they refuse to touch.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "last_failure.h"
#include "other_user.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "test_hooks.h"
#include "texts.h"
#include "tree_builder.h"
#include "way_of_names.h"

namespace {

const Status NOT_SWAP = found(Cause::not_swap);

class Swap : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        swap_without_exchange = !GetParam();
        ASSERT_EQ(NO_ERROR, open_named_directory((dir_ / "*.*").c_str()));
        write_file(file(), "original data");
    }
    void TearDown() override {
        swap_without_exchange = false;
        DosSetVerify(0);
    }
    std::string file() const { return dir_ / "file"; }
    std::string temp() const { return dir_ / TEMP_NAME; }
    ScopedTempDir dir_;
    WayOfNames names_;  // exchange or rename: both are ways of names
};

std::string exchange_or_not(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "exchange" : "rename";
}

// Whichever way the file system allows, the copy bears the name from the
// delete on.
TEST_P(Swap, TheCopyTakesTheNameAndTheOriginalGoes) {
    for (ULONG verify : {0u, 1u}) {
        SCOPED_TRACE(verify);
        DosSetVerify(verify);
        const ino_t original = inode_of(file());
        ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
        const ino_t copy = inode_of(temp());
        ASSERT_EQ(NO_ERROR, DosDelete(file().c_str()));
        EXPECT_EQ(inode_of(file()), copy);
        EXPECT_FALSE(exists(temp()));
        ASSERT_EQ(NO_ERROR, DosMove(temp().c_str(), file().c_str()));
        EXPECT_EQ(inode_of(file()), copy);
        EXPECT_NE(copy, original);
        EXPECT_FALSE(exists(temp()));
        EXPECT_EQ("original data", read_file(file()));
    }
}

TEST_P(Swap, TouchesNothingButTheFilesOfTheSwap) {
    write_file(dir_ / "other", "other data");
    make_tree(dir_.path(), {"sub/"});
    // No copy made: nothing to delete or move.
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete(file().c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete((dir_ / "sub").c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());
    // A path that ends in "/" names no file at all.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete((dir_ / "sub/").c_str()));
    EXPECT_EQ(found(Cause::no_name), last_status());
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              DosMove(file().c_str(), (dir_ / "moved").c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());

    ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
    const ino_t copy = inode_of(temp());
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete((dir_ / "other").c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());
    // The copy moves only once the original is gone.
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosMove(temp().c_str(), file().c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              DosMove(temp().c_str(), (dir_ / "moved").c_str()));
    EXPECT_EQ(NOT_SWAP, last_status());

    // Another file put under the name since the copy is not the original.
    ASSERT_EQ(0, rename(file().c_str(), (dir_ / "aside").c_str()));
    write_file(file(), "someone else's");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(file().c_str()));
    EXPECT_EQ(found(Cause::not_copied), last_status());
    EXPECT_EQ("someone else's", read_file(file()));
    EXPECT_EQ(inode_of(temp()), copy);
    // The cleanup removes the copy, and only the copy.
    EXPECT_EQ(NO_ERROR, DosDelete(temp().c_str()));
    EXPECT_FALSE(exists(temp()));
    EXPECT_EQ("original data", read_file(dir_ / "aside"));
    EXPECT_EQ("other data", read_file(dir_ / "other"));
    EXPECT_TRUE(exists(dir_ / "sub"));
    EXPECT_FALSE(exists(dir_ / "moved"));
}

// A copy replaced under the temporary name is not the copy: it is neither
// removed by the cleanup nor swapped in.
TEST_P(Swap, AnotherFileUnderTheTemporaryNameIsLeftAlone) {
    ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
    ASSERT_EQ(0, unlink(temp().c_str()));
    write_file(temp(), "planted");
    const Status copy_gone = found(Cause::copy_gone);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(file().c_str()));
    EXPECT_EQ(copy_gone, last_status());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(temp().c_str()));
    EXPECT_EQ(copy_gone, last_status());
    EXPECT_EQ("planted", read_file(temp()));
    EXPECT_EQ("original data", read_file(file()));
}

INSTANTIATE_TEST_SUITE_P(Ways, Swap, ::testing::Bool(), exchange_or_not);

// A reader that opens the name at any moment of the swap finds a file:
// the name is never removed, only ever given to the copy in one step,
// which a watch on the directory sees as a move onto it (and, for an
// exchange, as the original's move off it in the same step).
TEST_P(Swap, TheNameIsNeverMissing) {
    Watcher watch;
    watch.add(dir_.path(), IN_DELETE | IN_MOVED_TO);
    ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
    ASSERT_EQ(NO_ERROR, DosDelete(file().c_str()));
    ASSERT_EQ(NO_ERROR, DosMove(temp().c_str(), file().c_str()));
    bool given = false;
    for (const WatchEvent &e : watch.drain()) {
        if (e.name != "file") continue;
        EXPECT_EQ(e.mask & IN_DELETE, 0u) << event_names(e.mask);
        given = given || (e.mask & IN_MOVED_TO) != 0;
    }
    EXPECT_TRUE(given);
    EXPECT_EQ("original data", read_file(file()));
}

}  // namespace
