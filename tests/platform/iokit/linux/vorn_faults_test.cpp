// The real vorn cut off on the real loop driver: killed at random moments during an attach, or
// with a report that cannot be written. A device stays only when its report was printed whole.
// Root only; every test detaches what it attached.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "tests/platform/iokit/linux/fs_images.h"
#include "tests/platform/iokit/linux/loop_suite.h"

#ifndef VORN_PATH
#error "VORN_PATH names the vorn executable"
#endif

namespace {

enum class Stdout { Pipe, Full, Closed };

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Reads both pipes to their end.
void Drain(int out, int err, Outcome* run) {
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = (out >= 0) + (err >= 0);
  if (out < 0) fds[0].fd = -1;
  while (open > 0) {
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run->out : run->err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// A child started with exactly this argument vector (argv[0] included) and an environment of
// our own, its stdout a pipe, /dev/full or closed.
class Child {
 public:
  Child(std::vector<std::string> argv, Stdout mode, std::vector<std::string> environment = {}) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) return;
    if (mode == Stdout::Pipe && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (mode == Stdout::Pipe) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (mode == Stdout::Full)
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    if (mode == Stdout::Closed) posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, VORN_PATH, &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int number) { kill(pid_, number); }

  Outcome finish() {
    Outcome run;
    Drain(out_, err_, &run);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The devices bound to the image, as sysfs shows them.
std::vector<int> BoundTo(const std::string& image) {
  std::vector<int> numbers;
  for (const BoundLoop& loop : BoundLoops()) {
    if (loop.backingFile == image) numbers.push_back(loop.number);
  }
  return numbers;
}

// A device cleared at its last close goes a moment after the process that held it; waits for
// that, at most a few seconds.
std::vector<int> SettledBoundTo(const std::string& image) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<int> bound = BoundTo(image);
  while (!bound.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bound = BoundTo(image);
  }
  return bound;
}

int LineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// loopN from the report's first line, or -1.
int ReportedDisk(const std::string& report) {
  if (report.rfind("/dev/loop", 0) != 0) return -1;
  return std::atoi(report.c_str() + 9);
}

// Where loopN's partitions lie (start and size in sectors, from sysfs).
using Layout = std::set<std::pair<std::string, std::string>>;
Layout PartitionLayout(int number) {
  Layout layout;
  std::string disk = "/sys/block/loop" + std::to_string(number) + "/";
  for (const std::string& name : SysfsPartitions(number)) {
    layout.emplace(ReadFile(disk + name + "/start"), ReadFile(disk + name + "/size"));
  }
  return layout;
}

// No loop device that is not bound keeps a partition of the test's image (its layout) in
// sysfs. Other processes on the machine attach and detach too: only partitions that lie where
// the image's do are looked at, and a device caught between its unbinding and its partitions'
// removal is given a moment.
void ExpectNoStalePartitions(const Layout& image) {
  auto stale = [&] {
    std::set<int> bound;
    for (const BoundLoop& loop : BoundLoops()) bound.insert(loop.number);
    std::vector<int> found;
    for (int number = 0; number < 256; ++number) {
      if (bound.count(number) != 0) continue;
      Layout layout = PartitionLayout(number);
      bool ours = !layout.empty();
      for (const auto& partition : layout) ours = ours && image.count(partition) != 0;
      if (ours) found.push_back(number);
    }
    return found;
  };
  std::vector<int> found = stale();
  for (int wait = 0; wait < 200 && !found.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    found = stale();
  }
  for (int number : found) ADD_FAILURE() << "loop" << number << " keeps partitions while unbound";
}

void RecordTagOf(int number) {
  std::string fileName;
  if (blockmedia_read_loop_file_name("loop" + std::to_string(number), &fileName) == 0 &&
      fileName.rfind("vorn:", 0) == 0) {
    RecordTag(fileName.substr(5));
  }
}

unsigned Seed() {
  // VORN_FAULT_SEED runs a failed sequence again.
  if (const char* given = std::getenv("VORN_FAULT_SEED"))
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

class VornFaults : public LoopTest {};

// The mount helpers at work on loopN, known by the disk's number as their last argument.
int MountHelpersOf(int disk) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (struct dirent* entry = readdir(proc)) {
    std::string cmdline = ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::vector<std::string> args;
    std::stringstream parts(cmdline);
    for (std::string arg; std::getline(parts, arg, '\0');) args.push_back(arg);
    if (args.size() >= 3 && args[0] == "vorn-mount" && args[1] == "mount" &&
        args.back() == std::to_string(disk)) {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

// A vorn killed while its helper mounts leaves the helper to finish the mounts of the kept
// disk; that takes a moment.
void WaitForMountHelpersOf(int disk) {
  for (int wait = 0; wait < 1000 && MountHelpersOf(disk) > 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The entries of /media whose names begin with one of the labels: the test's own.
std::vector<std::string> MediaFoldersOf(const std::vector<std::string>& labels) {
  std::vector<std::string> found;
  DIR* dir = opendir("/media");
  if (dir == nullptr) return found;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    for (const std::string& label : labels) {
      if (name.rfind(label, 0) == 0) found.push_back("/media/" + name);
    }
  }
  closedir(dir);
  return found;
}

// Mounting happens once the attach is kept: a vorn killed at any moment has mounted nothing of
// a device it did not report, and a catchable signal after the report waits for the mounts.
TEST_F(VornFaults, KilledAtRandomMomentsMountsOnlyReportedDevices) {
  if (std::string reason = MountSkipReason(dir_->path()); !reason.empty()) GTEST_SKIP() << reason;
  const std::vector<std::string> labels = {UniqueName("k"), UniqueName("k")};
  std::string path = Path("fs.img");
  ASSERT_TRUE(MakeFsImage(path, {{"ext4", labels[0]}, {"ext4", labels[1]}}));
  const int signals[] = {SIGKILL, SIGTERM, SIGINT};
  constexpr int kRunsEach = 6;
  unsigned seed = Seed();
  std::mt19937 random(seed);
  std::printf("fault-injection seed %u (VORN_FAULT_SEED=%u runs it again)\n", seed, seed);
  RecordProperty("seed", static_cast<int>(seed));

  auto eject = [](int number) {
    Child child({VORN_PATH, "-e", "/dev/loop" + std::to_string(number)}, Stdout::Pipe);
    Outcome done = child.finish();
    EXPECT_EQ(done.status, 0) << done.err;
  };
  auto took = std::chrono::microseconds::max();
  for (int warm = 0; warm < 3; ++warm) {
    auto started = std::chrono::steady_clock::now();
    Child first({VORN_PATH, path}, Stdout::Pipe);
    Outcome full = first.finish();
    took = std::min(took, std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started));
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(MediaFoldersOf(labels).size(), 2u);
    for (int number : BoundTo(path)) {
      RecordTagOf(number);
      eject(number);
    }
    ASSERT_TRUE(SettledBoundTo(path).empty());
  }
  std::printf("an attach with its mounts takes %ld us\n", static_cast<long>(took.count()));
  std::uniform_real_distribution<double> exponent(std::log(50.0),
                                                  std::log(static_cast<double>(took.count())));

  int mounted = 0;
  int cut = 0;
  for (int signal : signals) {
    for (int run = 0; run < kRunsEach; ++run) {
      long after = static_cast<long>(std::exp(exponent(random)));
      SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(after) +
                   " us, seed " + std::to_string(seed));
      Child child({VORN_PATH, path}, Stdout::Pipe);
      ASSERT_GT(child.pid(), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(after));
      child.signal(signal);
      Outcome result = child.finish();
      bool whole = LineCount(result.out) == 3;
      std::vector<int> bound = whole ? BoundTo(path) : SettledBoundTo(path);
      for (int number : bound) RecordTagOf(number);
      int reported = whole ? ReportedDisk(result.out) : -1;
      if (reported >= 0) WaitForMountHelpersOf(reported);
      // Every mount of the test's file systems is of the reported disk's partitions.
      for (const std::string& folder : MediaFoldersOf(labels)) {
        bool ours = false;
        for (int partition : {1, 2}) {
          for (const MountEntry& mount :
               MountsOf("/dev/loop" + std::to_string(reported) + "p" + std::to_string(partition))) {
            ours = ours || mount.target == folder;
          }
        }
        // SIGKILL between a folder's making and its mount leaves it empty; nothing else may.
        if (!ours && !(signal == SIGKILL && whole && rmdir(folder.c_str()) == 0)) {
          ADD_FAILURE() << folder << " is no mount of the reported disk: " << result.out
                        << result.err;
        }
      }
      if (whole && signal != SIGKILL) {
        EXPECT_EQ(bound.size(), 1u) << result.out << result.err;
        EXPECT_EQ(MediaFoldersOf(labels).size(), 2u) << "the mounts did not all happen";
      }
      if (!whole) {
        EXPECT_TRUE(bound.empty())
            << "a device without its whole report: " << result.out << result.err;
      }
      (whole ? mounted : cut) += 1;
      for (int number : bound) eject(number);
      ASSERT_TRUE(SettledBoundTo(path).empty());
      for (const std::string& folder : MediaFoldersOf(labels)) {
        ADD_FAILURE() << folder << " is left after the eject";
        umount2(folder.c_str(), 0);
        rmdir(folder.c_str());
      }
    }
  }
  std::printf("%d runs reported and kept, %d cut off\n", mounted, cut);
}

TEST_F(VornFaults, KilledAtRandomMomentsLeavesOnlyReportedDevices) {
  struct Image {
    const char* name;
    bool (*make)(const std::string&);
    int reportLines;  // the disk and its partitions
  };
  const Image images[] = {{"gpt.img", MakeGptImage, 3}, {"dos.img", MakeMbrImage, 4}};
  const int signals[] = {SIGKILL, SIGTERM, SIGINT};
  constexpr int kRunsEach = 6;

  unsigned seed = Seed();
  std::mt19937 random(seed);
  std::printf("fault-injection seed %u (VORN_FAULT_SEED=%u runs it again)\n", seed, seed);
  RecordProperty("seed", static_cast<int>(seed));

  int kept = 0;
  int cut = 0;
  for (const Image& image : images) {
    std::string path = Path(image.name);
    ASSERT_TRUE(image.make(path));
    // How long a whole attach takes here (the quickest of three): the kills fall within it.
    Outcome full;
    Layout layout;
    auto took = std::chrono::microseconds::max();
    for (int warm = 0; warm < 3; ++warm) {
      auto started = std::chrono::steady_clock::now();
      Child first({VORN_PATH, path}, Stdout::Pipe);
      full = first.finish();
      took = std::min(took, std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started));
      ASSERT_EQ(full.status, 0) << full.err;
      ASSERT_EQ(LineCount(full.out), image.reportLines) << full.out;
      for (int number : BoundTo(path)) {
        RecordTagOf(number);
        layout = PartitionLayout(number);
        ASSERT_EQ(DetachLoop(number), 0);
      }
      ASSERT_TRUE(SettledBoundTo(path).empty());
    }
    std::printf("%s: a whole attach takes %ld us\n", image.name, static_cast<long>(took.count()));
    // Spread evenly over the orders of magnitude: the attach itself is the first few
    // milliseconds, keeping the device at exit most of the rest.
    std::uniform_real_distribution<double> exponent(std::log(50.0),
                                                    std::log(static_cast<double>(took.count())));
    auto delay = [&](std::mt19937& r) { return static_cast<long>(std::exp(exponent(r))); };

    for (int signal : signals) {
      for (int run = 0; run < kRunsEach; ++run) {
        long after = delay(random);
        SCOPED_TRACE(std::string(image.name) + ", " + strsignal(signal) + " after " +
                     std::to_string(after) + " us, seed " + std::to_string(seed));
        Child child({VORN_PATH, path}, Stdout::Pipe);
        ASSERT_GT(child.pid(), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        child.signal(signal);
        Outcome result = child.finish();
        bool whole = LineCount(result.out) == image.reportLines;
        // A device that goes at its last close may take a moment; one that stays is there.
        std::vector<int> bound = whole ? BoundTo(path) : SettledBoundTo(path);
        for (int number : bound) RecordTagOf(number);
        if (whole) {
          // Once the report is out the signals are held off until the device is kept; only
          // SIGKILL can come in between.
          if (signal != SIGKILL) {
            EXPECT_EQ(bound.size(), 1u) << result.out << result.err;
            if (bound.size() == 1) {
              EXPECT_EQ(bound[0], ReportedDisk(result.out)) << result.out;
            }
          } else {
            EXPECT_LE(bound.size(), 1u);
          }
          ++kept;
        } else {
          EXPECT_TRUE(bound.empty())
              << "a device without its whole report: " << result.out << result.err;
          ++cut;
        }
        for (int number : bound) {
          EXPECT_EQ(SysfsPartitions(number).size(),
                    static_cast<std::size_t>(image.reportLines - 1));
          EXPECT_EQ(DetachLoop(number), 0);
        }
        ASSERT_TRUE(SettledBoundTo(path).empty());
        ExpectNoStalePartitions(layout);
      }
    }
  }
  std::printf("%d runs reported and kept, %d cut off\n", kept, cut);
}

TEST_F(VornFaults, ReportThatCannotBeWrittenIsStatusFiveAndLeavesNoDevice) {
  ASSERT_TRUE(MakeGptImage(Path("gpt.img")));
  Layout layout;
  {
    Child whole({VORN_PATH, "-nomount", Path("gpt.img")}, Stdout::Pipe);
    ASSERT_EQ(whole.finish().status, 0);
    for (int number : BoundTo(Path("gpt.img"))) {
      RecordTagOf(number);
      layout = PartitionLayout(number);
      ASSERT_EQ(DetachLoop(number), 0);
    }
    ASSERT_TRUE(SettledBoundTo(Path("gpt.img")).empty());
  }
  ASSERT_FALSE(layout.empty());
  struct Case {
    const char* name;
    Stdout mode;
    int error;
  };
  for (const Case& c :
       {Case{"/dev/full", Stdout::Full, ENOSPC}, Case{"closed", Stdout::Closed, EBADF}}) {
    SCOPED_TRACE(c.name);
    Child child({VORN_PATH, Path("gpt.img")}, c.mode);
    Outcome result = child.finish();
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.err,
              std::string("vorn: could not write the report: ") + std::strerror(c.error) + "\n");
    std::vector<int> bound = SettledBoundTo(Path("gpt.img"));
    EXPECT_TRUE(bound.empty());
    for (int number : bound) DetachLoop(number);
    ExpectNoStalePartitions(layout);
  }
}

// The eject has happened by the time its line fails to go out; the status still says so.
TEST_F(VornFaults, EjectLineThatCannotBeWrittenIsStatusFive) {
  ASSERT_TRUE(MakeBlankImage(Path("plain.img"), "4M"));
  Child attach({VORN_PATH, Path("plain.img")}, Stdout::Pipe);
  Outcome attached = attach.finish();
  ASSERT_EQ(attached.status, 0) << attached.err;
  int disk = ReportedDisk(attached.out);
  ASSERT_GE(disk, 0);
  RecordTagOf(disk);
  Child eject({VORN_PATH, "-e", "/dev/loop" + std::to_string(disk)}, Stdout::Full);
  Outcome result = eject.finish();
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err,
            std::string("vorn: could not write the report: ") + std::strerror(ENOSPC) + "\n");
  EXPECT_TRUE(GoneSoon(disk));
}

}  // namespace
