// BM_EncryptedAgainstPlainReads (root, loop devices, /dev/fuse): sequential O_DIRECT reads in
// requests of 1 MiB of an encrypted image attached with vorn -encryption, against the same
// plain bytes attached with vorn as a plain image, in one run. Passes alternate between the two
// disks and the best pass of each counts, so that a busy machine hurts both alike. Counters:
// both rates (MiB/s), their ratio (encrypted / plain), and the CPU time (user + system) the
// decryptor spent per MiB read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

#if !defined(VORN_PATH) || !defined(ENCRYPT_IMAGE_PATH)
#error "VORN_PATH and ENCRYPT_IMAGE_PATH name the programs"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 256u * 1024 * 1024;
constexpr std::size_t kRequest = 1024 * 1024;
constexpr int kPasses = 5;
constexpr const char* kKeys = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";

// The disk a vorn report names first, e.g. "/dev/loop3"; empty when the attach failed.
std::string Attach(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VORN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunProcess(argv);
  if (result.status != 0) return std::string();
  return result.out.substr(0, result.out.find_first_of(" \t"));
}

void Eject(const std::string& disk) {
  if (!disk.empty()) RunProcess({VORN_PATH, "-e", disk});
}

// One pass over the whole disk; its time in seconds, or a negative number when a read failed.
double ReadPass(const std::string& disk, char* buffer) {
  int fd = open(disk.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return -1;
  auto start = Clock::now();
  for (std::size_t offset = 0; offset < kImageSize; offset += kRequest) {
    if (pread(fd, buffer, kRequest, static_cast<off_t>(offset)) != static_cast<ssize_t>(kRequest)) {
      close(fd);
      return -1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return seconds;
}

// The decryptor serving the disk: the one process of that name that has the image open.
pid_t DecryptorOf(const std::string& image) {
  ProcessResult pids = RunProcess({"/usr/bin/pgrep", "-x", "vorn-decryptor"});
  for (const std::string& line : Lines(pids.out)) {
    pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
    for (int fd = 0; fd < 16; ++fd) {
      char target[4096] = {};
      std::string link = "/proc/" + line + "/fd/" + std::to_string(fd);
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && image == target) return pid;
    }
  }
  return -1;
}

// User and system time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field, utime the 14th and stime the 15th.
  const char* p = stat.c_str() + close + 2;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int field = 3; field < 14 && *p; ++field) p = std::strchr(p, ' ') + 1;
  std::sscanf(p, "%llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_EncryptedAgainstPlainReads(benchmark::State& state) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || access("/dev/fuse", F_OK) != 0) {
    state.SkipWithError("needs root, loop devices and /dev/fuse");
    return;
  }
  TemporaryFolder dir;
  {
    std::string plain(kImageSize, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < plain.size(); i += 8) {
      std::uint64_t value = random();
      std::memcpy(plain.data() + i, &value, 8);
    }
    WriteFile(dir / "plain.img", plain);
  }
  WriteFile(dir / "keys", kKeys);
  if (RunProcess({ENCRYPT_IMAGE_PATH, "--keys", dir / "keys", dir / "plain.img", dir / "disk.enc"}).status != 0) {
    state.SkipWithError("encrypt-image failed");
    return;
  }
  std::string plainDisk = Attach({dir / "plain.img"});
  std::string encryptedDisk = Attach({"-encryption", kKeys, dir / "disk.enc"});
  pid_t decryptor = DecryptorOf(dir / "disk.enc");
  void* memory = nullptr;
  if (plainDisk.empty() || encryptedDisk.empty() || decryptor < 0 || posix_memalign(&memory, 4096, kRequest) != 0) {
    Eject(plainDisk);
    Eject(encryptedDisk);
    state.SkipWithError("attach failed");
    return;
  }
  char* buffer = static_cast<char*>(memory);
  double bestPlain = 1e9;
  double bestEncrypted = 1e9;
  double cpu = 0;
  bool failed = false;
  for (auto _ : state) {
    // The first pass of each fills the page cache with the image files; it does not count.
    failed = ReadPass(plainDisk, buffer) < 0 || ReadPass(encryptedDisk, buffer) < 0;
    double cpuBefore = CpuSeconds(decryptor);
    for (int pass = 0; pass < kPasses && !failed; ++pass) {
      double plain = ReadPass(plainDisk, buffer);
      double encrypted = ReadPass(encryptedDisk, buffer);
      failed = plain < 0 || encrypted < 0;
      bestPlain = std::min(bestPlain, plain);
      bestEncrypted = std::min(bestEncrypted, encrypted);
    }
    cpu = CpuSeconds(decryptor) - cpuBefore;
  }
  std::free(memory);
  Eject(encryptedDisk);
  Eject(plainDisk);
  if (failed) {
    state.SkipWithError("a read failed");
    return;
  }
  double mebibytes = static_cast<double>(kImageSize) / (1024.0 * 1024.0);
  state.counters["plain_MiBps"] = mebibytes / bestPlain;
  state.counters["encrypted_MiBps"] = mebibytes / bestEncrypted;
  state.counters["ratio"] = bestPlain / bestEncrypted;
  state.counters["decryptor_cpu_us_per_MiB"] = cpu * 1e6 / (mebibytes * kPasses);
}
BENCHMARK(BM_EncryptedAgainstPlainReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
