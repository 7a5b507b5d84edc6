// The real vorn on the real loop driver: what it prints for images this test makes, and what
// its eject does. Root only; every test detaches what it attached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "tests/platform/iokit/linux/loop_suite.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#ifndef VORN_PATH
#error "VORN_PATH names the vorn executable"
#endif

namespace {

// Both numbers are the same 32 bits, 0xe00002c7, read as unsigned hex and as a signed int. The
// tests that expect this text also expect exit status 199, which is 0xc7, the low byte of the
// code.
constexpr const char* kUnsupported = "vorn: attach failed: error 0xe00002c7 = -536870201\n";

ProcessResult Vorn(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {VORN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {.workingFolder = cwd});
}

// One report line: the device cut or padded to 20 bytes, a tab, the hint to 31, a tab.
std::string Line(const std::string& device, const std::string& hint) {
  char line[128];
  // The widths are fixed, so the longest line is 20 + 1 + 31 + 1 + 1 = 54 characters and fits the
  // buffer. The hint always starts at index 21, which the GPT test relies on.
  std::snprintf(line, sizeof line, "%-20.20s\t%-31.31s\t\n", device.c_str(),
                hint.empty() ? " " : hint.c_str());
  return line;
}

// The devices a report lists, in its order.
std::vector<std::string> Devices(const std::string& report) {
  std::vector<std::string> devices;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // A short name ends at its first padding blank, a name that fills all 20 bytes at the tab.
    // "/dev/loop7" is 10 bytes, so ten blanks follow it.
    std::string device = line.substr(0, line.find_first_of(" \t"));
    devices.push_back(device);
  }
  return devices;
}

// loopN of a report's first line; the attach's tag is noted for the suite's last check.
int DiskOf(const ProcessResult& attach) {
  std::vector<std::string> devices = Devices(attach.out);
  // A failed attach or unexpected output gives -1, which callers must rule out before they build a
  // node name from the number.
  if (devices.empty() || devices[0].rfind("/dev/loop", 0) != 0) return -1;
  // "/dev/loop" is 9 characters, and stoi stops at the first character that is no digit.
  int number = std::stoi(devices[0].substr(9));
  std::string fileName;
  // A name that cannot be read, or that lacks the 5-character prefix, only means that no tag is
  // noted; the number is still returned.
  if (blockmedia_read_loop_file_name("loop" + std::to_string(number), &fileName) == 0 &&
      fileName.rfind("vorn:", 0) == 0) {
    RecordTag(fileName.substr(5));
  }
  return number;
}

// Partition 0 stands for the whole disk, so Dev(3) is "/dev/loop3". The expected media lists use
// the same convention.
std::string Dev(int number, int partition = 0) {
  std::string disk = "loop" + std::to_string(number);
  return "/dev/" + (partition == 0 ? disk : loopdev_partition_name(disk, partition));
}

// Devices bound to an image in the folder; other suites' devices come and go meanwhile.
std::set<int> BoundUnder(const std::string& folder) {
  std::set<int> numbers;
  for (const BoundLoop& loop : BoundLoops()) {
    // The added slash keeps a sibling folder out: "/tmp/a" must not match an image at
    // "/tmp/ab/x.img".
    if (loop.backingFile.rfind(folder + "/", 0) == 0) numbers.insert(loop.number);
  }
  return numbers;
}

// A test attaches, asserts that the number it got is not negative, and ejects by that number. The
// attach helper returns a value, so it can only use EXPECT checks: gtest's ASSERT macros return
// from a void function, and stopping the test is left to the caller.
class VornLinux : public LoopTest {
 protected:
  // Attaches with vorn and checks the whole output; answers the disk's number. Mounting is not
  // looked at here: -nomount, so that where the suite's folder lies changes nothing.
  int AttachAndExpect(const std::string& image,
                      const std::vector<std::pair<int, std::string>>& media,
                      const std::string& cwd = "") {
    ProcessResult attach = Vorn({"-nomount", image}, cwd);
    // This comes before the checks, so that the tag is noted even when one of them fails.
    int disk = DiskOf(attach);
    EXPECT_EQ(attach.status, 0) << attach.err;
    EXPECT_EQ(attach.err, "");
    EXPECT_GE(disk, 0) << attach.out;
    if (disk < 0) return disk;
    std::string expected;
    // The device number is known only after the run, so the expected text is built from it here.
    // Comparing whole texts makes a missing, extra or reordered line fail.
    for (const auto& [partition, hint] : media) expected += Line(Dev(disk, partition), hint);
    EXPECT_EQ(attach.out, expected);
    return disk;
  }

  // The node may be the disk or one of its partitions, and the success line repeats it as given.
  // The checks that the device went use the disk's number, since the whole disk must go either
  // way.
  void EjectAndExpect(const std::string& node, int disk) {
    ProcessResult eject = Vorn({"-e", node});
    EXPECT_EQ(eject.status, 0) << eject.err;
    EXPECT_EQ(eject.out, node + " ejected successfully.\n");
    EXPECT_EQ(eject.err, "");
    EXPECT_TRUE(GoneSoon(disk));
    EXPECT_TRUE(PartitionsGone(disk));
  }
};

TEST_F(VornLinux, GptImageReportsTheDiskAndBothPartitions) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  // The type GUID is 36 bytes; the column keeps 31.
  int disk = AttachAndExpect(Path("gpt.img"),
                             {{0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}});
  ASSERT_GE(disk, 0);
  // AttachAndExpect compares vorn with Line(), so this pins Line() itself to a literal: skip 20
  // bytes of device and a tab, then take 31 bytes of GUID and the closing tab. The last 5 of the
  // 36 bytes are lost.
  EXPECT_EQ(Line(Dev(disk, 1), kLinuxFileSystemGuid).substr(21, 32),
            "0fc63daf-8483-4772-8e79-3d69d84\t");
  EjectAndExpect(Dev(disk), disk);
}

TEST_F(VornLinux, MbrImageReportsPrimaryExtendedAndLogical) {
  ASSERT_TRUE(MakeMbrImage(Path("mbr.img")));
  // Logical partitions are numbered from 5 in an MBR table, so the report jumps from 2 to 5 when
  // slots 3 and 4 are empty.
  int disk = AttachAndExpect(Path("mbr.img"), {{0, "dos"}, {1, "0x83"}, {2, "0x05"}, {5, "0x83"}});
  ASSERT_GE(disk, 0);
  // A partition node ejects its disk.
  EjectAndExpect(Dev(disk, 5), disk);
}

TEST_F(VornLinux, UnpartitionedImagesReportTheirFileSystemOrNothing) {
  ASSERT_TRUE(MakeExt4Image(Path("ext4.img")));
  ASSERT_TRUE(MakeBlankImage(Path("blank.img"), "4M"));
  int ext4 = AttachAndExpect(Path("ext4.img"), {{0, "ext4"}});
  // An empty hint still expects one line for the disk, with 31 blanks in the hint column.
  int blank = AttachAndExpect(Path("blank.img"), {{0, ""}});
  ASSERT_GE(ext4, 0);
  ASSERT_GE(blank, 0);
  EjectAndExpect(Dev(ext4), ext4);
  EjectAndExpect(Dev(blank), blank);
}

// The libraries vorn links read nothing from its environment: not libblkid's debug switch or
// configuration file, not libcrypto's configuration.
TEST_F(VornLinux, EnvironmentChangesNothing) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  // The cache path lies in the test's own folder, so a vorn that obeyed this file could leave
  // blkid.tab there. The test checks below that it did not.
  WriteFile(Path("blkid.conf"), "EVALUATE=scan\nCACHE_FILE=" + Path("blkid.tab") + "\n");
  ProcessResult attach = RunProcess({VORN_PATH, Path("gpt.img")},
                                    {.environment = {{"LIBBLKID_DEBUG", "all"},
                                                     {"BLKID_CONF", Path("blkid.conf")},
                                                     {"OPENSSL_CONF", Path("missing.cnf")}}});
  int disk = DiskOf(attach);
  ASSERT_GE(disk, 0) << attach.out << attach.err;
  EXPECT_EQ(attach.status, 0);
  // libblkid writes its debug output to stderr, so an empty stderr shows that the switch had no
  // effect.
  EXPECT_EQ(attach.err, "");
  EXPECT_EQ(attach.out, Line(Dev(disk), "gpt") + Line(Dev(disk, 1), kLinuxFileSystemGuid) +
                            Line(Dev(disk, 2), kLinuxFileSystemGuid));
  EXPECT_FALSE(std::filesystem::exists(Path("blkid.tab")));
  EjectAndExpect(Dev(disk), disk);
}

TEST_F(VornLinux, TwoAttachesOfOneImageReportOnlyTheirOwnDevice) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  std::vector<std::pair<int, std::string>> media = {
      {0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}};
  int first = AttachAndExpect(Path("gpt.img"), media);
  int second = AttachAndExpect(Path("gpt.img"), media);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  // Both devices have the same backing file, so this shows that an eject acts on the device named
  // and not on every device of the image.
  EjectAndExpect(Dev(second), second);
  EXPECT_TRUE(IsBound(first));
  EjectAndExpect(Dev(first), first);
}

TEST_F(VornLinux, ConcurrentRunsGetDistinctDevices) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  constexpr int kRuns = 4;
  ProcessResult results[kRuns];
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] { results[i] = Vorn({Path("gpt.img")}); });
  for (std::thread& t : threads) t.join();
  std::set<int> disks;
  for (const ProcessResult& r : results) {
    int disk = DiskOf(r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(disk, 0) << r.out << r.err;
    EXPECT_EQ(Devices(r.out), (std::vector<std::string>{Dev(disk), Dev(disk, 1), Dev(disk, 2)}));
    disks.insert(disk);
  }
  // The set drops duplicates, so two runs that reported the same device would leave fewer than
  // four entries.
  EXPECT_EQ(disks.size(), static_cast<std::size_t>(kRuns));
  for (int disk : disks) EjectAndExpect(Dev(disk), disk);
}

TEST_F(VornLinux, RelativePathAndSymbolicLinkReachTheImage) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  MakeDirs(Path("links"));
  // The link's target is relative to the links folder, not to the working folder of the run, so it
  // leads to gpt.img one level up.
  MakeSymlink("../gpt.img", Path("links/disk.img"));
  std::vector<std::pair<int, std::string>> media = {
      {0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}};
  for (const auto& [image, cwd] : {std::pair<std::string, std::string>{"gpt.img", dir_->path()},
                                   {"links/disk.img", dir_->path()},
                                   {Path("links/disk.img"), ""}}) {
    SCOPED_TRACE(image);
    int disk = AttachAndExpect(image, media, cwd);
    ASSERT_GE(disk, 0);
    std::string backing = ReadFile("/sys/block/loop" + std::to_string(disk) + "/loop/backing_file");
    // The kernel reports the file that was opened, so the link's own name must not appear here.
    // The sysfs attribute ends in a newline.
    EXPECT_EQ(backing, Path("gpt.img") + "\n");
    EjectAndExpect(Dev(disk), disk);
  }
}

// A file URL names its file by the bytes its escapes stand for, UTF-8 or not, on a host named
// in any case; the plain path of that file is no UTF-8 and cannot be made a URL string.
TEST_F(VornLinux, FileUrlsNameTheirFileByItsBytes) {
  ASSERT_TRUE(MakeGptImage(Path("\xff.img")));
  std::vector<std::pair<int, std::string>> media = {
      {0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}};
  // The three forms cover an empty host and localhost in both cases, and hex digits in upper,
  // lower and mixed case. The byte 0xff never occurs in UTF-8.
  for (const std::string& url : {"file://" + Path("%FF.img"), "file://LOCALHOST" + Path("%ff.img"),
                                 "file://localhost" + Path("%Ff.img")}) {
    SCOPED_TRACE(url);
    int disk = AttachAndExpect(url, media);
    ASSERT_GE(disk, 0);
    EXPECT_EQ(ReadFile("/sys/block/loop" + std::to_string(disk) + "/loop/backing_file"),
              Path("\xff.img") + "\n");
    EjectAndExpect(Dev(disk), disk);
  }
  ProcessResult plain = Vorn({Path("\xff.img")});
  EXPECT_EQ(plain.status, 12);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "vorn: couldn't construct backing store identifier\n");
  ProcessResult remote = Vorn({"file://elsewhere" + Path("%FF.img")});
  EXPECT_EQ(remote.status, 199);
  EXPECT_EQ(remote.err, kUnsupported);
  // Neither refused run may leave a device behind. Only this test's own path is compared, so loops
  // bound by others do not matter.
  for (const BoundLoop& loop : BoundLoops())
    EXPECT_NE(loop.backingFile, Path("\xff.img")) << "loop" << loop.number;
}

TEST_F(VornLinux, BlockDeviceIsAnImageToo) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  std::vector<std::pair<int, std::string>> media = {
      {0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}};
  int lower = AttachAndExpect(Path("gpt.img"), media);
  ASSERT_GE(lower, 0);
  // The whole disk of one attach is the image of the next; each report lists its own media.
  int upper = AttachAndExpect(Dev(lower), media);
  ASSERT_GE(upper, 0);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(ReadFile("/sys/block/loop" + std::to_string(upper) + "/loop/backing_file"),
            Dev(lower) + "\n");
  // The upper device has the lower one open as its backing file, so it must be ejected first;
  // until then the lower disk is in use.
  EjectAndExpect(Dev(upper), upper);
  EjectAndExpect(Dev(lower), lower);
}

TEST_F(VornLinux, UnsupportedRequestsLeaveNoDevice) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"http://images.invalid/gpt.img"},
        std::vector<std::string>{"FILE://" + Path("gpt.img")}}) {
    SCOPED_TRACE(args.front());
    ProcessResult attach = Vorn(args);
    EXPECT_EQ(attach.status, 199);
    EXPECT_EQ(attach.out, "");
    EXPECT_EQ(attach.err, kUnsupported);
    EXPECT_TRUE(BoundUnder(dir_->path()).empty());
  }
}

TEST_F(VornLinux, ImageThatIsNoFileOrBlockDeviceIsRefused) {
  MakeDirs(Path("folder"));
  ProcessResult attach = Vorn({Path("folder")});
  // 194 is 0xc2, the low byte of the code in the message below.
  EXPECT_EQ(attach.status, 194);
  EXPECT_EQ(attach.out, "");
  EXPECT_EQ(attach.err, "vorn: attach failed: error 0xe00002c2 = -536870206\n");
  EXPECT_TRUE(BoundUnder(dir_->path()).empty());
}

TEST_F(VornLinux, MountedDiskRefusesTheEjectAndStaysAttached) {
  ASSERT_TRUE(MakeExt4Image(Path("ext4.img")));
  int disk = AttachAndExpect(Path("ext4.img"), {{0, "ext4"}});
  ASSERT_GE(disk, 0);
  mkdir(Path("mnt").c_str(), 0700);
  // The helper attached with -nomount, so the test mounts the disk itself, in its own folder.
  ASSERT_EQ(mount(Dev(disk).c_str(), Path("mnt").c_str(), "ext4", 0, nullptr), 0)
      << std::strerror(errno);
  ProcessResult eject = Vorn({"-e", Dev(disk)});
  // The mount goes before the results are checked, because the eject that ends the test needs the
  // disk to be free.
  umount2(Path("mnt").c_str(), 0);
  EXPECT_EQ(eject.status, 5);
  EXPECT_EQ(eject.out, "");
  EXPECT_EQ(eject.err, "vorn: could not eject " + Dev(disk) + ": " + std::strerror(EBUSY) +
                           "\nvorn: eject failed: error 0x5 = 5\n");
  EXPECT_TRUE(IsBound(disk));
  EjectAndExpect(Dev(disk), disk);
}

// A process that holds a node open, until it is told to let go.
class Holder {
 public:
  explicit Holder(const std::string& node) {
    int ready[2];
    // Two pipes join parent and child: the child sends one byte through ready, and the parent
    // closes release_ to let it go. O_CLOEXEC keeps the ends out of programs started meanwhile; a
    // copy of the write end there would delay the end of file the child waits for. On failure pid_
    // stays -1 and holding() is false.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the write end, or its read below would never see end
      // of file and letGo() would wait forever.
      close(release_[1]);
      int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
      char answer = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char ignored;
      // Nothing is ever written to this pipe: read blocks until the parent closes its end, then
      // returns 0. Only an interrupted read is repeated.
      while (read(release_[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      // _exit closes the node without running the exit handlers or flushing the stdio buffers
      // copied from the test process.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before answering gives end of file here
    // instead of a read that never returns.
    close(ready[1]);
    close(release_[0]);
    char answer = 'n';
    holding_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~Holder() { letGo(); }
  bool holding() const { return holding_; }
  void letGo() {
    if (pid_ <= 0) return;
    close(release_[1]);
    // Waiting for the exit guarantees that the child's descriptor is closed on return, so the
    // caller can look at the device at once. Resetting pid_ makes a second call, such as the
    // destructor's, do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool holding_ = false;
};

// True if the kernel will detach the disk when its last opener closes it. A failed open or ioctl
// also answers false, so the caller checks IsBound first. This opens the disk too, so with the
// flag set its own close may be the last one.
bool ClearsAtLastClose(int disk) {
  int fd = open(Dev(disk).c_str(), O_RDONLY | O_CLOEXEC);
  struct loop_info64 info;
  std::memset(&info, 0, sizeof info);
  bool autoclear = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
                   (info.lo_flags & LO_FLAGS_AUTOCLEAR) != 0;
  if (fd >= 0) close(fd);
  return autoclear;
}

// The kernel only defers the detach of a disk that another process holds open: that is no
// eject, and the disk stays as it was after that process has let go.
TEST_F(VornLinux, DiskHeldOpenByAnotherProcessRefusesTheEject) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  int disk = AttachAndExpect(Path("gpt.img"),
                             {{0, "gpt"}, {1, kLinuxFileSystemGuid}, {2, kLinuxFileSystemGuid}});
  ASSERT_GE(disk, 0);
  for (int held : {0, 2}) {
    SCOPED_TRACE(held == 0 ? "the disk held" : "a partition held");
    Holder holder(Dev(disk, held));
    ASSERT_TRUE(holder.holding());
    // Partition 1 is never the node held, so its refusal shows that a holder anywhere on the disk
    // blocks the eject. With two holders and two nodes, four ejects are refused.
    for (const std::string& node : {Dev(disk), Dev(disk, 1)}) {
      ProcessResult eject = Vorn({"-e", node});
      EXPECT_EQ(eject.status, 5);
      EXPECT_EQ(eject.out, "");
      EXPECT_EQ(eject.err, "vorn: could not eject " + node + ": " + std::strerror(EBUSY) +
                               "\nvorn: eject failed: error 0x5 = 5\n");
    }
    // The holder goes before the checks: a detach that was merely deferred would take effect at
    // this close, and IsBound would then fail.
    holder.letGo();
    EXPECT_TRUE(IsBound(disk));
    EXPECT_FALSE(ClearsAtLastClose(disk));
    // The refused ejects must not have dropped the partitions either, though partition 1 was free
    // all the time.
    EXPECT_EQ(SysfsPartitions(disk).size(), 2u);
  }
  EjectAndExpect(Dev(disk), disk);
}

TEST_F(VornLinux, DeviceThatCannotBeEjected) {
  ProcessResult eject = Vorn({"-e", "/dev/null"});
  EXPECT_EQ(eject.status, 5);
  EXPECT_EQ(eject.out, "");
  // /dev/null exists but is no loop device; ENOTTY is the error for an ioctl that a device does
  // not support.
  EXPECT_EQ(eject.err, std::string("vorn: could not eject /dev/null: ") + std::strerror(ENOTTY) +
                           "\nvorn: eject failed: error 0x5 = 5\n");
}

}  // namespace
