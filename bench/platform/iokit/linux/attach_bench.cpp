// Whole processes.
//
// BM_AttachAndReport (root, on one GPT image of two partitions): vorn IMAGE, which attaches,
// adds the partitions and reports them with their content hints, against losetup -P --show -f
// IMAGE followed by blkid on the devices it made, and against the same with partx -a between
// them, which adds the partitions that a kernel without a partition parser leaves out. Each
// run's device is detached after it, outside the time.
//
// BM_AttachAndMount (root, on one GPT image of two ext4 partitions): vorn IMAGE, which also
// mounts both in /media, and vorn -nomount IMAGE, against losetup --show -f IMAGE, partx -a,
// blkid on the devices and mount of each partition (this kernel parses no partition tables
// itself). Each run's mounts and device go after it, outside the time.
//
// BM_Start: vorn -h with the Linux backend linked, against vorn linked without it and a C++
// main that only returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef VORN_PATH
#error "VORN_PATH names the vorn executable"
#endif
#ifndef VORN_WITHOUT_BACKEND_PATH
#error "VORN_WITHOUT_BACKEND_PATH names vorn linked without the Linux backend"
#endif
#ifndef BARE_MAIN_PATH
#error "BARE_MAIN_PATH names the bare program"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with its standard output in *out (when given) and its standard error on
// /dev/null; the exit status, or -1.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    close(pipefd[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
        out->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipefd[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tool(const char* name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

struct Image {
  std::string dir;
  std::string path;
  std::string error;
};

// The images' folders, removed at exit. The list is never destroyed: a handler registered while
// an image's static was being made runs after that static's destructor.
std::vector<std::string>& FoldersToRemove() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

void RemoveFolders() {
  std::error_code ignored;
  for (const std::string& folder : FoldersToRemove()) std::filesystem::remove_all(folder, ignored);
}

// A 40 MiB image in a folder of its own with a GPT of two 16 MiB Linux partitions. made->dir is
// set once the folder exists, which is removed at exit even when the rest failed.
bool MakeTwoPartitionImage(std::string folderPattern, const std::string& name, Image* made) {
  if (mkdtemp(folderPattern.data()) == nullptr) {
    made->error = "mkdtemp failed";
    return false;
  }
  made->dir = folderPattern;
  if (FoldersToRemove().empty()) std::atexit(RemoveFolders);
  FoldersToRemove().push_back(made->dir);
  made->path = made->dir + "/" + name;
  std::string script = made->dir + "/script";
  FILE* f = std::fopen(script.c_str(), "w");
  if (f != nullptr) {
    std::fputs("label: gpt\n,16M,L\n,16M,L\n", f);
    std::fclose(f);
  }
  std::string sfdisk = Tool("sfdisk");
  const char* partition = "exec \"$0\" -q --no-reread --no-tell-kernel \"$1\" < \"$2\"";
  return Run({Tool("truncate"), "-s", "40M", made->path}) == 0 && !sfdisk.empty() &&
         Run({"/bin/sh", "-c", partition, sfdisk, made->path, script}) == 0;
}

const Image& GptImage() {
  static const Image image = [] {
    Image made;
    bool ok = MakeTwoPartitionImage("/tmp/vorn-attach-bench.XXXXXX", "gpt.img", &made);
    if (!ok && made.error.empty()) made.error = "cannot make the GPT image (truncate, sfdisk)";
    return made;
  }();
  return image;
}

// Two ext4 partitions with labels of this run, so that its mounts meet no other's names.
const Image& Ext4Image() {
  static const Image image = [] {
    Image made;
    bool ok = MakeTwoPartitionImage("/tmp/vorn-mount-bench.XXXXXX", "ext4.img", &made);
    std::string mkfs = Tool("mkfs.ext4");
    std::string tag = std::to_string(getpid());
    ok = ok && !mkfs.empty();
    for (int i = 0; ok && i < 2; ++i) {
      std::string offset = "offset=" + std::to_string((2048 + 32768 * i) * 512);
      ok = Run({mkfs, "-q", "-F", "-L", "bench" + tag + "-" + std::to_string(i), "-E", offset,
                made.path, "16M"}) == 0;
    }
    if (!ok && made.error.empty()) {
      made.error = "cannot make the ext4 image (truncate, sfdisk, mkfs.ext4)";
    }
    return made;
  }();
  return image;
}

bool Ready(benchmark::State& state) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) {
    state.SkipWithError("needs root and /dev/loop-control");
    return false;
  }
  if (!GptImage().error.empty()) {
    state.SkipWithError(GptImage().error.c_str());
    return false;
  }
  return true;
}

void Detach(const std::string& node) {
  int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ioctl(fd, LOOP_CLR_FD);
  close(fd);
}

// The loopN node at the start of the output.
std::string FirstDevice(const std::string& out) {
  std::size_t end = out.find_first_of(" \t\n");
  return out.substr(0, end);
}

std::vector<std::string> NodesOf(const std::string& disk) {
  std::vector<std::string> nodes = {disk};
  std::string name = disk.substr(5);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block/" + name, ignored)) {
    std::string child = entry.path().filename();
    if (child.rfind(name + "p", 0) == 0) nodes.push_back("/dev/" + child);
  }
  return nodes;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// One timed attach by vorn; detached after, outside the time. False when it failed.
bool VornAttach(std::vector<double>* samples) {
  std::string out;
  auto start = Clock::now();
  int rc = Run({VORN_PATH, GptImage().path}, &out);
  samples->push_back(Seconds(start));
  if (rc != 0 || out.rfind("/dev/loop", 0) != 0) return false;
  Detach(FirstDevice(out));
  return true;
}

// losetup -P --show -f, partx -a when asked, blkid on the devices there are.
bool LosetupAttach(bool partx, std::vector<double>* samples) {
  static const std::string losetup = Tool("losetup");
  static const std::string blkid = Tool("blkid");
  static const std::string partxTool = Tool("partx");
  if (losetup.empty() || blkid.empty() || partxTool.empty()) return false;
  std::string out;
  auto start = Clock::now();
  int rc = Run({losetup, "-P", "--show", "-f", GptImage().path}, &out);
  std::string disk = FirstDevice(out);
  if (rc == 0 && partx) rc = Run({partxTool, "-a", disk});
  if (rc == 0) {
    std::vector<std::string> args = {blkid};
    for (const std::string& node : NodesOf(disk)) args.push_back(node);
    std::string report;
    Run(args, &report);
  }
  samples->push_back(Seconds(start));
  if (rc != 0 || disk.rfind("/dev/loop", 0) != 0) return false;
  Detach(disk);
  return true;
}

// vorn, with or without -nomount; ejected with vorn -e (which unmounts) after, outside the time.
bool VornMountAttach(bool mount, std::vector<double>* samples) {
  std::string out;
  std::vector<std::string> args = {VORN_PATH};
  if (!mount) args.push_back("-nomount");
  args.push_back(Ext4Image().path);
  auto start = Clock::now();
  int rc = Run(args, &out);
  samples->push_back(Seconds(start));
  if (rc != 0 || out.rfind("/dev/loop", 0) != 0) return false;
  return Run({VORN_PATH, "-e", FirstDevice(out)}) == 0;
}

// losetup --show -f, partx -a, blkid, and mount of each partition on a folder of the bench's.
bool LosetupMountAttach(std::vector<double>* samples) {
  static const std::string losetup = Tool("losetup");
  static const std::string blkid = Tool("blkid");
  static const std::string partx = Tool("partx");
  static const std::string mount = Tool("mount");
  static const std::string umount = Tool("umount");
  if (losetup.empty() || blkid.empty() || partx.empty() || mount.empty() || umount.empty())
    return false;
  std::vector<std::string> points;
  for (int i = 1; i <= 2; ++i) {
    points.push_back(Ext4Image().dir + "/p" + std::to_string(i));
    mkdir(points.back().c_str(), 0755);
  }
  std::string out;
  auto start = Clock::now();
  int rc = Run({losetup, "--show", "-f", Ext4Image().path}, &out);
  std::string disk = FirstDevice(out);
  if (rc == 0) rc = Run({partx, "-a", disk});
  if (rc == 0) {
    std::vector<std::string> args = {blkid};
    for (const std::string& node : NodesOf(disk)) args.push_back(node);
    std::string report;
    Run(args, &report);
  }
  for (int i = 1; rc == 0 && i <= 2; ++i) {
    rc = Run({mount, "-t", "ext4", "-o", "nosuid,nodev,errors=remount-ro",
              disk + "p" + std::to_string(i), points[static_cast<std::size_t>(i - 1)]});
  }
  samples->push_back(Seconds(start));
  for (const std::string& point : points) Run({umount, point});
  if (disk.rfind("/dev/loop", 0) == 0) Detach(disk);
  return rc == 0;
}

// The three take turns, so that a change in the machine's load falls on all of them alike. The
// time shown is vorn's with its mounts; the counters are medians in milliseconds and ratios.
void BM_AttachAndMount(benchmark::State& state) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) {
    state.SkipWithError("needs root and /dev/loop-control");
    return;
  }
  if (!Ext4Image().error.empty()) {
    state.SkipWithError(Ext4Image().error.c_str());
    return;
  }
  std::vector<double> mounting;
  std::vector<double> nomount;
  std::vector<double> tools;
  for (auto _ : state) {
    bool ok = VornMountAttach(true, &mounting);
    state.SetIterationTime(mounting.back());
    ok = ok && VornMountAttach(false, &nomount) && LosetupMountAttach(&tools);
    if (!ok) {
      state.SkipWithError("an attach failed");
      break;
    }
  }
  double m = Median(mounting);
  double n = Median(nomount);
  double t = Median(tools);
  state.counters["vorn_mount_ms"] = m * 1000;
  state.counters["vorn_nomount_ms"] = n * 1000;
  state.counters["losetup_partx_blkid_mount_ms"] = t * 1000;
  state.counters["vorn_mount_over_tools"] = t > 0 ? m / t : 0;
}

// The three take turns, so that a change in the machine's load falls on all of them alike. The
// time shown is vorn's; the counters are medians in milliseconds and vorn's over the others'.
void BM_AttachAndReport(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<double> vorn;
  std::vector<double> losetupBlkid;
  std::vector<double> losetupPartxBlkid;
  for (auto _ : state) {
    bool ok = VornAttach(&vorn);
    state.SetIterationTime(vorn.back());
    ok = ok && LosetupAttach(false, &losetupBlkid) && LosetupAttach(true, &losetupPartxBlkid);
    if (!ok) {
      state.SkipWithError("an attach failed");
      break;
    }
  }
  double v = Median(vorn);
  double lb = Median(losetupBlkid);
  double lpb = Median(losetupPartxBlkid);
  state.counters["vorn_ms"] = v * 1000;
  state.counters["losetup_blkid_ms"] = lb * 1000;
  state.counters["losetup_partx_blkid_ms"] = lpb * 1000;
  state.counters["vorn_over_losetup_blkid"] = lb > 0 ? v / lb : 0;
  state.counters["vorn_over_losetup_partx_blkid"] = lpb > 0 ? v / lpb : 0;
}

// vorn -h with the backend, vorn -h linked without it, and a bare main, taking turns.
void BM_Start(benchmark::State& state) {
  std::vector<double> vorn;
  std::vector<double> without;
  std::vector<double> bare;
  for (auto _ : state) {
    auto start = Clock::now();
    Run({VORN_PATH, "-h"});
    vorn.push_back(Seconds(start));
    state.SetIterationTime(vorn.back());
    start = Clock::now();
    Run({VORN_WITHOUT_BACKEND_PATH, "-h"});
    without.push_back(Seconds(start));
    start = Clock::now();
    Run({BARE_MAIN_PATH});
    bare.push_back(Seconds(start));
  }
  double v = Median(vorn);
  double w = Median(without);
  double b = Median(bare);
  state.counters["vorn_h_us"] = v * 1e6;
  state.counters["without_backend_us"] = w * 1e6;
  state.counters["bare_main_us"] = b * 1e6;
  state.counters["vorn_h_over_bare_main"] = b > 0 ? v / b : 0;
  state.counters["vorn_h_over_without_backend"] = w > 0 ? v / w : 0;
}

BENCHMARK(BM_AttachAndReport)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AttachAndMount)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Start)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
