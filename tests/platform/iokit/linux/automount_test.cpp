// The backend's mounting through its helper, with /media through the root prefix: a fake root
// whose dev, sys and run lead to the machine's own, and whose media folder is the test's. So an
// untrusted /media is tried without touching the machine's. Root only.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automount.h"
#include "platform/iokit/linux/attach_image.h"
#include "platform/iokit/linux/automount_rules.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/kept_attaches.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/mount_helper.h"
#include "tests/platform/iokit/linux/attach_request.h"
#include "tests/platform/iokit/linux/fs_images.h"
#include "tests/platform/iokit/linux/loop_suite.h"
#include "tests/support/files.h"

namespace {

// Collect is a plain function with no state of its own, so the notices gather here. SetUp empties
// the list, and a test that mounts more than once clears it before each later mount, so that a
// size of 1 means one notice per mount.
std::vector<AutomountNotice>& Notices() {
  static std::vector<AutomountNotice> notices;
  return notices;
}

void Collect(const AutomountNotice& notice) {
  Notices().push_back(notice);
}

// The attach call as vorn makes it, kept at once; the disk's number, or -1.
int AttachKept(const std::string& image) {
  // The process id keeps tags of parallel runs apart and the counter those within one run: process
  // 42 makes automount-42-0, then automount-42-1.
  static int serial = 0;
  std::string tag = "automount-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  // Recorded before anything is attached, so the tag is noted even when a later step fails.
  RecordTag(tag);
  LoopContext cxt;
  loopdev_init(&cxt);
  if (loopdev_open_control(&cxt) < 0) return -1;
  AttachCall call;
  Prepare(&call, MakeRequest(tag, image));
  int number = -1;
  if (loopdev_attach_call(&cxt, call.record, sizeof call.record, call.output, &call.outputSize) ==
      kIOReturnSuccess) {
    // The output is the disk's number, lowest byte first: 03 01 00 00 gives 3 + 256 = 259.
    number = call.output[0] | call.output[1] << 8 | call.output[2] << 16 | call.output[3] << 24;
    // A failed keep marks the test as failed, but the number is still returned so that the caller
    // can go on to detach the disk.
    EXPECT_EQ(keptattaches_keep(), 0);
  }
  loopdev_deinit(&cxt);
  return number;
}

class Automount : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would run on a machine that cannot support it.
    if (IsSkipped()) return;
    if (std::string reason = MountSkipReason(dir_->path()); !reason.empty()) GTEST_SKIP() << reason;
    // The fake root lies where every folder above its /media is root's alone, as the real one's
    // are: the suite's own folder may lie under a sticky /tmp, which no /media may.
    char root[] = "/run/vantrell-automount-XXXXXX";
    // mkdtemp replaces the X's in place and makes the folder with mode 0700. root_ is set right
    // after, so that a skip further down still lets TearDown remove the folder.
    if (mkdtemp(root) == nullptr) GTEST_SKIP() << "cannot make a fake root under /run";
    root_ = root;
    // Mode 0755 passes here, while 0775 and 1777 do not, since a group or others could write.
    for (const std::string& folder : {std::string("/"), std::string("/run")}) {
      struct stat st;
      if (lstat(folder.c_str(), &st) != 0 || st.st_uid != 0 ||
          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << folder << " is not root's alone: nothing would be mounted under it";
      }
    }
    // No media folder is made here: the first test needs it missing, and the others make their own
    // folder or link.
    for (const char* tree : {"dev", "sys", "run"})
      MakeSymlink(std::string("/") + tree, root_ + "/" + tree);
    Notices().clear();
    AutomountSetCallback(Collect);
  }
  // Runs after a skipped SetUp too, when root_ may still be empty; RemoveRoot then returns at
  // once.
  void TearDown() override {
    hostpath_set_prefix("");
    AutomountSetCallback(nullptr);
    RemoveRoot();
    LoopTest::TearDown();
  }

  // Mounts the disk's file systems through the fake root.
  void MountThroughRoot(int disk) {
    // The prefix is set for this one call only, so attaching and detaching work without it.
    hostpath_set_prefix(root_);
    AutomountPlan plan;
    plan.wanted = true;
    mounthelper_mount_disk(disk, plan);
    hostpath_set_prefix("");
  }

  // The device number is read from the machine's own node before the prefix is set. A missing node
  // gives a negative errno, which fails the callers' comparison with 0.
  int Unmount(int disk) {
    struct stat st;
    std::string node = "/dev/loop" + std::to_string(disk);
    if (stat(node.c_str(), &st) != 0) return -errno;
    hostpath_set_prefix(root_);
    int rc = mounthelper_unmount_disk("loop" + std::to_string(disk), st.st_rdev);
    hostpath_set_prefix("");
    return rc;
  }

  // What a failed test left mounted under the fake root goes first, so that removing the root
  // never reaches into a file system.
  void RemoveRoot() {
    if (root_.empty()) return;
    bool mounted = false;
    // When media is a link to safe, the same mount is reached by both names: it is undone under
    // media, and the second try under safe gets EINVAL, which does not count as a failure. A
    // folder that does not exist gives an empty listing instead of an exception.
    for (const char* folder : {"media", "safe", "open"}) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(root_ + "/" + folder, ignored)) {
        // EINVAL: no mount there.
        if (umount2(entry.path().c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) mounted = true;
      }
    }
    std::error_code ignored;
    if (mounted) {
      ADD_FAILURE() << "a mount under " << root_ << " could not be undone; the folder stays";
    } else {
      // remove_all deletes the links dev, sys and run themselves and does not follow them, so the
      // machine's own trees stay whole.
      std::filesystem::remove_all(root_, ignored);
    }
    root_.clear();
  }

  std::string root_;
};

TEST_F(Automount, AMissingMediaFolderIsMadeAndMountedIn) {
  std::string label = UniqueName("p");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  int disk = AttachKept(Path("fs.img"));
  ASSERT_GE(disk, 0);
  MountThroughRoot(disk);
  std::string node = root_ + "/dev/loop" + std::to_string(disk);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].outcome, AutomountOutcome::Mounted);
  EXPECT_EQ(Notices()[0].node, node);
  EXPECT_EQ(Notices()[0].path, root_ + "/media/" + label);
  struct stat media;
  ASSERT_EQ(stat((root_ + "/media").c_str(), &media), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a mode of
  // 01755 would fail as well.
  EXPECT_EQ(media.st_mode & 07777, 0755u);
  std::vector<MountEntry> mounts = MountsOf(node);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].target, ResolvedPath(root_ + "/media/" + label));

  EXPECT_EQ(Unmount(disk), 0);
  EXPECT_TRUE(MountsOf(node).empty());
  // The unmount must also remove the folder made for the label, before the disk is detached.
  EXPECT_NE(access((root_ + "/media/" + label).c_str(), F_OK), 0);
  EXPECT_EQ(DetachLoop(disk), 0);
}

TEST_F(Automount, AnUnsafeMediaFolderMountsNothing) {
  struct Case {
    const char* name;
    void (*change)(const std::string& root);
    bool namesRoot;  // the folder above /media is the one named, else /media itself
  };
  // The sticky bit stops users from removing each other's entries but still lets them all create
  // some, so 01777 has to be refused just like 0777.
  const Case cases[] = {
      {"media all may write",
       [](const std::string& root) { chmod((root + "/media").c_str(), 0777); }, false},
      {"media sticky, all may write",
       [](const std::string& root) { chmod((root + "/media").c_str(), 01777); }, false},
      {"media of another user",
       [](const std::string& root) { ASSERT_EQ(chown((root + "/media").c_str(), 65534, 0), 0); },
       false},
      {"the folder above, its group may write",
       [](const std::string& root) { chmod(root.c_str(), 0770); }, true},
  };
  std::string label = UniqueName("q");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  int disk = AttachKept(Path("fs.img"));
  ASSERT_GE(disk, 0);
  std::string node = root_ + "/dev/loop" + std::to_string(disk);
  // One attached disk serves all the cases, because a refused mount leaves it unmounted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDirs(root_ + "/media");
    // Resets the mode an earlier case left, and makes the starting mode independent of the umask.
    // It must come before the case's own change.
    chmod((root_ + "/media").c_str(), 0755);
    c.change(root_);
    Notices().clear();
    MountThroughRoot(disk);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].outcome, AutomountOutcome::FolderNotTrusted);
    EXPECT_EQ(Notices()[0].node, node);
    EXPECT_EQ(Notices()[0].path, ResolvedPath(c.namesRoot ? root_ : root_ + "/media"));
    EXPECT_TRUE(MountsOf(node).empty());
    EXPECT_NE(access((root_ + "/media/" + label).c_str(), F_OK), 0);
    // Puts back the 0700 that mkdtemp gave the root and takes /media back from user 65534; the
    // mode of /media is reset at the top of the loop.
    chmod(root_.c_str(), 0700);
    ASSERT_EQ(chown((root_ + "/media").c_str(), 0, 0), 0);
  }
  EXPECT_EQ(DetachLoop(disk), 0);
}

TEST_F(Automount, AMediaLinkIsJudgedByTheFolderItLeadsTo) {
  std::string label = UniqueName("l");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  int disk = AttachKept(Path("fs.img"));
  ASSERT_GE(disk, 0);
  std::string node = root_ + "/dev/loop" + std::to_string(disk);
  MakeDirs(root_ + "/open");
  chmod((root_ + "/open").c_str(), 0777);
  MakeDirs(root_ + "/safe");
  chmod((root_ + "/safe").c_str(), 0755);

  // The target is relative, so it resolves beside the link, to the fake root's own open folder.
  MakeSymlink("open", root_ + "/media");
  MountThroughRoot(disk);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].outcome, AutomountOutcome::FolderNotTrusted);
  EXPECT_EQ(Notices()[0].path, ResolvedPath(root_ + "/open"));
  EXPECT_TRUE(MountsOf(node).empty());

  // Removes only the link; the folder open stays and is no longer led to.
  ASSERT_EQ(unlink((root_ + "/media").c_str()), 0);
  MakeSymlink("safe", root_ + "/media");
  Notices().clear();
  MountThroughRoot(disk);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].outcome, AutomountOutcome::Mounted);
  std::vector<MountEntry> mounts = MountsOf(node);
  ASSERT_EQ(mounts.size(), 1u);
  // The mount table is expected to show the folder behind the link, safe, and not media.
  EXPECT_EQ(mounts[0].target, ResolvedPath(root_ + "/safe/" + label));
  EXPECT_EQ(Unmount(disk), 0);
  EXPECT_TRUE(MountsOf(node).empty());
  EXPECT_NE(access((root_ + "/safe/" + label).c_str(), F_OK), 0);
  EXPECT_EQ(DetachLoop(disk), 0);
}

TEST(AutomountFolderName, LabelElseUuidElseNodeMadeSafe) {
  struct Case {
    const char* label;
    const char* uuid;
    const char* expected;
  };
  const std::string long70(70, 'x');
  // Each unsuitable byte becomes one underscore, so the space, the slash and the two UTF-8 bytes
  // of the accented letter give my_disk___. Only a leading dot is replaced, which turns two dots
  // into an underscore and a dot. The last case points into long70, which must outlive the table.
  const Case cases[] = {
      {"Photos", "1234-ABCD", "Photos"},
      {"", "1234-ABCD", "1234-ABCD"},
      {"", "", "loop3p1"},
      {"my disk/\xc3\xa9", "", "my_disk___"},
      {".hidden", "", "_hidden"},
      {"..", "", "_."},
      {"a\tb*c:d", "", "a_b_c_d"},
      {long70.c_str(), "", nullptr},
  };
  for (const Case& c : cases) {
    // A null expectation stands for 64 x's: the label of 70 is cut to 64.
    std::string expected = c.expected != nullptr ? c.expected : std::string(64, 'x');
    EXPECT_EQ(automount_folder_name(c.label, c.uuid, "loop3p1"), expected) << c.label;
  }
}

}  // namespace
