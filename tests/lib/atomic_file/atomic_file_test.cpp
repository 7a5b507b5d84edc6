/*
 * Checks that a file written through AtomicFile or atomic_write_file appears under its name whole
 * or not at all. A writer calls create with the final path, writes to fd() and then calls commit,
 * which gives the file its name. Failures come back as negative errno values. After each way of
 * ending, be it a commit, an error, a lost object or a killed process, the tests compare the
 * file's contents and the exact list of names in the folder, so a stray temporary file also fails
 * them.
 */
#include "lib/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& contents) const {
    WriteFile(Path(name), contents);
    return Path(name);
  }

  // Must stay above folder_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  TemporaryFolder base_;
  std::string folder_ = base_.path();
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeWithTheModeANewFileGets) {
  std::string path = Write("page.html", "old");
  // The umask takes bits from the requested mode: 0666 without 027 is 0640. It belongs to the
  // whole process, so it is put back before any assertion can leave the test.
  mode_t saved = umask(027);
  int rc = atomic_write_file(path, "new bytes", 0666);
  umask(saved);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "new bytes");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(folder_), std::set<std::string>{"page.html"});
}

TEST_F(AtomicFileTest, NothingHasTheNameUntilTheCommit) {
  std::string path = Path("speech.wav");
  AtomicFile file;
  ASSERT_EQ(file.create(path), 0);
  ASSERT_EQ(write(file.fd(), "RIFF", 4), 4);
  EXPECT_FALSE(fs::exists(path));
  // The file systems here have unnamed files: the folder shows nothing until the commit.
  EXPECT_EQ(Names(folder_), std::set<std::string>{});
  ASSERT_EQ(file.commit(), 0);
  // The commit also gives up the descriptor, so nothing more can be written through the object.
  EXPECT_EQ(file.fd(), -1);
  EXPECT_EQ(ReadFile(path), "RIFF");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"speech.wav"});
}

// Whatever step fails, the old file stays as it was and no temporary file remains.
TEST_F(AtomicFileTest, FailuresLeaveTheOldFileAndNothingElse) {
  std::string kept = Write("kept", "old");
  fs::create_directory(Path("folder"));
  struct Case {
    const char* name;
    std::string path;
    bool replace;
    int error;
  };
  const Case cases[] = {
      {"name taken without replace", kept, false, EEXIST},
      {"name is a folder", Path("folder"), true, EISDIR},
      {"missing folder", Path("missing/file"), true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFile file;
    int rc = file.create(c.path);
    // The error may come from create or only from commit. Either is accepted, as long as the value
    // is right and the folder is unchanged.
    if (rc == 0) {
      ASSERT_EQ(write(file.fd(), "new", 3), 3);
      rc = file.commit(c.replace);
    }
    EXPECT_EQ(rc, -c.error);
    EXPECT_EQ(ReadFile(kept), "old");
    EXPECT_EQ(Names(folder_), (std::set<std::string>{"kept", "folder"}));
  }
}

TEST_F(AtomicFileTest, WriteThatFailsLeavesTheOldFile) {
  std::string path = Write("kept", "old");
  // A file size limit makes the write itself fail, as a full disk would.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered, so the test may raise it again afterwards.
  small.rlim_cur = 4096;
  // By default SIGXFSZ would kill the test process. Ignored, it lets write fail with EFBIG.
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 bytes against a limit of 4096: the first write can end short at the limit, and the error
  // appears only when the rest is tried.
  int rc = atomic_write_file(path, std::string(8192, 'x'));
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(rc, -EFBIG);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, FileNotCommittedVanishes) {
  std::string path = Write("kept", "old");
  {
    AtomicFile file;
    ASSERT_EQ(file.create(path), 0);
    ASSERT_EQ(write(file.fd(), "new", 3), 3);
  }
  // The block above ended without a commit, so the destructor alone had to discard the new bytes.
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, KilledWriterLeavesNothing) {
  std::string path = Write("kept", "old");
  pid_t writer = fork();
  if (writer == 0) {
    AtomicFile file;
    // SIGKILL cannot be caught, so no destructor runs in the child. Reaching _exit means that
    // create or write failed, which the WIFSIGNALED check tells apart.
    if (file.create(path) == 0 && write(file.fd(), "new", 3) == 3) raise(SIGKILL);
    _exit(1);
  }
  ASSERT_GT(writer, 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer could not write";
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"kept"});
}

TEST_F(AtomicFileTest, NewNameWithoutReplaceIsWritten) {
  std::string path = Path("image");
  AtomicFile file;
  ASSERT_EQ(file.create(path, 0600), 0);
  ASSERT_EQ(write(file.fd(), "bytes", 5), 5);
  // Refusing to replace matters only when the name is taken; a free name is written as usual.
  ASSERT_EQ(file.commit(false), 0);
  EXPECT_EQ(ReadFile(path), "bytes");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"image"});
}

TEST_F(AtomicFileTest, RelativeNameLivesInTheWorkingFolder) {
  std::string previous = fs::current_path();
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  int rc = atomic_write_file("plain", "text");
  // The working folder is shared by the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(chdir(previous.c_str()), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(Path("plain")), "text");
  EXPECT_EQ(Names(folder_), std::set<std::string>{"plain"});
}

}  // namespace
