// DosDelete and DosMove: the two steps that swap a copy in, and what each
// refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_state.h"
#include "platform.h"
#include "scoped_temp_dir.h"

namespace {

TEST(DosDelete, RemovesAFileAndNothingElse) {
    ScopedTempDir dir;
    write_file(dir / "file", "x");
    write_file(dir / "other", "y");
    EXPECT_EQ(NO_ERROR, DosDelete((dir / "file").c_str()));
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_TRUE(exists(dir / "other"));
    // The name is gone by now, so a second delete has to report an error.
    EXPECT_NE(NO_ERROR, DosDelete((dir / "file").c_str()));

    // A symlink goes, not what it points to.
    ASSERT_EQ(0, symlink("other", (dir / "link").c_str()));
    EXPECT_EQ(NO_ERROR, DosDelete((dir / "link").c_str()));
    EXPECT_EQ("y", read_file(dir / "other"));
}

TEST(DosDelete, RefusesADirectory) {
    ScopedTempDir dir;
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "empty").c_str(), 0755));
    write_file(dir / "sub/file", "x");
    EXPECT_NE(NO_ERROR, DosDelete((dir / "sub").c_str()));
    // A plain rmdir would succeed on an empty directory, so this case shows that directories are
    // refused as such and not because of their contents.
    EXPECT_NE(NO_ERROR, DosDelete((dir / "empty").c_str()));
    EXPECT_TRUE(exists(dir / "sub/file"));
    EXPECT_TRUE(exists(dir / "empty"));
}

TEST(DosDelete, RefusesAFileBeingWritten) {
    ScopedTempDir dir;
    const std::string path = dir / "file";
    write_file(path, "in use");
    {
        HeldOpen writer(path, 'w');
        // Without a child that really has the file open, the refusal below would prove nothing.
        // The enclosing block ends that child before the reader starts, so the last delete meets a
        // reader alone.
        ASSERT_TRUE(writer.ready());
        EXPECT_EQ(ERROR_SHARING_VIOLATION, DosDelete(path.c_str()));
        EXPECT_EQ("in use", read_file(path));
    }
    HeldOpen reader(path, 'r');
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(NO_ERROR, DosDelete(path.c_str()));
}

TEST(DosMove, RenamesButNeverReplaces) {
    ScopedTempDir dir;
    write_file(dir / "old", "old data");
    write_file(dir / "new", "new data");
    for (ULONG verify : {0u, 1u}) {
        DosSetVerify(verify);
        EXPECT_NE(NO_ERROR,
                  DosMove((dir / "old").c_str(), (dir / "new").c_str()));
        EXPECT_EQ("old data", read_file(dir / "old"));
        EXPECT_EQ("new data", read_file(dir / "new"));
    }
    for (ULONG verify : {0u, 1u}) {
        DosSetVerify(verify);
        // With verify 0 "old" becomes "moved0", and with verify 1 "moved0" becomes "moved1", so
        // the second round starts from the name the first one produced.
        const std::string to = dir / ("moved" + std::to_string(verify));
        const std::string from = verify ? dir / "moved0" : dir / "old";
        EXPECT_EQ(NO_ERROR, DosMove(from.c_str(), to.c_str()));
        EXPECT_EQ("old data", read_file(to));
        EXPECT_FALSE(exists(from));
    }
    // Puts the setting back, so that a later test in this process does not start with verify on.
    DosSetVerify(0);
}

}  // namespace
