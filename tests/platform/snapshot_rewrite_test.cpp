// The directory changes under the search exactly as a run changes it: on
// tmpfs a live directory stream hands a renamed entry out again, the
// snapshot must not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform.h"
#include "scoped_temp_dir.h"
#include "texts.h"

namespace {

// Copy, unlink, rename with plain system calls: a rewrite in two steps,
// which gives the name a new place in a tmpfs directory.
bool rewrite(const std::string &path, const std::string &temp) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char buf[4096];
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (in >= 0) close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok && unlink(path.c_str()) == 0 &&
           rename(temp.c_str(), path.c_str()) == 0;
}

TEST(SnapshotSearch, DirectoryRewrittenDuringTheSearchOnTmpfs) {
    struct stat shm {};
    if (stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
        GTEST_SKIP() << "no /dev/shm";
    ScopedTempDir tmp("/dev/shm");
    const int files = 300;
    for (int i = 0; i < files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        write_file(tmp / name, name);
    }
    const std::string temp = tmp / TEMP_NAME;

    std::map<std::string, int> handed_out;
    FILEFINDBUF3 buf{};
    HDIR handle = HDIR_CREATE;
    ULONG count = 1;
    APIRET rc = DosFindFirst((tmp / "*.*").c_str(), &handle, FILE_NORMAL, &buf,
                             sizeof buf, &count, FIL_STANDARD);
    ASSERT_EQ(rc, NO_ERROR);
    // Bounded, so that a search that never ends fails instead of hanging.
    for (int turns = 0; rc == NO_ERROR && turns < 2 * files; ++turns) {
        ++handed_out[buf.achName];
        ASSERT_TRUE(rewrite(tmp / buf.achName, temp)) << buf.achName;
        rc = DosFindNext(handle, &buf, sizeof buf, &count);
    }
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(handle), NO_ERROR);

    EXPECT_EQ(handed_out.size(), static_cast<std::size_t>(files));
    for (const auto &[name, times] : handed_out) {
        EXPECT_EQ(times, 1) << name;
        EXPECT_EQ(read_file(tmp / name), name);
    }
    EXPECT_FALSE(exists(temp));
}

}  // namespace
