// vorn's side of its mount helper, against stand-in helpers (shell scripts) in a folder of the
// test: what it passes, how it reads the lines, and a helper that is missing, untrusted, hangs,
// dies or fails. Needs neither root nor loop devices. And the lines themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/automount.h"
#include "platform/iokit/linux/backend_programs.h"
#include "platform/iokit/linux/mount_helper.h"
#include "platform/iokit/linux/mounter_protocol.h"
#include "tests/support/files.h"

namespace {

// A function-local static shared by the whole process: Collect is a free function with no fixture
// to reach, so what one mount reported stays here until SetUp or Mount clears it.
std::vector<AutomountNotice>& Notices() {
  static std::vector<AutomountNotice> notices;
  return notices;
}

void Collect(const AutomountNotice& notice) {
  Notices().push_back(notice);
}

// The callback, the helper's folder and the time limit belong to the process, not to the fixture,
// so SetUp points them at this test's folder and TearDown sets each of them again for whatever
// runs next.
class MountHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    Notices().clear();
    AutomountSetCallback(Collect);
    backend_programs_set_folder(dir_.path());
    // Short, so that the scripts that sleep for 30 seconds run into the limit and cost a test only
    // a fraction of a second.
    mounthelper_set_time_limit(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    AutomountSetCallback(nullptr);
    backend_programs_set_folder("");
    mounthelper_set_time_limit(std::chrono::milliseconds(120000));
  }

  // The stand-in helper: a shell script, mode 0755 unless told.
  void Helper(const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ / "vorn-mount";
    WriteFile(path, "#!/bin/sh\n" + body);
    // The mode is set by chmod, which the umask does not touch: the case that needs 0775 gets
    // exactly that. A failed ASSERT returns from Helper only, and the test goes on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::vector<AutomountNotice> Mount(bool readOnly = false, const std::string& untrusted = "") {
    Notices().clear();
    AutomountPlan plan;
    plan.wanted = true;
    plan.readOnly = readOnly;
    plan.untrusted = untrusted;
    mounthelper_mount_disk(7, plan);
    return Notices();
  }

  TemporaryFolder dir_;
};

// Of six printed lines two count. Refused are an outcome of no known name, the escape \q, a fifth
// field, and a last line without its newline. In the first, the shell's printf turns \\t into a
// backslash and a t, which the reader then turns into the tab of the path.
TEST_F(MountHelper, ItsLinesBecomeNoticesAndOnlyWholeOnes) {
  // Its arguments come back as a reason; so do its environment and its standard input.
  Helper(
      "printf 'mounted\\t/dev/loop7p1\\t/media/A\\\\tB\\t\\n'\n"
      "printf 'failed\\t/dev/loop7p2\\t\\t%s|%s|%s\\n' \"$*\" \"${HOME-none}\" \"$(readlink "
      "/proc/$$/fd/0)\"\n"
      "printf 'unknown\\t/dev/loop7p3\\t\\t\\n'\n"
      "printf 'failed\\t/dev/loop7p4\\t\\tbroken \\\\q escape\\n'\n"
      "printf 'failed\\t/dev/loop7p5\\t\\ttoo\\tmany\\n'\n"
      "printf 'failed\\t/dev/loop7p6\\t\\tcut short'\n");
  std::vector<AutomountNotice> notices = Mount(true, "/home/a b/disk.img");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].outcome, AutomountOutcome::Mounted);
  EXPECT_EQ(notices[0].node, "/dev/loop7p1");
  EXPECT_EQ(notices[0].path, "/media/A\tB");
  EXPECT_EQ(notices[1].outcome, AutomountOutcome::Failed);
  // "$*" joins the arguments with spaces, so the image's path, one argument, looks like two here.
  // The "none" shows that HOME is unset.
  EXPECT_EQ(notices[1].reason, "mount --read-only --untrusted /home/a b/disk.img 7|none|/dev/null");
}

// Each script first prints a mounted line. One that runs therefore gives two notices, that line
// and then the failure for /dev/loop7, while a helper that is missing or has mode 0775 never runs
// and gives the failure alone.
TEST_F(MountHelper, AHelperThatCannotDoItsWorkIsOneFailureForTheDisk) {
  struct Case {
    const char* name;
    const char* body;  // null: no helper
    mode_t mode;
    const char* reason;
  };
  // With exec, sleep takes the shell's place and process number. When it also drops its output,
  // the reader meets the end of the lines at once, so the limit has to cover the wait for the exit
  // too.
  const Case cases[] = {
      {"missing", nullptr, 0, "could not start vorn-mount: No such file or directory"},
      {"writable by its group", "exit 0\n", 0775,
       "could not start vorn-mount: No such file or directory"},
      {"hangs", "exec sleep 30\n", 0755, "vorn-mount did not end in time"},
      {"hangs after closing its output", "exec sleep 30 >/dev/null\n", 0755,
       "vorn-mount did not end in time"},
      {"killed", "kill -9 $$\n", 0755, "vorn-mount was ended by signal 9"},
      {"fails", "exit 3\n", 0755, "vorn-mount ended with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ / "vorn-mount").c_str());
    if (c.body != nullptr)
      Helper(std::string("printf 'mounted\\t/dev/loop7p1\\t/media/x\\t\\n'\n") + c.body, c.mode);
    std::vector<AutomountNotice> notices = Mount();
    ASSERT_FALSE(notices.empty());
    // What it said before it failed still counts.
    EXPECT_EQ(notices.size(), c.body != nullptr && c.mode == 0755 ? 2u : 1u);
    EXPECT_EQ(notices.back().outcome, AutomountOutcome::Failed);
    EXPECT_EQ(notices.back().node, "/dev/loop7");
    EXPECT_EQ(notices.back().reason, c.reason);
  }
}

// A started script would show: status 3 gives a failure notice, as in the "fails" case above. An
// empty list thus means that a plan left at its defaults starts nothing.
TEST_F(MountHelper, NothingIsStartedWhenMountingIsNotWanted) {
  Helper("exit 3\n");
  AutomountPlan plan;
  mounthelper_mount_disk(7, plan);
  EXPECT_TRUE(Notices().empty());
}

// The helper's exit status is read as an errno: 16 comes back as -EBUSY. The first script exits
// with 0 only when given the disk's name and its device number as major:minor, 7:7.
TEST_F(MountHelper, TheUnmountAnswersWhatRefusesTheEject) {
  struct Case {
    const char* name;
    const char* body;
    int expected;
  };
  const Case cases[] = {
      {"done", "[ \"$*\" = 'unmount loop7 7:7' ] || exit 22\nexit 0\n", 0},
      {"busy", "exit 16\n", -EBUSY},
      {"missing", nullptr, -ENOENT},
      {"hangs", "exec sleep 30\n", -ETIMEDOUT},
      {"killed", "kill -9 $$\n", -EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the "missing" case, which comes third: the "busy" script would otherwise still be
    // there and answer -EBUSY.
    unlink((dir_ / "vorn-mount").c_str());
    if (c.body != nullptr) Helper(c.body);
    EXPECT_EQ(mounthelper_unmount_disk("loop7", makedev(7, 7)), c.expected);
  }
}

TEST(MounterLine, FieldsOfAnyBytesReadBackWhole) {
  AutomountNotice notice;
  notice.outcome = AutomountOutcome::FolderNotTrusted;
  notice.node = "/dev/loop1";
  notice.path = "/a\tb\nc\\d";
  // Five bytes: 0xff, 0x01, a space, a backslash and a t. Only the backslash is escaped in the
  // line, so the t after it does not read back as a tab.
  notice.reason = std::string("\xff\x01 \\t", 5);
  std::string line = mounter_line(notice);
  EXPECT_EQ(line, "folder-not-trusted\t/dev/loop1\t/a\\tb\\nc\\\\d\t\xff\x01 \\\\t\n");
  AutomountNotice back;
  // The parser takes a line without its newline, hence the cut of the last byte.
  ASSERT_TRUE(mounter_parse_line(line.substr(0, line.size() - 1), &back));
  EXPECT_EQ(back.outcome, notice.outcome);
  EXPECT_EQ(back.node, notice.node);
  EXPECT_EQ(back.path, notice.path);
  EXPECT_EQ(back.reason, notice.reason);
}

TEST(MounterLine, AnythingButAWholeNoticeIsRefused) {
  const std::string refused[] = {
      "",
      "mounted",
      "mounted\t/dev/loop1\t/media/a",
      "mounted\t/dev/loop1\t/media/a\t\t",
      "Mounted\t/dev/loop1\t/media/a\t",
      "failed\t/dev/loop1\t\tends in \\",
      "failed\t/dev/loop1\t\t\\x41",
      "failed\t/dev/loop1\t\tlong" + std::string(kMounterLineMax, 'x'),
  };
  for (const std::string& line : refused) {
    AutomountNotice notice;
    // Set beforehand to show that a refused line leaves the caller's notice alone, even when the
    // fault lies in its last field.
    notice.reason = "untouched";
    EXPECT_FALSE(mounter_parse_line(line, &notice)) << line.substr(0, 60);
    EXPECT_EQ(notice.reason, "untouched");
  }
}

}  // namespace
