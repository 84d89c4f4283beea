/*
 * Tests create_directory_recursive and is_directory_writable against the real filesystem.
 * DirectoryTest gives each test a fresh directory under /tmp and makes it the working directory,
 * so relative paths in the cases land inside it. TearDown returns to the previous directory and
 * deletes the tree. The cases check which levels get made and with what mode, how files, links and
 * FIFOs in the way are handled, and that the probe file .tmp_write_test never stays behind.
 */
#include "nivo-datastoragefactory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test works in a fresh directory of its own, which is also the working
// directory while it runs.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/nivo-dirs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }

  void TearDown() override {
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
    // Owner permissions are restored first because a directory left at 0555 would make rm -rf fail
    // on what lies below it.
    EXPECT_EQ(std::system(("chmod -R u+rwx '" + root_ + "' && rm -rf '" + root_ + "'").c_str()), 0);
  }

  static bool isDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  static bool exists(const std::string& path) {
    struct stat info;
    // lstat rather than stat, so a dangling symlink or a leftover link named like the probe still
    // counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
  }

  static void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // read back.
    std::ofstream(path) << content;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;

 private:
  std::string savedCwd_;
};

using CreateDirectoryRecursive = DirectoryTest;
using IsDirectoryWritable = DirectoryTest;

}  // namespace

TEST_F(CreateDirectoryRecursive, MakesEveryMissingLevel) {
  const struct {
    const char* path;
    // Unused slots of the three are zero-initialized to null and skipped by the loop below.
    const char* made[3];
  } cases[] = {
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"t/u/", {"t", "t/u"}},  // the last level is made at the last '/'
      {"x//y", {"x", "x/y"}},  // "x/" reports that it exists
      {"single", {"single"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(create_directory_recursive(c.path));
    for (const char* dir : c.made) {
      if (dir != nullptr) {
        EXPECT_TRUE(isDirectory(dir)) << dir;
      }
    }
    // Calling again on a tree that already exists must also succeed.
    EXPECT_TRUE(create_directory_recursive(c.path)) << "a second call";
  }
}

TEST_F(CreateDirectoryRecursive, TakesAbsolutePathsAndTheRoot) {
  EXPECT_TRUE(create_directory_recursive(root_ + "/p/q"));
  EXPECT_TRUE(isDirectory(root_ + "/p/q"));
  EXPECT_TRUE(create_directory_recursive("/"));
  EXPECT_FALSE(create_directory_recursive(""));
}

TEST_F(CreateDirectoryRecursive, MakesDirectoriesWithMode0755LessTheUmask) {
  // 0755 with umask 027 gives 0750. The old umask is restored before any assertion, so a failure
  // cannot leave it changed for later tests.
  const mode_t saved = ::umask(027);
  const bool made = create_directory_recursive("m/n");
  ::umask(saved);
  ASSERT_TRUE(made);
  struct stat info;
  ASSERT_EQ(::stat("m", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat("m/n", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(CreateDirectoryRecursive, ExistingFileCountsOnlyAsTheLastComponent) {
  writeFile("file", "kept");
  EXPECT_TRUE(create_directory_recursive("file"));
  // A regular file is accepted only as the final component; as an intermediate level the call
  // fails, and its content must stay untouched.
  EXPECT_FALSE(create_directory_recursive("file/sub"));
  EXPECT_EQ(readFile("file"), "kept");
}

TEST_F(CreateDirectoryRecursive, FailureLeavesTheLevelsAlreadyMade) {
  // One character more than NAME_MAX makes mkdir fail at that level, after "made" or "last"
  // already exists.
  const std::string tooLong(NAME_MAX + 1, 'n');
  EXPECT_FALSE(create_directory_recursive("made/" + tooLong + "/below"));
  EXPECT_TRUE(isDirectory("made"));
  EXPECT_FALSE(create_directory_recursive("last/" + tooLong));
  EXPECT_TRUE(isDirectory("last"));
}

TEST_F(IsDirectoryWritable, WritableDirectoryLeavesNoProbeBehind) {
  ::mkdir("dir", 0755);
  ::symlink("dir", "link");
  // Covers a trailing slash, a symlink to a directory, and absolute paths.
  for (const std::string& path :
       {std::string("dir"), std::string("dir/"), std::string("link"), root_, root_ + "/"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is_directory_writable(path));
    EXPECT_FALSE(exists("dir/.tmp_write_test"));
    EXPECT_FALSE(exists(".tmp_write_test"));
  }
}

TEST_F(IsDirectoryWritable, AnythingButADirectoryIsFalse) {
  writeFile("file", "x");
  ::symlink("missing", "dangling");
  for (const char* path : {"", "missing", "file", "dangling", "file/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(is_directory_writable(path));
  }
  EXPECT_FALSE(exists("file/.tmp_write_test"));
}

TEST_F(IsDirectoryWritable, LeftoverProbeIsReplacedAndRemoved) {
  writeFile(".tmp_write_test", "stale");
  EXPECT_TRUE(is_directory_writable("."));
  EXPECT_FALSE(exists(".tmp_write_test"));
}

TEST_F(IsDirectoryWritable, NeverWritesThroughALinkUnderTheProbeName) {
  writeFile("precious", "kept");
  ::mkdir("dir", 0755);
  // A symlink under the probe name must make the check fail rather than write into the file it
  // points to.
  ASSERT_EQ(::symlink(std::string(root_ + "/precious").c_str(), "dir/.tmp_write_test"), 0);
  EXPECT_FALSE(is_directory_writable("dir"));
  EXPECT_EQ(readFile("precious"), "kept");
}

TEST_F(IsDirectoryWritable, FifoUnderTheProbeNameDoesNotBlock) {
  ::mkdir("dir", 0755);
  // Opening a FIFO for writing with no reader would block, so this test hangs if the probe is
  // opened that way.
  ASSERT_EQ(::mkfifo("dir/.tmp_write_test", 0644), 0);
  EXPECT_FALSE(is_directory_writable("dir"));
}

TEST_F(IsDirectoryWritable, DirectoryWithoutWritePermissionIsFalse) {
  ASSERT_EQ(::mkdir("locked", 0755), 0);
  ASSERT_EQ(::chmod("locked", 0555), 0);
  ASSERT_EQ(::mkdir("shared", 0755), 0);
  ASSERT_EQ(::chmod("shared", 0777), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(is_directory_writable("locked"));
    EXPECT_TRUE(is_directory_writable("shared"));
    return;
  }
  // Root passes every permission test: ask as an unprivileged user instead.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const gid_t nobody = 65534;
    // Groups go first and the group before the user, since after setuid the process may no longer
    // change either; exit 4 makes the status check fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(4);
    // Bit 1 means locked was judged writable, bit 2 that shared was; only 2 passes.
    _exit((is_directory_writable("locked") ? 1 : 0) | (is_directory_writable("shared") ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "1: locked counted as writable, 2 missing: shared not";
  EXPECT_FALSE(exists("shared/.tmp_write_test"));
}

TEST(IsDirectoryWritableOnProc, DirectoryWhereNoFileCanBeMadeIsFalse) {
  // Passes access() for root, but the kernel refuses new files there.
  if (::access("/proc/self", F_OK) != 0) GTEST_SKIP() << "no /proc";
  EXPECT_FALSE(is_directory_writable("/proc"));
  EXPECT_FALSE(is_directory_writable("/proc/self"));
}
