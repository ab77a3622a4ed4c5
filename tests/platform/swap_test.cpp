// DosDelete and DosMove: the two steps that swap a finished copy in, what
// the name holds after each, and what they refuse to touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "last_failure.h"
#include "platform.h"
#include "scoped_temp_dir.h"
#include "swap/swap.h"
#include "texts.h"
#include "tree_builder.h"

namespace {

const char NOT_SWAP[] = ": it is not a file of the rewrite under way";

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
};

std::string exchange_or_not(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "exchange" : "two_steps";
}

// With the exchange the copy bears the name from the delete on, and the
// name is never empty; in two steps it is empty until the move.
TEST_P(Swap, TheCopyTakesTheNameAndTheOriginalGoes) {
    const bool exchange = GetParam();
    for (ULONG verify : {0u, 1u}) {
        SCOPED_TRACE(verify);
        DosSetVerify(verify);
        const ino_t original = inode_of(file());
        ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
        const ino_t copy = inode_of(temp());
        ASSERT_EQ(NO_ERROR, DosDelete(file().c_str()));
        if (exchange) {
            EXPECT_EQ(inode_of(file()), copy);
            EXPECT_FALSE(exists(temp()));
        } else {
            EXPECT_FALSE(exists(file()));
            EXPECT_EQ(inode_of(temp()), copy);
        }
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
    EXPECT_EQ(NOT_SWAP, last_cause());
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete((dir_ / "sub").c_str()));
    EXPECT_EQ(NOT_SWAP, last_cause());
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              DosMove(file().c_str(), (dir_ / "moved").c_str()));
    EXPECT_EQ(NOT_SWAP, last_cause());

    ASSERT_EQ(NO_ERROR, DosCopy(file().c_str(), temp().c_str(), 0));
    const ino_t copy = inode_of(temp());
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete((dir_ / "other").c_str()));
    EXPECT_EQ(NOT_SWAP, last_cause());
    // The copy moves only once the original is gone.
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosMove(temp().c_str(), file().c_str()));
    EXPECT_EQ(NOT_SWAP, last_cause());
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              DosMove(temp().c_str(), (dir_ / "moved").c_str()));
    EXPECT_EQ(NOT_SWAP, last_cause());

    // Another file put under the name since the copy is not the original.
    ASSERT_EQ(0, rename(file().c_str(), (dir_ / "aside").c_str()));
    write_file(file(), "someone else's");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(file().c_str()));
    EXPECT_EQ(": the name no longer holds the file that was copied",
              last_cause());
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
    const char copy_gone[] = ": the temporary name no longer holds the copy";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(file().c_str()));
    EXPECT_EQ(copy_gone, last_cause());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(temp().c_str()));
    EXPECT_EQ(copy_gone, last_cause());
    EXPECT_EQ("planted", read_file(temp()));
    EXPECT_EQ("original data", read_file(file()));
}

INSTANTIATE_TEST_SUITE_P(Ways, Swap, ::testing::Bool(), exchange_or_not);

// In two steps the name is empty between them; whoever takes it then keeps
// it, and the copy stays under the temporary name.
TEST(SwapInTwoSteps, NeverReplacesANameTakenMeanwhile) {
    ScopedTempDir dir;
    const std::string file = dir / "file", temp = dir / TEMP_NAME;
    write_file(file, "original data");
    ASSERT_EQ(NO_ERROR, open_named_directory((dir / "*.*").c_str()));
    swap_without_exchange = true;
    ASSERT_EQ(NO_ERROR, DosCopy(file.c_str(), temp.c_str(), 0));
    ASSERT_EQ(NO_ERROR, DosDelete(file.c_str()));
    write_file(file, "taken meanwhile");
    EXPECT_EQ(ERROR_FILE_EXISTS, DosMove(temp.c_str(), file.c_str()));
    EXPECT_EQ(": File exists (renameat2)", last_cause());
    swap_without_exchange = false;
    EXPECT_EQ("taken meanwhile", read_file(file));
    EXPECT_EQ("original data", read_file(temp));
}

}  // namespace
