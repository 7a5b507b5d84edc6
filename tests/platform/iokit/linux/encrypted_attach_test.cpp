// The real vorn on encrypted images made with encrypt-image: what it reports, what the disk and
// its partitions read and write (checked by decrypting the image independently afterwards), and
// that eject, failures, a killed decryptor and a killed vorn leave no device, mount, folder or
// decryptor behind. Root, loop devices and /dev/fuse.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "tests/platform/iokit/linux/encrypted_images.h"
#include "tests/platform/iokit/linux/fs_images.h"
#include "tests/platform/iokit/linux/loop_suite.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

#if !defined(VORN_PATH) || !defined(ENCRYPT_IMAGE_PATH) || !defined(ENCRYPTED_IMAGE_PY)
#error "VORN_PATH, ENCRYPT_IMAGE_PATH and ENCRYPTED_IMAGE_PY name the programs"
#endif

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeys =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";
// The same keys with one digit changed in the encryption key, and one in the HMAC key.
constexpr const char* kWrongEncryptionKey =
    "10112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";
constexpr const char* kWrongHmacKey =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234568";
constexpr const char* kGuid = "0fc63daf-8483-4772-8e79-3d69d8477de4";

std::string Line(const std::string& device, const std::string& hint) {
  char line[128];
  std::snprintf(line, sizeof line, "%-20.20s\t%-31.31s\t\n", device.c_str(),
                hint.empty() ? " " : hint.c_str());
  return line;
}

std::string Failure(unsigned code) {
  char text[96];
  std::snprintf(text, sizeof text, "vorn: attach failed: error 0x%x = %d\n", code,
                static_cast<int>(code));
  return text;
}

// Live decryptors (a zombie counts as gone: process 1 here may not reap orphans).
std::set<pid_t> Decryptors() {
  std::set<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
    std::size_t close = stat.rfind(')');
    if (stat.find("(vorn-decryptor)") == std::string::npos || close == std::string::npos) continue;
    if (stat.size() > close + 2 && stat[close + 2] != 'Z') pids.insert(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

std::set<std::string> RunFolders() {
  std::set<std::string> names;
  if (DIR* dir = opendir("/run/vorn")) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// The mount points of decryptors' file systems.
std::set<std::string> DecryptorMounts() {
  std::istringstream lines(ReadFile("/proc/self/mountinfo"));
  std::set<std::string> points;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fuse.vorn-decryptor") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    points.insert(point);
  }
  return points;
}

// What a test made that must be gone after a run that keeps nothing. Only the test's own
// things count: other suites on this machine attach, decrypt and mount at the same time.
struct Leftovers {
  std::set<std::string> tags;
  std::set<pid_t> decryptors;
  std::set<std::string> folders;
  std::set<std::string> mounts;
  bool operator==(const Leftovers&) const = default;
};

std::string Describe(const Leftovers& left) {
  std::string text = "devices:";
  for (const std::string& tag : left.tags) text += " " + tag;
  text += "; decryptors:";
  for (pid_t pid : left.decryptors) text += " " + std::to_string(pid);
  text += "; folders:";
  for (const std::string& folder : left.folders) text += " " + folder;
  text += "; mounts:";
  for (const std::string& point : left.mounts) text += " " + point;
  return text;
}

// Waits a while for a condition that follows an exit (a rundown, a process ending).
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds within = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Aligned buffers for O_DIRECT.
struct Aligned {
  explicit Aligned(std::size_t bytes) : size(bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) == 0) data = static_cast<char*>(p);
  }
  ~Aligned() { std::free(data); }
  char* data = nullptr;
  std::size_t size;
};

int ReadDirect(const std::string& device, std::uint64_t offset, std::string* out,
               std::size_t size) {
  int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return -errno;
  Aligned buffer(size);
  ssize_t n = pread(fd, buffer.data, size, static_cast<off_t>(offset));
  int error = errno;
  close(fd);
  if (n < 0) return -error;
  out->assign(buffer.data, static_cast<std::size_t>(n));
  return 0;
}

int WriteDirect(const std::string& device, std::uint64_t offset, const std::string& bytes) {
  int fd = open(device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return -errno;
  Aligned buffer(bytes.size());
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  ssize_t n = pwrite(fd, buffer.data, bytes.size(), static_cast<off_t>(offset));
  int rc = n == static_cast<ssize_t>(bytes.size()) ? 0 : -errno;
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  close(fd);
  return rc;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::uint64_t PartitionStart(int disk, int partition) {
  std::string name = loopdev_partition_name("loop" + std::to_string(disk), partition);
  return std::stoull(ReadFile("/sys/class/block/" + name + "/start")) * 512;
}

std::string Dev(int number, int partition = 0) {
  std::string disk = "loop" + std::to_string(number);
  return "/dev/" + (partition == 0 ? disk : loopdev_partition_name(disk, partition));
}

class EncryptedAttach : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (IsSkipped()) return;
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    close(fuse);
    // Decryptors whose vorn has ended are orphans: they come to this process to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    foldersBefore_ = RunFolders();
    mountsBefore_ = DecryptorMounts();
    keyFile_ = Path("disk.keys");
    WriteFile(keyFile_, std::string(kKeys) + "\n");
  }
  void TearDown() override {
    // Whatever a failed test left: its devices, then its decryptors, then their mounts.
    for (const BoundLoop& loop : BoundLoops()) {
      if (IsOurs(loop)) {
        ADD_FAILURE() << "loop" << loop.number << " was left attached";
        DetachLoop(loop.number);
      }
    }
    for (pid_t pid : OurDecryptors()) kill(pid, SIGKILL);
    // A killed decryptor cannot take its mount with it.
    for (const std::string& tag : tags_) {
      std::string point = "/run/vorn/" + tag;
      if (DecryptorMounts().count(point) == 0) continue;
      ADD_FAILURE() << point << " was left mounted";
      umount2(point.c_str(), MNT_DETACH);
      rmdir(point.c_str());
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    LoopTest::TearDown();
  }

  // An attach of this test: its tag, noted when the attach was reported.
  bool IsOurs(const BoundLoop& loop) const {
    return loop.fileName.rfind("vorn:", 0) == 0 && tags_.count(loop.fileName.substr(5)) != 0;
  }

  // Notes the tag of the reported attach on loopN as this test's.
  void NoteTag(int disk) {
    std::string fileName;
    if (blockmedia_read_loop_file_name("loop" + std::to_string(disk), &fileName) != 0) return;
    RecordTag(fileName.substr(5));
    tags_.insert(fileName.substr(5));
  }

  std::set<pid_t> OurDecryptors() const {
    std::set<pid_t> ours;
    for (pid_t pid : Decryptors()) {
      if (ServesThisTest(pid)) ours.insert(pid);
    }
    return ours;
  }

  // What is left of this test: its devices and decryptors (a device of an attach that was never
  // reported holds the file its decryptor serves, so that decryptor is left too), and folders
  // and decryptor mounts that were not there before it; others' come and go and are waited out.
  Leftovers Left() const {
    Leftovers left;
    for (const BoundLoop& loop : BoundLoops()) {
      if (IsOurs(loop)) left.tags.insert(loop.fileName);
    }
    left.decryptors = OurDecryptors();
    for (const std::string& folder : RunFolders()) {
      if (foldersBefore_.count(folder) == 0) left.folders.insert(folder);
    }
    for (const std::string& point : DecryptorMounts()) {
      if (mountsBefore_.count(point) == 0) left.mounts.insert(point);
    }
    return left;
  }

  // Waits until nothing of this test is left; a failure names what is.
  ::testing::AssertionResult NothingLeft() const {
    bool gone = Eventually([&] {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return Left() == Leftovers{};
    });
    if (gone) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left: " << Describe(Left());
  }

  // Whether a decryptor serves an image of this test's folder (and not one of anyone else).
  bool ServesThisTest(pid_t pid) const {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::string prefix = dir_->path() + "/";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool ours = false;
    while (dirent* entry = readdir(dir)) {
      char target[4096] = {};
      std::string link = fds + "/" + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind(prefix, 0) == 0)
        ours = true;
    }
    closedir(dir);
    return ours;
  }

  ProcessResult Vorn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = RunProcess(argv);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return result;
  }

  // An encrypted GPT image made by encrypt-image; its plain bytes are kept in plain_.
  std::string MakeEncryptedGpt() {
    EXPECT_TRUE(MakeGptImage(Path("gpt.img")));
    plain_ = ReadFile(Path("gpt.img"));
    ProcessResult made =
        RunProcess({ENCRYPT_IMAGE_PATH, "--keys", keyFile_, Path("gpt.img"), Path("gpt.enc")});
    EXPECT_EQ(made.status, 0) << made.err;
    return Path("gpt.enc");
  }

  // Attaches and checks the report; answers the disk's number.
  int AttachGpt(const std::string& image) {
    ProcessResult attach = Vorn({"-encryption", kKeys, image});
    EXPECT_EQ(attach.status, 0) << attach.err;
    EXPECT_EQ(attach.err, "");
    if (attach.out.rfind("/dev/loop", 0) != 0) {
      ADD_FAILURE() << attach.out;
      return -1;
    }
    int disk = std::stoi(attach.out.substr(9));
    NoteTag(disk);
    EXPECT_EQ(attach.out,
              Line(Dev(disk), "gpt") + Line(Dev(disk, 1), kGuid) + Line(Dev(disk, 2), kGuid));
    return disk;
  }

  void EjectAndExpectNothingLeft(int disk) {
    ProcessResult eject = Vorn({"-e", Dev(disk)});
    EXPECT_EQ(eject.status, 0) << eject.err;
    EXPECT_EQ(eject.out, Dev(disk) + " ejected successfully.\n");
    // Its device is gone with its tag; the number may be another suite's by now.
    EXPECT_TRUE(NothingLeft());
  }

  std::set<std::string> foldersBefore_;
  std::set<std::string> mountsBefore_;
  std::set<std::string> tags_;
  std::string keyFile_;
  std::string plain_;
};

TEST_F(EncryptedAttach, DiskAndPartitionsReadAndWriteThePlainBytes) {
  std::string image = MakeEncryptedGpt();
  int disk = AttachGpt(image);
  ASSERT_GE(disk, 0);
  // The report came back although the decryptor lives on: it holds none of vorn's streams.
  std::set<pid_t> started = OurDecryptors();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ReadFile("/sys/block/loop" + std::to_string(disk) + "/loop/backing_file"), "/disk\n");
  ASSERT_EQ(tags_.size(), 1u);
  EXPECT_EQ(RunFolders().count(*tags_.begin()), 0u)
      << "the mount folder is removed once the loop device holds the file";

  std::uint64_t first = PartitionStart(disk, 1);
  std::uint64_t second = PartitionStart(disk, 2);
  std::string read;
  ASSERT_EQ(ReadDirect(Dev(disk), 0, &read, 1024 * 1024), 0);
  EXPECT_TRUE(read == plain_.substr(0, 1024 * 1024)) << "the whole disk reads the plain bytes";
  ASSERT_EQ(ReadDirect(Dev(disk), plain_.size() - 8192, &read, 8192), 0);
  EXPECT_TRUE(read == plain_.substr(plain_.size() - 8192)) << "the last chunks too";

  // Whole chunks through the first partition, one sector inside a chunk through the second, and
  // a span across a chunk boundary through the disk.
  std::string whole = Pattern(1024 * 1024, 1);
  std::string sector = Pattern(512, 2);
  std::string across = Pattern(4096, 3);
  ASSERT_EQ(WriteDirect(Dev(disk, 1), 0, whole), 0);
  ASSERT_EQ(WriteDirect(Dev(disk, 2), 512, sector), 0);
  ASSERT_EQ(WriteDirect(Dev(disk), 5 * 4096 + 2048, across), 0);
  plain_.replace(first, whole.size(), whole);
  plain_.replace(second + 512, sector.size(), sector);
  plain_.replace(5 * 4096 + 2048, across.size(), across);
  ASSERT_EQ(ReadDirect(Dev(disk, 2), 0, &read, 4096), 0);
  EXPECT_TRUE(read == plain_.substr(second, 4096))
      << "a partly written chunk keeps its other bytes";

  // Neither process holds the keys in an argument or its environment; the decryptor's are locked.
  pid_t decryptor = *started.begin();
  std::string proc = "/proc/" + std::to_string(decryptor);
  EXPECT_EQ(ReadFile(proc + "/cmdline"), std::string("vorn-decryptor", 15));
  EXPECT_EQ(ReadFile(proc + "/environ"), "");
  std::string status = ReadFile(proc + "/status");
  std::size_t locked = status.find("VmLck:");
  ASSERT_NE(locked, std::string::npos);
  if (!kSanitizersIgnoreMlock) {
    EXPECT_GT(std::stol(status.substr(locked + 6)), 0);
  }
  for (int fd : {0, 1, 2}) {
    char target[256] = {};
    ASSERT_GT(readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  EXPECT_EQ(ReadFile(proc + "/status").find("TracerPid:\t0"), status.find("TracerPid:\t0"));

  EjectAndExpectNothingLeft(disk);
  // The image decrypted by an independent implementation holds every write.
  ProcessResult decrypted =
      RunProcess({"/usr/bin/python3", ENCRYPTED_IMAGE_PY, "decrypt", keyFile_, image, Path("out")});
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  EXPECT_TRUE(ReadFile(Path("out")) == plain_);
}

// An image on a block device is read and written with pread and pwrite rather than through a
// mapping; the disk serves the same plain bytes, and a write reaches the image.
TEST_F(EncryptedAttach, AnImageOnABlockDeviceReadsAndWritesThePlainBytes) {
  std::string image = MakeEncryptedGpt();
  int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LoopContext holder;
  loopdev_init(&holder);
  ASSERT_EQ(loopdev_open_control(&holder), 0);
  ASSERT_EQ(loopdev_attach(&holder, fd, false, image.substr(0, kLoopFileNameMax)), 0);
  close(fd);

  int disk = AttachGpt(Dev(holder.number));
  ASSERT_GE(disk, 0);
  std::string read;
  ASSERT_EQ(ReadDirect(Dev(disk), 0, &read, 1024 * 1024), 0);
  EXPECT_TRUE(read == plain_.substr(0, 1024 * 1024)) << "the disk reads the plain bytes";
  std::string written = Pattern(8192 + 1024, 4);
  std::uint64_t at = PartitionStart(disk, 1) + 3072;
  ASSERT_EQ(WriteDirect(Dev(disk), at, written), 0);
  plain_.replace(at, written.size(), written);
  ASSERT_EQ(ReadDirect(Dev(disk), at - 3072, &read, 16384), 0);
  EXPECT_TRUE(read == plain_.substr(at - 3072, 16384))
      << "the chunks a write covered in part keep their other bytes";
  EjectAndExpectNothingLeft(disk);
  EXPECT_EQ(loopdev_detach(&holder), 0);
  loopdev_deinit(&holder);

  ProcessResult decrypted =
      RunProcess({"/usr/bin/python3", ENCRYPTED_IMAGE_PY, "decrypt", keyFile_, image, Path("out")});
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  EXPECT_TRUE(ReadFile(Path("out")) == plain_);
}

// Sectors of the same chunks written at once from many threads: the disk has several requests out
// at a time, and each partial chunk is read, merged and written back, so none may undo another.
TEST_F(EncryptedAttach, SectorsWrittenAtOnceAllReachTheImage) {
  std::string image = MakeEncryptedGpt();
  int disk = AttachGpt(image);
  ASSERT_GE(disk, 0);
  constexpr int kThreads = 8;
  constexpr std::size_t kSectors = 1024;  // 128 chunks, each written by all the threads
  std::string written = Pattern(kSectors * 512, 4);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      int fd = open(Dev(disk).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
      Aligned buffer(512);
      for (std::size_t sector = static_cast<std::size_t>(t); fd >= 0 && sector < kSectors;
           sector += kThreads) {
        std::memcpy(buffer.data, written.data() + sector * 512, 512);
        if (pwrite(fd, buffer.data, 512, static_cast<off_t>(sector * 512)) != 512) ++failures[t];
      }
      if (fd < 0 || fsync(fd) != 0) ++failures[t];
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  plain_.replace(0, written.size(), written);
  std::string read;
  ASSERT_EQ(ReadDirect(Dev(disk), 0, &read, written.size()), 0);
  EXPECT_TRUE(read == written) << "the disk reads every sector written";

  EjectAndExpectNothingLeft(disk);
  ProcessResult decrypted =
      RunProcess({"/usr/bin/python3", ENCRYPTED_IMAGE_PY, "decrypt", keyFile_, image, Path("out")});
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  EXPECT_TRUE(ReadFile(Path("out")) == plain_);
}

TEST_F(EncryptedAttach, RefusedAttachesLeaveNothingBehind) {
  std::string image = MakeEncryptedGpt();
  std::string bytes = ReadFile(image);
  std::string magic = bytes;
  magic[0] = 'W';
  dir_->write("magic.enc", magic);
  dir_->write("truncated.enc", bytes.substr(0, bytes.size() - 4096));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned code;
  } cases[] = {
      {"a wrong encryption key", {"-encryption", kWrongEncryptionKey, image}, 0xE00002E2},
      {"a wrong HMAC key", {"-encryption", kWrongHmacKey, image}, 0xE00002E2},
      {"no -encryption", {image}, 0xE00002E2},
      {"-encryption on a plain image", {"-encryption", kKeys, Path("gpt.img")}, 0xE00002C2},
      {"a bad magic", {"-encryption", kKeys, Path("magic.enc")}, 0xE00002C2},
      {"a truncated image", {"-encryption", kKeys, Path("truncated.enc")}, 0xE00002C2},
  };
  // A vorn with no decryptor beside it finds none elsewhere, not even through PATH.
  std::string lone = Path("lone/vorn");
  MakeDirs(Path("lone"));
  WriteFile(lone, ReadFile(VORN_PATH));
  chmod(lone.c_str(), 0755);
  ProcessResult alone = RunProcess(
      {lone, "-encryption", kKeys, image},
      {.environment = {
           {"PATH", std::string(VORN_PATH).substr(0, std::string(VORN_PATH).rfind('/'))}}});
  EXPECT_EQ(alone.status, 0xf0);
  EXPECT_EQ(alone.err, Failure(0xE00002F0));
  EXPECT_TRUE(NothingLeft());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult attach = Vorn(c.args);
    EXPECT_EQ(attach.status, static_cast<int>(c.code & 0xff));
    EXPECT_EQ(attach.out, "");
    EXPECT_EQ(attach.err, Failure(c.code));
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(EncryptedAttach, AKilledDecryptorFailsReadsAndTheDiskStillEjects) {
  int disk = AttachGpt(MakeEncryptedGpt());
  ASSERT_GE(disk, 0);
  for (pid_t pid : OurDecryptors()) kill(pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return OurDecryptors().empty();
  }));
  std::string read;
  EXPECT_EQ(ReadDirect(Dev(disk), 0, &read, 4096), -EIO);
  EXPECT_EQ(ReadDirect(Dev(disk, 1), 4096, &read, 1024 * 1024), -EIO);
  EjectAndExpectNothingLeft(disk);
}

// vorn killed at random moments of an encrypted attach: a run that did not print its whole
// report leaves nothing; one that did keeps its device, which is then ejected.
TEST_F(EncryptedAttach, AKilledVornLeavesNothingBehind) {
  std::string image = MakeEncryptedGpt();
  unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, 40000);
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(VORN_PATH, VORN_PATH, "-encryption", kKeys, image.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, run % 3 == 0 ? SIGTERM : SIGKILL);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      report.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    if (report.size() == 3 * 54 && report.rfind("/dev/loop", 0) == 0) {
      // A SIGKILL after the report may still lose the device, and another suite may take its
      // number at once: the device was kept only when this test's decryptor lives on and the
      // disk still carries the tag it had.
      int disk = std::stoi(report.substr(9));
      std::string tag;
      blockmedia_read_loop_file_name("loop" + std::to_string(disk), &tag);
      bool dropped = Eventually(
          [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return OurDecryptors().empty();
          },
          1s);
      std::string still;
      if (!dropped && !tag.empty() &&
          blockmedia_read_loop_file_name("loop" + std::to_string(disk), &still) == 0 &&
          still == tag) {
        NoteTag(disk);
        EjectAndExpectNothingLeft(disk);
        continue;
      }
    }
    EXPECT_TRUE(NothingLeft()) << "report: " << report;
  }
}

}  // namespace

namespace {

// The plain disk's file system is mounted like any other's, and what is written through the
// mount is there when the image is attached again.
TEST_F(EncryptedAttach, ItsFileSystemIsMountedInMedia) {
  if (std::string reason = MountSkipReason(dir_->path()); !reason.empty()) GTEST_SKIP() << reason;
  std::string label = UniqueName("c");
  MakeDirs(Path("files"));
  WriteFile(Path("files/hello"), "inside the encrypted image\n");
  ASSERT_TRUE(MakeWholeDiskFs(Path("fs.img"), {"ext4", label, "", Path("files")}));
  ProcessResult made =
      RunProcess({ENCRYPT_IMAGE_PATH, "--keys", keyFile_, Path("fs.img"), Path("fs.enc")});
  ASSERT_EQ(made.status, 0) << made.err;
  for (int round = 0; round < 2; ++round) {
    ProcessResult attach = Vorn({"-encryption", kKeys, Path("fs.enc")});
    ASSERT_EQ(attach.status, 0) << attach.err;
    EXPECT_EQ(attach.err, "");
    ASSERT_EQ(attach.out.rfind("/dev/loop", 0), 0u) << attach.out;
    int disk = std::stoi(attach.out.substr(9));
    NoteTag(disk);
    std::vector<MountEntry> mounts = MountsOf(Dev(disk));
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].target, "/media/" + label);
    EXPECT_EQ(ReadFile("/media/" + label + "/hello"), "inside the encrypted image\n");
    if (round == 0) {
      WriteFile("/media/" + label + "/written", "through the mount\n");
    } else {
      EXPECT_EQ(ReadFile("/media/" + label + "/written"), "through the mount\n");
    }
    EjectAndExpectNothingLeft(disk);
    EXPECT_FALSE(std::filesystem::exists("/media/" + label));
  }
}

}  // namespace
