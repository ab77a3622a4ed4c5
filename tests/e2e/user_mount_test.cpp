// A FUSE file system that another user mounts inside root's tree neither
// stops the run nor holds it: the mount point is passed over as every mount
// point is, whether its server refuses root or has stopped answering, and
// whether it is mounted on a directory or on a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "other_user.h"
#include "packwalk_texts.h"
#include "run_program.h"
#include "scoped_temp_dir.h"
#include "tree_builder.h"
#include "user_fuse.h"

namespace {

// Far longer than a run over these few files takes, far shorter than the
// test's own timeout.
constexpr int RUN_LIMIT_MS = 60000;

struct MountCase {
    const char *name;
    UserFuse::Access access;
    bool stopped;  ///< the server answers nothing from before the run
    bool on_file;  ///< mounted on a file, else on a directory
};

void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

const MountCase CASES[] = {
    {"RefusesRootOnADirectory", UserFuse::Access::owner_only, false, false},
    {"RefusesRootOnAFile", UserFuse::Access::owner_only, false, true},
    {"StoppedOnADirectory", UserFuse::Access::others_too, true, false},
    {"StoppedOnAFile", UserFuse::Access::others_too, true, true},
};

class UserMount : public ::testing::TestWithParam<MountCase> {};

TEST_P(UserMount, IsPassedOverAndTheRunCompletes) {
    SKIP_WITHOUT_USER_FUSE();
    const MountCase &c = GetParam();
    ScopedTempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    // The file before the mount point is rewritten while the mount point is
    // the next file of the listing, read ahead.
    make_tree(tmp.path(), {"a", "b/f", "home/l", "home/z"});
    const std::string point = tmp / "home/m";
    if (c.on_file)
        write_file(point, "under the mount");
    else
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    for (const char *owned : {"home", "home/m"})
        ASSERT_EQ(chown((tmp / owned).c_str(), OTHER_UID, OTHER_GID), 0);
    UserFuse fuse;
    fuse.mount(point, c.access);
    if (c.stopped) {
        // It answers root, until it stops.
        struct stat st {};
        ASSERT_EQ(stat(point.c_str(), &st), 0);
        ASSERT_EQ(S_ISREG(st.st_mode), c.on_file);
        fuse.stop_server(2 * RUN_LIMIT_MS);
    } else {
        struct stat st {};
        ASSERT_NE(stat(point.c_str(), &st), 0);
        ASSERT_EQ(errno, EACCES);
    }

    bool timed_out = false;
    const RunResult r = run_program_within({PACKWALK_BINARY, tmp.dir(), "-s"},
                                           RUN_LIMIT_MS, &timed_out);

    ASSERT_FALSE(timed_out) << "the run waited on the stopped server";
    EXPECT_EQ(r.out,
              BANNER + done_lines(tmp.dir(), {"a", "b/f", "home/l", "home/z"}) +
                  COMPLETED_REPORT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code(), 0) << "signal " << r.signal();
    EXPECT_FALSE(exists(tmp / "home/" + TEMP_NAME));
}

INSTANTIATE_TEST_SUITE_P(Mounts, UserMount, ::testing::ValuesIn(CASES),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
