// The real vorn mounting what it attaches in /media, and its eject unmounting them first. Root
// only; every test looks only at the mounts of its own devices and names its file systems with
// labels of its own, so that two runs at once, or another suite's devices, do not meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "tests/platform/iokit/linux/fs_images.h"
#include "tests/platform/iokit/linux/loop_suite.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#ifndef VORN_PATH
#error "VORN_PATH names the vorn executable"
#endif

namespace {

ProcessResult Vorn(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VORN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

std::string Dev(int number, int partition = 0) {
  std::string disk = "loop" + std::to_string(number);
  return "/dev/" + (partition == 0 ? disk : loopdev_partition_name(disk, partition));
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int LineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// A random UUID of the version-4 form, for a file system to be named by.
std::string NewUuid() {
  std::string tail = UniqueName("") + UniqueName("");
  return UniqueName("") + "00-0000-4000-8000-" + tail;
}

class VornMount : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (IsSkipped()) return;
    if (std::string reason = MountSkipReason(dir_->path()); !reason.empty()) GTEST_SKIP() << reason;
  }
  void TearDown() override {
    // A failed test may leave a mount of its own devices; nothing else is touched (a number
    // given up may be another suite's by now).
    for (int disk : disks_) {
      if (!BoundHere(disk)) continue;
      for (int partition = 0; partition <= 8; ++partition) {
        for (const MountEntry& mount : MountsOf(Dev(disk, partition))) {
          ADD_FAILURE() << Dev(disk, partition) << " was left mounted on " << mount.target;
          umount2(mount.target.c_str(), 0);
          if (mount.target.rfind("/media/", 0) == 0) rmdir(mount.target.c_str());
        }
      }
    }
    for (const std::string& folder : made_) rmdir(folder.c_str());
    LoopTest::TearDown();
  }

  // Attaches, expecting status 0 and a report of `lines` lines; answers the disk's number.
  int Attach(const std::vector<std::string>& args, int lines, std::string* err = nullptr) {
    ProcessResult attach = Vorn(args);
    EXPECT_EQ(attach.status, 0) << attach.err;
    EXPECT_EQ(LineCount(attach.out), lines) << attach.out;
    if (err != nullptr) {
      *err = attach.err;
    } else {
      EXPECT_EQ(attach.err, "");
    }
    if (attach.out.rfind("/dev/loop", 0) != 0) return -1;
    int disk = std::atoi(attach.out.c_str() + 9);
    std::string fileName;
    if (blockmedia_read_loop_file_name("loop" + std::to_string(disk), &fileName) == 0 &&
        fileName.rfind("vorn:", 0) == 0) {
      RecordTag(fileName.substr(5));
    }
    disks_.push_back(disk);
    return disk;
  }

  void Eject(int disk) {
    ProcessResult eject = Vorn({"-e", Dev(disk)});
    EXPECT_EQ(eject.status, 0) << eject.err;
    EXPECT_EQ(eject.out, Dev(disk) + " ejected successfully.\n");
    EXPECT_EQ(eject.err, "");
    EXPECT_TRUE(GoneSoon(disk));
  }

  // The one mount of the node, which must be directly in /media; its folder.
  std::string MediaMountOf(const std::string& node) {
    std::vector<MountEntry> mounts = MountsOf(node);
    EXPECT_EQ(mounts.size(), 1u) << node;
    if (mounts.size() != 1) return std::string();
    EXPECT_EQ(mounts[0].target.rfind("/media/", 0), 0u) << mounts[0].target;
    EXPECT_TRUE(HasOption(mounts[0], "nosuid")) << mounts[0].options;
    EXPECT_TRUE(HasOption(mounts[0], "nodev")) << mounts[0].options;
    return mounts[0].target;
  }

  // A folder in /media made by the test and removed after it.
  void MakeMediaFolder(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
    made_.push_back(path);
  }

  std::vector<int> disks_;
  std::vector<std::string> made_;
};

TEST_F(VornMount, EachFileSystemIsMountedInMediaAndTheEjectUnmountsIt) {
  std::string token = UniqueName("");
  std::string uuid = NewUuid();
  // FAT labels are upper case.
  std::string fatLabel = "V" + token;
  for (char& ch : fatLabel) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  MakeDirs(Path("files"));
  WriteFile(Path("files/hello"), "made with the image\n");
  // A label with a blank, a slash and two bytes of UTF-8; one that begins with a dot.
  ASSERT_TRUE(MakeFsImage(Path("disk.img"), {{"ext4", token + " d/\xc3\xa9", "", Path("files")},
                                             {"ext4", "", uuid},
                                             {""},
                                             {"ext4", ".h" + token},
                                             {"vfat", fatLabel, ""}}));
  int disk = Attach({Path("disk.img")}, 6);
  ASSERT_GE(disk, 0);

  std::string first = MediaMountOf(Dev(disk, 1));
  EXPECT_EQ(first, "/media/" + token + "_d___");
  EXPECT_EQ(MediaMountOf(Dev(disk, 2)), "/media/" + uuid);
  EXPECT_EQ(MediaMountOf(Dev(disk, 4)), "/media/_h" + token);
  // No file system, and the disk that holds the table: left alone.
  EXPECT_TRUE(MountsOf(Dev(disk, 3)).empty());
  EXPECT_TRUE(MountsOf(Dev(disk)).empty());
  std::vector<MountEntry> ext4 = MountsOf(Dev(disk, 1));
  ASSERT_EQ(ext4.size(), 1u);
  EXPECT_EQ(ext4[0].fsType, "ext4");
  EXPECT_TRUE(HasOption(ext4[0], "rw")) << ext4[0].options;
  EXPECT_TRUE(HasOption(ext4[0], "errors=remount-ro")) << ext4[0].options;
  // A kernel without vfat leaves that partition alone, without a word (stderr is empty).
  std::ifstream filesystems("/proc/filesystems");
  std::stringstream known;
  known << filesystems.rdbuf();
  if (known.str().find("\tvfat\n") != std::string::npos) {
    std::string fat = MediaMountOf(Dev(disk, 5));
    EXPECT_EQ(fat, "/media/" + fatLabel);
  } else {
    EXPECT_TRUE(MountsOf(Dev(disk, 5)).empty());
  }

  EXPECT_EQ(ReadFile(first + "/hello"), "made with the image\n");
  WriteFile(first + "/written", "through the mount\n");
  Eject(disk);
  // Unmounted, and their folders gone (the disk's number may be another suite's by now).
  for (const std::string& folder :
       {first, "/media/" + uuid, "/media/_h" + token, "/media/" + fatLabel}) {
    EXPECT_FALSE(Exists(folder)) << folder;
  }
  ASSERT_TRUE(CopyPartition(Path("disk.img"), 0, Path("first.img")));
  EXPECT_EQ(Ext4FileText(Path("first.img"), "/written"), "through the mount\n");
}

TEST_F(VornMount, AWholeDiskIsNamedByItsLabelElseItsUuidElseItsNode) {
  struct Case {
    const char* name;
    bool label;
    bool uuid;
  };
  for (const Case& c :
       {Case{"label", true, true}, Case{"uuid", false, true}, Case{"node", false, false}}) {
    SCOPED_TRACE(c.name);
    std::string label = c.label ? UniqueName("w") : "";
    std::string uuid = c.uuid ? NewUuid() : "";
    std::string image = Path(std::string(c.name) + ".img");
    ASSERT_TRUE(MakeWholeDiskFs(image, {"ext4", label, uuid}));
    int disk = Attach({image}, 1);
    ASSERT_GE(disk, 0);
    std::string expected = c.label ? label : c.uuid ? uuid : "loop" + std::to_string(disk);
    EXPECT_EQ(MediaMountOf(Dev(disk)), "/media/" + expected);
    Eject(disk);
    EXPECT_FALSE(Exists("/media/" + expected));
  }
}

TEST_F(VornMount, ATakenNameGetsTheNextFreeSuffix) {
  std::string label = UniqueName("same");
  MakeMediaFolder("/media/" + label);
  ASSERT_TRUE(MakeFsImage(Path("twins.img"), {{"ext4", label}, {"ext4", label}}));
  int disk = Attach({Path("twins.img")}, 3);
  ASSERT_GE(disk, 0);
  EXPECT_EQ(MediaMountOf(Dev(disk, 1)), "/media/" + label + "-2");
  EXPECT_EQ(MediaMountOf(Dev(disk, 2)), "/media/" + label + "-3");
  Eject(disk);
  // The folder that was there before stays; the two made for the mounts go.
  EXPECT_TRUE(Exists("/media/" + label));
  EXPECT_FALSE(Exists("/media/" + label + "-2"));
  EXPECT_FALSE(Exists("/media/" + label + "-3"));
}

TEST_F(VornMount, NomountMountsNothingAndTheLastWordOnAutodiskmountWins) {
  struct Case {
    std::vector<std::string> options;
    bool mounts;
  };
  const Case cases[] = {
      {{"-nomount"}, false},
      {{"-drivekey", "autodiskmount=no"}, false},
      {{"-nomount", "-drivekey", "autodiskmount=yes"}, true},
      {{"-drivekey", "autodiskmount=1", "-nomount"}, false},
  };
  std::string label = UniqueName("n");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = c.options;
    args.push_back(Path("fs.img"));
    int disk = Attach(args, 1);
    ASSERT_GE(disk, 0);
    if (c.mounts) {
      EXPECT_EQ(MediaMountOf(Dev(disk)), "/media/" + label);
    } else {
      EXPECT_TRUE(MountsOf(Dev(disk)).empty());
      EXPECT_FALSE(Exists("/media/" + label));
    }
    Eject(disk);
  }
}

TEST_F(VornMount, ACorruptFileSystemIsOneLineAndTheOthersStillMount) {
  std::string broken = UniqueName("b");
  std::string sound = UniqueName("s");
  ASSERT_TRUE(MakeFsImage(Path("mixed.img"), {{"ext4", broken}, {"ext4", sound}}));
  // The block group descriptors follow the superblock (1 KiB blocks): libblkid still sees ext4,
  // the kernel refuses to mount it.
  {
    int fd = open(Path("mixed.img").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string zeros(2048, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(PartitionOffset(0) + 2048)),
              2048);
    close(fd);
  }
  std::string err;
  int disk = Attach({Path("mixed.img")}, 3, &err);
  ASSERT_GE(disk, 0);
  std::string prefix = "vorn: could not mount " + Dev(disk, 1) + ": ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_EQ(LineCount(err), 1) << err;
  EXPECT_GT(err.size(), prefix.size() + 1) << "no reason: " << err;
  EXPECT_TRUE(MountsOf(Dev(disk, 1)).empty());
  EXPECT_FALSE(Exists("/media/" + broken));
  EXPECT_EQ(MediaMountOf(Dev(disk, 2)), "/media/" + sound);
  Eject(disk);
}

TEST_F(VornMount, AReadOnlyImageIsMountedReadOnly) {
  std::string label = UniqueName("r");
  MakeDirs(Path("files"));
  ASSERT_TRUE(MakeWholeDiskFs(Path("files/fs.img"), {"ext4", label}));
  // The image opens read-only from a read-only view of its folder, root or not.
  MakeDirs(Path("view"));
  ASSERT_EQ(mount(Path("files").c_str(), Path("view").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(
      mount(nullptr, Path("view").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  int disk = Attach({Path("view/fs.img")}, 1);
  if (disk >= 0) {
    std::vector<MountEntry> mounts = MountsOf(Dev(disk));
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].target, "/media/" + label);
    EXPECT_TRUE(HasOption(mounts[0], "ro")) << mounts[0].options;
    Eject(disk);
  }
  EXPECT_EQ(umount2(Path("view").c_str(), 0), 0);
}

TEST_F(VornMount, AnImageOthersMayChangeIsAttachedButNotMounted) {
  struct Case {
    const char* name;
    void (*change)(const std::string& folder, const std::string& image);
    bool namesFolder;  // which path the line names; neither for a case that mounts
    bool mounts;
  };
  const Case cases[] = {
      {"image others may write",
       [](const std::string&, const std::string& image) { chmod(image.c_str(), 0666); }, false,
       false},
      {"image of another user",
       [](const std::string&, const std::string& image) {
         ASSERT_EQ(chown(image.c_str(), 65534, 0), 0);
       },
       false, false},
      {"folder its group may write",
       [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0775); }, true,
       false},
      {"sticky folder all may write",
       [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 01777); }, false,
       true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = Path("case" + std::to_string(serial++));
    MakeDirs(folder);
    std::string image = folder + "/fs.img";
    std::string label = UniqueName("u");
    ASSERT_TRUE(MakeWholeDiskFs(image, {"ext4", label}));
    c.change(folder, image);
    std::string err;
    int disk = Attach({image}, 1, &err);
    ASSERT_GE(disk, 0);
    if (c.mounts) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(MediaMountOf(Dev(disk)), "/media/" + label);
    } else {
      std::string named = ResolvedPath(c.namesFolder ? folder : image);
      EXPECT_EQ(err, "vorn: not mounting the file systems of " + Dev(disk) + ": " + named +
                         " may be changed by someone other than root\n");
      EXPECT_TRUE(MountsOf(Dev(disk)).empty());
      EXPECT_FALSE(Exists("/media/" + label));
    }
    Eject(disk);
    chmod(folder.c_str(), 0700);
  }
  // An image with nothing to mount is worth no line, safe or not.
  MakeDirs(Path("open"));
  chmod(Path("open").c_str(), 0777);
  ASSERT_TRUE(MakeGptImage(Path("open/blank.img")));
  int disk = Attach({Path("open/blank.img")}, 3);
  ASSERT_GE(disk, 0);
  Eject(disk);
}

TEST_F(VornMount, ABusyMountFailsTheEjectAndTheDiskStays) {
  std::string label = UniqueName("busy");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  int disk = Attach({Path("fs.img")}, 1);
  ASSERT_GE(disk, 0);
  std::string folder = MediaMountOf(Dev(disk));
  int held = open((folder + "/lost+found").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ProcessResult eject = Vorn({"-e", Dev(disk)});
  EXPECT_EQ(eject.status, 5);
  EXPECT_EQ(eject.out, "");
  EXPECT_EQ(eject.err, "vorn: could not eject " + Dev(disk) + ": " + std::strerror(EBUSY) +
                           "\nvorn: eject failed: error 0x5 = 5\n");
  EXPECT_TRUE(IsBound(disk));
  EXPECT_EQ(MediaMountOf(Dev(disk)), folder);
  close(held);
  Eject(disk);
  EXPECT_FALSE(Exists(folder));
}

TEST_F(VornMount, AMountElsewhereRefusesTheEjectBeforeAnythingIsUnmounted) {
  std::string first = UniqueName("e");
  std::string second = UniqueName("e");
  ASSERT_TRUE(MakeFsImage(Path("two.img"), {{"ext4", first}, {"ext4", second}}));
  int disk = Attach({Path("two.img")}, 3);
  ASSERT_GE(disk, 0);
  MakeDirs(Path("elsewhere"));
  ASSERT_EQ(mount(Dev(disk, 2).c_str(), Path("elsewhere").c_str(), "ext4", 0, nullptr), 0);
  ProcessResult eject = Vorn({"-e", Dev(disk)});
  EXPECT_EQ(eject.status, 5);
  EXPECT_EQ(eject.err, "vorn: could not eject " + Dev(disk) + ": " + std::strerror(EBUSY) +
                           "\nvorn: eject failed: error 0x5 = 5\n");
  // Neither of the mounts in /media went.
  EXPECT_EQ(MountsOf(Dev(disk, 1)).size(), 1u);
  EXPECT_EQ(MountsOf(Dev(disk, 2)).size(), 2u);
  ASSERT_EQ(umount2(Path("elsewhere").c_str(), 0), 0);
  Eject(disk);
  EXPECT_FALSE(Exists("/media/" + first));
  EXPECT_FALSE(Exists("/media/" + second));
}

// A vorn without its mount helper beside it finds none elsewhere: the attach is reported and
// kept with one line for the disk, and the eject fails before the disk is touched.
TEST_F(VornMount, WithoutItsHelperTheAttachStandsAndTheEjectFails) {
  std::string label = UniqueName("h");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label}));
  std::string lone = Path("lone/vorn");
  MakeDirs(Path("lone"));
  WriteFile(lone, ReadFile(VORN_PATH));
  ASSERT_EQ(chmod(lone.c_str(), 0755), 0);
  ProcessResult attach =
      RunProcess({lone, Path("fs.img")}, {.environment = {{"PATH", Path("lone")}}});
  EXPECT_EQ(attach.status, 0) << attach.err;
  ASSERT_EQ(attach.out.rfind("/dev/loop", 0), 0u) << attach.out;
  int disk = std::atoi(attach.out.c_str() + 9);
  disks_.push_back(disk);
  EXPECT_EQ(attach.err, "vorn: could not mount " + Dev(disk) +
                            ": could not start vorn-mount: " + std::strerror(ENOENT) + "\n");
  EXPECT_TRUE(MountsOf(Dev(disk)).empty());
  EXPECT_FALSE(Exists("/media/" + label));
  ProcessResult eject = RunProcess({lone, "-e", Dev(disk)});
  EXPECT_EQ(eject.status, 5);
  EXPECT_EQ(eject.err, "vorn: could not eject " + Dev(disk) + ": " + std::strerror(ENOENT) +
                           "\nvorn: eject failed: error 0x5 = 5\n");
  EXPECT_TRUE(IsBound(disk));
  Eject(disk);
}

}  // namespace
