// The backend on the real loop driver, in-process: partitions, read-only images, concurrent
// attaches, the eject. Root only; every test detaches what it attached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/automount.h"
#include "platform/block_device.h"
#include "platform/iokit.h"
#include "platform/iokit/linux/attach_image.h"
#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/kept_attaches.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/sysfs.h"
#include "tests/platform/iokit/linux/attach_request.h"
#include "tests/platform/iokit/linux/loop_suite.h"
#include "tests/support/process.h"

namespace {

// The defaults describe a failed attach: number -1 cannot be taken for loop0 when a call returns
// early.
struct Attached {
  IOReturn rc = kIOReturnError;
  int number = -1;
};

// The process id and a serial make tags such as suite-4711-0 and suite-4711-1, distinct across
// threads and across running processes. The tag goes to RecordTag() before it is returned, and so
// before an attach can use it.
std::string NewTag() {
  static std::atomic<int> serial{0};
  std::string tag = "suite-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  RecordTag(tag);
  return tag;
}

// The attach call as vorn makes it, on a connection of its own; kept at once unless the test
// keeps it itself.
Attached CallAttach(const id& request, bool keep = true) {
  Attached result;
  LoopContext cxt;
  loopdev_init(&cxt);
  if (loopdev_open_control(&cxt) < 0) return result;
  AttachCall call;
  Prepare(&call, request);
  result.rc =
      loopdev_attach_call(&cxt, call.record, sizeof call.record, call.output, &call.outputSize);
  if (result.rc == kIOReturnSuccess) {
    // The device number comes as four bytes, lowest first: 2C 01 00 00 is 44 + 256 = 300.
    result.number =
        call.output[0] | call.output[1] << 8 | call.output[2] << 16 | call.output[3] << 24;
    // As vorn's exit does once its report is out.
    if (keep) {
      EXPECT_EQ(keptattaches_keep(), 0);
    }
  }
  // With keep false the device outlives this call: the process still holds it until
  // AutomountKeepAttaches() or AutomountDropAttaches() decides.
  loopdev_deinit(&cxt);
  return result;
}

// MakeRequest takes the tag first and the image second, the other way round from here; both are
// strings, so a swap would compile.
Attached Attach(const std::string& image, const std::string& tag) {
  return CallAttach(MakeRequest(tag, image));
}

// Both fields count sectors of 512 bytes, as sysfs reports them: start 2048 is 1 MiB into the disk
// and size 32768 is 16 MiB.
struct Geometry {
  std::uint64_t start;
  std::uint64_t size;
};

Geometry SysfsGeometry(const std::string& partition) {
  Geometry g{0, 0};
  sysfs_read_u64("/sys/class/block/" + partition + "/start", &g.start);
  sysfs_read_u64("/sys/class/block/" + partition + "/size", &g.size);
  return g;
}

// The /dev node is the block device sysfs names.
void ExpectNode(const std::string& name) {
  dev_t expected = 0;
  ASSERT_EQ(sysfs_read_devno("/sys/class/block/" + name + "/dev", &expected), 0) << name;
  struct stat st;
  ASSERT_EQ(stat(("/dev/" + name).c_str(), &st), 0) << name;
  EXPECT_TRUE(S_ISBLK(st.st_mode)) << name;
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  EXPECT_EQ(st.st_rdev, expected) << name;
}

// Gives 0 or a negative errno, taken before close() can change errno. An accepted eject takes
// effect once the last descriptor is closed, this one included, so callers follow up with
// GoneSoon().
int Eject(const std::string& node) {
  int fd = open(node.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  int rc = DiskDeviceRequest(fd, DKIOCEJECT, nullptr) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

// Partition 0 means the whole disk, so Loop(3) is loop3 and Loop(3, 2) is the name of its second
// partition.
std::string Loop(int number, int partition = 0) {
  std::string disk = "loop" + std::to_string(number);
  return partition == 0 ? disk : loopdev_partition_name(disk, partition);
}

// A mounted file system, unmounted when the object goes.
class Mount {
 public:
  // The result of mkdir is passed over, since a target that cannot be used makes the mount fail as
  // well, and errno is saved at once for the test's message.
  Mount(const std::string& device, const std::string& target) : target_(target) {
    mkdir(target.c_str(), 0700);
    mounted_ = mount(device.c_str(), target.c_str(), "ext4", 0, nullptr) == 0;
    if (!mounted_) error_ = errno;
  }
  ~Mount() {
    // A plain unmount, not a lazy one: the tests eject the device right after the scope ends and
    // expect it to be free.
    if (mounted_) umount2(target_.c_str(), 0);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string target_;
  bool mounted_ = false;
  int error_ = 0;
};

class LoopAttach : public LoopTest {};

TEST_F(LoopAttach, GptImageGetsBothPartitionsAndItsTag) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  std::string tag = NewTag();
  Attached a = Attach(Path("gpt.img"), tag);
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  EXPECT_TRUE(IsBound(a.number));
  // SysfsPartitions() sorts its names, so this comparison does not hang on the order in which the
  // directory is read.
  EXPECT_EQ(SysfsPartitions(a.number),
            (std::vector<std::string>{Loop(a.number, 1), Loop(a.number, 2)}));
  Geometry p1 = SysfsGeometry(Loop(a.number, 1));
  Geometry p2 = SysfsGeometry(Loop(a.number, 2));
  EXPECT_EQ(p1.start, 2048u);
  EXPECT_EQ(p1.size, 32768u);
  // 2048 + 32768 = 34816: the second partition begins at the sector after the first one ends.
  EXPECT_EQ(p2.start, 34816u);
  EXPECT_EQ(p2.size, 32768u);
  ExpectNode(Loop(a.number, 1));
  ExpectNode(Loop(a.number, 2));
  std::string fileName;
  ASSERT_EQ(blockmedia_read_loop_file_name(Loop(a.number), &fileName), 0);
  EXPECT_EQ(fileName, "vorn:" + tag);
  std::string ro;
  sysfs_read_string("/sys/block/" + Loop(a.number) + "/ro", &ro);
  EXPECT_EQ(ro, "0");

  EXPECT_EQ(Eject("/dev/" + Loop(a.number)), 0);
  EXPECT_TRUE(GoneSoon(a.number));
  // Scanning partitions is what makes the kernel drop them with the disk.
  EXPECT_TRUE(PartitionsGone(a.number));
}

TEST_F(LoopAttach, MbrImageGetsPrimaryExtendedStubAndLogical) {
  ASSERT_TRUE(MakeMbrImage(Path("mbr.img")));
  Attached a = Attach(Path("mbr.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  // Numbers 1 to 4 belong to the four slots of the MBR and logical partitions begin at 5, so 3 and
  // 4 are absent here.
  EXPECT_EQ(SysfsPartitions(a.number),
            (std::vector<std::string>{Loop(a.number, 1), Loop(a.number, 2), Loop(a.number, 5)}));
  Geometry primary = SysfsGeometry(Loop(a.number, 1));
  Geometry extended = SysfsGeometry(Loop(a.number, 2));
  Geometry logical = SysfsGeometry(Loop(a.number, 5));
  EXPECT_EQ(primary.start, 2048u);
  EXPECT_EQ(primary.size, 32768u);
  EXPECT_EQ(extended.start, 34816u);
  // The extended partition shows as a stub of two sectors, 34816 and 34817, so it does not overlap
  // the logical one that starts at 36864.
  EXPECT_EQ(extended.size, 2u);
  EXPECT_EQ(logical.start, 36864u);
  EXPECT_EQ(logical.size, 16384u);
  for (int p : {1, 2, 5}) ExpectNode(Loop(a.number, p));
  // A partition node ejects its disk.
  EXPECT_EQ(Eject("/dev/" + Loop(a.number, 5)), 0);
  EXPECT_TRUE(GoneSoon(a.number));
  EXPECT_TRUE(PartitionsGone(a.number));
}

TEST_F(LoopAttach, UnpartitionedImageHasNoPartitions) {
  ASSERT_TRUE(MakeExt4Image(Path("ext4.img")));
  Attached a = Attach(Path("ext4.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  EXPECT_TRUE(SysfsPartitions(a.number).empty());
  BlockMedia disk;
  disk.name = Loop(a.number);
  std::string hint;
  EXPECT_EQ(blockmedia_content(disk, &hint), 0);
  EXPECT_EQ(hint, "ext4");
  EXPECT_EQ(DetachLoop(a.number), 0);
}

// The partitions a kernel with its own parser would have added: EBUSY is fine when they are the
// table's, and an error when they are not.
TEST_F(LoopAttach, PartitionsAlreadyThereMustMatchTheTable) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  struct Case {
    const char* name;
    std::uint64_t size;  // of partition 1, as the "kernel" added it
    int expected;
  };
  for (const Case& c : {Case{"same", 32768, 0}, Case{"shorter", 16384, -EIO}}) {
    SCOPED_TRACE(c.name);
    int image = open(Path("gpt.img").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(image, 0);
    LoopContext cxt;
    loopdev_init(&cxt);
    ASSERT_EQ(loopdev_open_control(&cxt), 0);
    // loopdev_attach() binds the image and adds no partitions, which leaves room for the test to
    // add partition 1 the way a kernel would.
    ASSERT_EQ(loopdev_attach(&cxt, image, false, "vorn:" + NewTag()), 0);
    close(image);
    struct blkpg_partition part;
    std::memset(&part, 0, sizeof part);
    // BLKPG wants bytes, not sectors: 2048 * 512 = 1048576, and the lengths are 16777216 for the
    // matching case and 8388608 for the shorter one.
    part.start = 2048 * 512;
    part.length = static_cast<long long>(c.size * 512);
    part.pno = 1;
    struct blkpg_ioctl_arg arg;
    std::memset(&arg, 0, sizeof arg);
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    ASSERT_EQ(ioctl(cxt.deviceFd, BLKPG, &arg), 0) << std::strerror(errno);
    // Adding partition 1 again meets the one already there. With the table's 32768 sectors that
    // passes; with 16384 the call has to answer -EIO.
    EXPECT_EQ(loopdev_add_partitions(&cxt), c.expected);
    EXPECT_EQ(loopdev_detach(&cxt), 0);
    loopdev_deinit(&cxt);
  }
}

// Two partitions that overlap cannot both be added: the attach fails and takes the device back.
TEST_F(LoopAttach, FailureAfterTheConfigureLeavesNoDevice) {
  ASSERT_TRUE(MakeBlankImage(Path("overlap.img"), "32M"));
  std::uint8_t mbr[512] = {};
  // Writes one 16-byte table entry with its numbers lowest byte first. Slot 1 begins at 446 + 16 =
  // 462, and its start of 4096 goes to bytes 470 to 473 as 00 10 00 00.
  auto entry = [&](int slot, std::uint32_t start, std::uint32_t size) {
    std::uint8_t* e = mbr + 446 + 16 * slot;
    e[4] = 0x83;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
      e[12 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
  };
  // The first partition covers sectors 2048 to 18431 and the second begins at 4096. Both end well
  // inside the 32 MiB image of 65536 sectors, so the overlap is the one thing wrong.
  entry(0, 2048, 16384);
  entry(1, 4096, 16384);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  int fd = open(Path("overlap.img").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, mbr, sizeof mbr, 0), 512);
  close(fd);

  std::string tag = NewTag();
  Attached a = Attach(Path("overlap.img"), tag);
  EXPECT_EQ(a.rc, kIOReturnIOError);
  // A failed attach returns no number, so the tag is looked for on all bound loop devices.
  for (const BoundLoop& loop : BoundLoops())
    EXPECT_NE(loop.fileName, "vorn:" + tag) << "loop" << loop.number;
}

TEST_F(LoopAttach, ImageThatCannotBeWrittenIsAttachedReadOnly) {
  ASSERT_TRUE(MakeGptImage(Path("locked.img")));
  // Immutable: even root's read-write open fails.
  ProcessResult lock = RunProcess({"/usr/bin/chattr", "+i", Path("locked.img")});
  if (lock.status != 0) GTEST_SKIP() << "cannot make the image immutable: " << lock.err;
  Attached a = Attach(Path("locked.img"), NewTag());
  EXPECT_EQ(a.rc, kIOReturnSuccess);
  // A plain if instead of ASSERT, because the test has to reach the chattr -i below: an immutable
  // file could not be deleted with the folder.
  if (a.rc == kIOReturnSuccess) {
    std::string ro;
    sysfs_read_string("/sys/block/" + Loop(a.number) + "/ro", &ro);
    EXPECT_EQ(ro, "1");
    EXPECT_EQ(SysfsPartitions(a.number).size(), 2u);
    EXPECT_EQ(DetachLoop(a.number), 0);
  }
  RunProcess({"/usr/bin/chattr", "-i", Path("locked.img")});
}

TEST_F(LoopAttach, ConcurrentAttachesOfOneImageGetDistinctDevices) {
  ASSERT_TRUE(MakeGptImage(Path("shared.img")));
  constexpr int kAttaches = 6;
  Attached results[kAttaches];
  std::string tags[kAttaches];
  // Tags are made before the threads start, and each thread writes its own slot of results, so the
  // arrays need no lock.
  for (std::string& tag : tags) tag = NewTag();
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttaches; ++i) {
    threads.emplace_back([&, i] { results[i] = Attach(Path("shared.img"), tags[i]); });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> numbers;
  for (int i = 0; i < kAttaches; ++i) {
    EXPECT_EQ(results[i].rc, kIOReturnSuccess);
    if (results[i].rc != kIOReturnSuccess) continue;
    numbers.insert(results[i].number);
    std::string fileName;
    blockmedia_read_loop_file_name(Loop(results[i].number), &fileName);
    EXPECT_EQ(fileName, "vorn:" + tags[i]);
    EXPECT_EQ(SysfsPartitions(results[i].number).size(), 2u);
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kAttaches));
  for (int number : numbers) EXPECT_EQ(DetachLoop(number), 0);
}

// Processes that take no lock (older losetup) may bind the device an attach was given before it
// is configured; the attach tries again and still gets a device of its own.
TEST_F(LoopAttach, AttachesRacingUnlockedBindersAllSucceed) {
  ASSERT_TRUE(MakeBlankImage(Path("raced.img"), "4M"));
  constexpr int kEach = 6;
  Attached ours[kEach];
  std::string tags[kEach];
  for (std::string& tag : tags) tag = NewTag();
  std::atomic<int> theirs[kEach];
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] { ours[i] = Attach(Path("raced.img"), tags[i]); });
    threads.emplace_back([&, i] {
      theirs[i] = -1;
      int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      int image = open(Path("raced.img").c_str(), O_RDWR | O_CLOEXEC);
      for (int attempt = 0; attempt < 100 && control >= 0 && image >= 0; ++attempt) {
        // LOOP_CTL_GET_FREE names a free device and reserves nothing. Another thread can bind it
        // before LOOP_CONFIGURE below, which then fails and sends the loop round for a new number.
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        int fd = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        struct loop_config config;
        // Zeroed flags leave out LO_FLAGS_AUTOCLEAR, so the binding survives the close of fd and
        // has to be detached at the end.
        std::memset(&config, 0, sizeof config);
        config.fd = static_cast<__u32>(image);
        bool bound = ioctl(fd, LOOP_CONFIGURE, &config) == 0;
        close(fd);
        if (bound) {
          theirs[i] = number;
          break;
        }
      }
      if (image >= 0) close(image);
      if (control >= 0) close(control);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> numbers;
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(ours[i].rc, kIOReturnSuccess);
    if (ours[i].rc == kIOReturnSuccess) {
      numbers.insert(ours[i].number);
      std::string fileName;
      blockmedia_read_loop_file_name(Loop(ours[i].number), &fileName);
      EXPECT_EQ(fileName, "vorn:" + tags[i]);
    }
  }
  for (int i = 0; i < kEach; ++i) {
    // A binder that found no device in its 100 attempts stays at -1; that is no failure of the
    // attach under test.
    if (theirs[i] >= 0) numbers.insert(theirs[i]);
  }
  for (int number : numbers) EXPECT_EQ(DetachLoop(number), 0);
}

// The identifier is read back from the device each time: a device detached and bound again
// carries the new attach's tag, or none when another tool bound it.
TEST_F(LoopAttach, ReusedDeviceCarriesOnlyItsNewTag) {
  ASSERT_TRUE(MakeBlankImage(Path("plain.img"), "4M"));
  std::string first = NewTag();
  Attached a = Attach(Path("plain.img"), first);
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  std::string identifier;
  ASSERT_EQ(blockmedia_attach_identifier(Loop(a.number), &identifier), 0);
  EXPECT_EQ(identifier, first);
  ASSERT_EQ(DetachLoop(a.number), 0);
  EXPECT_EQ(blockmedia_attach_identifier(Loop(a.number), &identifier), -ENOENT);

  int image = open(Path("plain.img").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(image, 0);
  LoopContext cxt;
  loopdev_init(&cxt);
  ASSERT_EQ(loopdev_open_control(&cxt), 0);
  // This name is the image's path cut to kLoopFileNameMax, without the "vorn:" prefix, so the
  // device is bound and still has no identifier.
  ASSERT_EQ(loopdev_attach(&cxt, image, false, Path("plain.img").substr(0, kLoopFileNameMax)), 0);
  close(image);
  EXPECT_EQ(blockmedia_attach_identifier(Loop(cxt.number), &identifier), -ENOENT);
  EXPECT_EQ(loopdev_detach(&cxt), 0);
  loopdev_deinit(&cxt);

  std::string second = NewTag();
  Attached b = Attach(Path("plain.img"), second);
  ASSERT_EQ(b.rc, kIOReturnSuccess);
  ASSERT_EQ(blockmedia_attach_identifier(Loop(b.number), &identifier), 0);
  EXPECT_EQ(identifier, second);
  EXPECT_EQ(DetachLoop(b.number), 0);
}

// The tool decides what becomes of what the backend holds: kept once its report is out, or let
// go when it is not.
TEST_F(LoopAttach, HeldAttachIsKeptOrLetGoAsTheToolSays) {
  ASSERT_TRUE(MakeBlankImage(Path("plain.img"), "4M"));
  struct Case {
    const char* name;
    bool keep;
  };
  for (const Case& c : {Case{"kept", true}, Case{"let go", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(AutomountHoldsAttaches());
    Attached a = CallAttach(MakeRequest(NewTag(), Path("plain.img")), false);
    ASSERT_EQ(a.rc, kIOReturnSuccess);
    EXPECT_TRUE(AutomountHoldsAttaches());
    if (c.keep) {
      EXPECT_EQ(AutomountKeepAttaches(), 0);
    } else {
      AutomountDropAttaches();
    }
    EXPECT_FALSE(AutomountHoldsAttaches());
    // A kept device stays bound until it is detached by hand; a dropped one goes by itself,
    // perhaps a moment later, so that branch waits.
    if (c.keep) {
      EXPECT_TRUE(IsBound(a.number));
      EXPECT_EQ(DetachLoop(a.number), 0);
    } else {
      EXPECT_TRUE(GoneSoon(a.number));
    }
  }
}

class LoopEject : public LoopTest {};

TEST_F(LoopEject, HeldExclusivelyIsBusyAndStaysAttached) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  Attached a = Attach(Path("gpt.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  for (int held : {0, 2}) {
    SCOPED_TRACE(held == 0 ? "the disk held" : "a partition held");
    // O_EXCL on a block device, without O_CREAT, claims it exclusively; a mount makes the same
    // kind of claim.
    int exclusive = open(("/dev/" + Loop(a.number, held)).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(exclusive, 0);
    EXPECT_EQ(Eject("/dev/" + Loop(a.number)), -EBUSY);
    // Asked through partition 1 while partition 2 or the disk is held: an eject concerns the whole
    // disk, so the node it comes through makes no difference.
    EXPECT_EQ(Eject("/dev/" + Loop(a.number, 1)), -EBUSY);
    EXPECT_TRUE(IsBound(a.number));
    close(exclusive);
  }
  EXPECT_EQ(Eject("/dev/" + Loop(a.number, 1)), 0);
  EXPECT_TRUE(GoneSoon(a.number));
}

TEST_F(LoopEject, MountedIsBusyAndStaysAttached) {
  ASSERT_TRUE(MakeExt4Image(Path("ext4.img")));
  Attached a = Attach(Path("ext4.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  {
    Mount mounted("/dev/" + Loop(a.number), Path("mnt"));
    ASSERT_TRUE(mounted.mounted()) << std::strerror(mounted.error());
    EXPECT_EQ(Eject("/dev/" + Loop(a.number)), -EBUSY);
    EXPECT_TRUE(IsBound(a.number));
  }
  EXPECT_EQ(Eject("/dev/" + Loop(a.number)), 0);
  EXPECT_TRUE(GoneSoon(a.number));
}

TEST_F(LoopEject, MountedPartitionKeepsItsDiskAttached) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  Attached a = Attach(Path("gpt.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  // Formatting partition 2 gives it something to mount, while partition 1 stays unused; the eject
  // through partition 1 must be refused all the same.
  ProcessResult mkfs = RunProcess({"/usr/sbin/mkfs.ext4", "-q", "-F", "/dev/" + Loop(a.number, 2)});
  ASSERT_EQ(mkfs.status, 0) << mkfs.err;
  {
    Mount mounted("/dev/" + Loop(a.number, 2), Path("mnt"));
    ASSERT_TRUE(mounted.mounted()) << std::strerror(mounted.error());
    EXPECT_EQ(Eject("/dev/" + Loop(a.number)), -EBUSY);
    EXPECT_EQ(Eject("/dev/" + Loop(a.number, 1)), -EBUSY);
    EXPECT_TRUE(IsBound(a.number));
  }
  EXPECT_EQ(Eject("/dev/" + Loop(a.number)), 0);
  EXPECT_TRUE(GoneSoon(a.number));
}

TEST_F(LoopEject, DetachedDiskAndOtherDevicesAnswerTheirErrno) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  Attached a = Attach(Path("gpt.img"), NewTag());
  ASSERT_EQ(a.rc, kIOReturnSuccess);
  int fd = open(("/dev/" + Loop(a.number)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Called directly instead of through Eject(), which closes its descriptor before it returns and
  // would hide the state in between.
  ASSERT_EQ(DiskDeviceRequest(fd, DKIOCEJECT, nullptr), 0);
  // Gone once the last descriptor is closed, and not before.
  EXPECT_TRUE(IsBound(a.number));
  close(fd);
  EXPECT_TRUE(GoneSoon(a.number));
  // A disk without an image: not the number just given up, which another suite may take at
  // once, but one made for this, far above the lowest free number that attaches are given.
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  ASSERT_GE(control, 0);
  int spare = -1;
  // The start depends on the process id so that suites running side by side tend to pick different
  // numbers: 4711 % 300 = 211 gives 811. A number already in use makes the ioctl fail and the next
  // one is tried, up to 999.
  for (int n = 600 + getpid() % 300; spare < 0 && n < 1000; ++n) {
    if (ioctl(control, LOOP_CTL_ADD, n) >= 0) spare = n;
  }
  ASSERT_GE(spare, 0);
  struct stat node;
  // The node can appear a little after the device is added, so this waits up to 100 * 10 ms, one
  // second.
  for (int wait = 0; wait < 100 && stat(("/dev/" + Loop(spare)).c_str(), &node) != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Eject("/dev/" + Loop(spare)), -ENXIO);
  ioctl(control, LOOP_CTL_REMOVE, spare);
  close(control);
  EXPECT_EQ(Eject("/dev/null"), -ENOTTY);
}

// An attach whose report is not out yet holds its device, which goes at its last close; an
// eject in between is refused and leaves it going.
TEST_F(LoopEject, UnreportedAttachIsBusyAndStillGoesAtItsLastClose) {
  ASSERT_TRUE(MakeBlankImage(Path("plain.img"), "4M"));
  int image = open(Path("plain.img").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(image, 0);
  LoopContext cxt;
  loopdev_init(&cxt);
  ASSERT_EQ(loopdev_open_control(&cxt), 0);
  ASSERT_EQ(loopdev_attach(&cxt, image, false, "vorn:" + NewTag()), 0);
  close(image);
  int number = cxt.number;
  EXPECT_EQ(Eject("/dev/" + Loop(number)), -EBUSY);
  struct loop_info64 info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(ioctl(cxt.deviceFd, LOOP_GET_STATUS64, &info), 0);
  // The refused eject must leave the autoclear flag set, since without it the device would stay
  // bound after the last close.
  EXPECT_NE(info.lo_flags & LO_FLAGS_AUTOCLEAR, 0u);
  loopdev_deinit(&cxt);
  EXPECT_TRUE(GoneSoon(number));
}

TEST_F(LoopEject, OtherRequestsAreUnknown) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // errno is cleared first so that ENOTTY can only come from this request.
  errno = 0;
  EXPECT_EQ(DiskDeviceRequest(fd, 0x20006416, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

}  // namespace
