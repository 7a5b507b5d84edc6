/*
 * Checks that a file is replaced whole or not at all, both through the single call
 * atomic_write_file and through AtomicFile's create, write to fd() and commit. Each test works in
 * a temporary folder and compares the content under the final name and the full set of names in
 * the folder. The second comparison is what catches a temporary file left behind.
 */
#include "lib/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Holds last path components only, so a whole folder can be compared with a literal. Dot files are
// included, since directory_iterator leaves out just . and .., and so a hidden leftover shows up.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeWithTheModeANewFileGets) {
  std::string path = folder_.write("page.html", "old");
  // 0666 without the bits of 027 is the 0640 expected below. The umask belongs to the process, so
  // it is put back before an assertion can leave the test.
  mode_t saved = umask(027);
  int rc = atomic_write_file(path, "new bytes", 0666);
  umask(saved);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "new bytes");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"page.html"});
}

TEST_F(AtomicFileTest, NothingHasTheNameUntilTheCommit) {
  std::string path = folder_ / "speech.wav";
  AtomicFile file;
  ASSERT_EQ(file.create(path), 0);
  ASSERT_EQ(write(file.fd(), "RIFF", 4), 4);
  EXPECT_FALSE(fs::exists(path));
  // An empty folder passes too: the temporary file need not have a name, but if it has one, it is
  // hidden and built from the target's.
  for (const std::string& name : Names(folder_.path())) EXPECT_EQ(name.rfind(".speech.wav.", 0), 0u) << name;
  ASSERT_EQ(file.commit(), 0);
  EXPECT_EQ(file.fd(), -1);
  EXPECT_EQ(ReadFile(path), "RIFF");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"speech.wav"});
}

// Whatever step fails, the old file stays as it was and no temporary file remains.
TEST_F(AtomicFileTest, FailuresLeaveTheOldFileAndNothingElse) {
  std::string kept = folder_.write("kept", "old");
  fs::create_directory(folder_ / "folder");
  struct Case {
    const char* name;
    std::string path;
    bool replace;
    int error;
  };
  const Case cases[] = {
      {"name taken without replace", kept, false, EEXIST},
      {"name is a folder", folder_ / "folder", true, EISDIR},
      {"missing folder", folder_ / "missing/file", true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFile file;
    // A case may fail here or only in commit; either way rc ends as a negative errno.
    int rc = file.create(c.path);
    if (rc == 0) {
      ASSERT_EQ(write(file.fd(), "new", 3), 3);
      rc = file.commit(c.replace);
    }
    EXPECT_EQ(rc, -c.error);
    EXPECT_EQ(ReadFile(kept), "old");
    // The file is still in scope, so the failed step must have cleaned up without waiting for the
    // destructor.
    EXPECT_EQ(Names(folder_.path()), (std::set<std::string>{"kept", "folder"}));
  }
}

TEST_F(AtomicFileTest, WriteThatFailsLeavesTheOldFile) {
  std::string path = folder_.write("kept", "old");
  // A file size limit makes the write itself fail, as a full disk would.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
  // EFBIG instead.
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = atomic_write_file(path, std::string(8192, 'x'));
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(rc, -EFBIG);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, FileNotCommittedVanishes) {
  std::string path = folder_.write("kept", "old");
  {
    // The inner scope ends without a commit, so the destructor has run before the checks.
    AtomicFile file;
    ASSERT_EQ(file.create(path), 0);
    ASSERT_EQ(write(file.fd(), "new", 3), 3);
  }
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, NewNameWithoutReplaceIsWritten) {
  std::string path = folder_ / "image";
  AtomicFile file;
  ASSERT_EQ(file.create(path, 0600), 0);
  ASSERT_EQ(write(file.fd(), "bytes", 5), 5);
  // Without replace the name must be free; a taken one gives EEXIST above.
  ASSERT_EQ(file.commit(false), 0);
  EXPECT_EQ(ReadFile(path), "bytes");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"image"});
}

TEST_F(AtomicFileTest, RelativeNameLivesInTheWorkingFolder) {
  std::string previous = fs::current_path();
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  int rc = atomic_write_file("plain", "text");
  ASSERT_EQ(chdir(previous.c_str()), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(folder_ / "plain"), "text");
  EXPECT_EQ(Names(folder_.path()), std::set<std::string>{"plain"});
}

}  // namespace
