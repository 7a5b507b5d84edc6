// BM_EncryptedAgainstPlainReads/QD (root, loop devices, /dev/fuse): the same 256 MiB of plain
// bytes read from two disks in one run: a plain image attached with vorn, and its encrypted
// image attached with vorn -encryption. Both arms make the same reads: O_DIRECT, requests of
// 1 MiB, QD of them in flight at once (QD threads, each with one read outstanding), the whole
// disk once a pass. Both image files are read into the page cache first, and how much of each
// is still cached after the passes is reported: both disks then serve from the page cache, the
// plain one with the kernel's copy into the request's pages, the encrypted one with the same
// copy after a FUSE round trip and the decryption. Passes alternate between the two disks and
// the best pass of each counts, so that a busy machine hurts both alike.
//
// Counters: both rates (MiB/s) and their ratio (encrypted / plain); the CPU time the
// decryptor's threads spent per MiB read (their schedstat, over the encrypted passes alone);
// and beside it, what the format's crypto costs one core at best with libcrypto: AES-128-CBC
// decryption in one call per MiB, and the two SHA-1 compressions per 4 KiB chunk that make its
// initialization vector from prepared HMAC states.
//
// BM_PlainDiskRead (no root): the decryptor's own part of a read without FUSE, the plain disk
// reading 256 KiB requests of a cached image file on one thread, its CPU per MiB beside the
// crypto's. What the decryptor spends above this in the first benchmark is the kernel's: the
// FUSE requests and the copy of each reply into the reader's pages.
//
// BM_FuseFloor/QD (root, loop devices, /dev/fuse): that kernel part alone. null-fuse-server
// serves a file of the same size as the decryptor serves its plain disk (the same request size,
// options and threads, replies from the same kind of buffer), with its replies' bytes ready; the
// file is attached with direct I/O as the Linux backend attaches a decryptor's, and read as in the
// first benchmark, passes alternating with a plain image's. Counters: the server's CPU per MiB,
// the crypto's beside it, and floor_over_crypto = (server + crypto) / crypto, the least that a
// decryptor on this path can spend against the crypto; both rates and their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/encrypted_image.h"
#include "platform/iokit/linux/decryptor/plain_disk.h"
#include "platform/iokit/linux/loop_device.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#if !defined(VORN_PATH) || !defined(ENCRYPT_IMAGE_PATH) || !defined(NULL_FUSE_SERVER_PATH)
#error "VORN_PATH, ENCRYPT_IMAGE_PATH and NULL_FUSE_SERVER_PATH name the programs"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 256u * 1024 * 1024;
constexpr std::size_t kRequest = 1024 * 1024;
constexpr std::size_t kChunk = 4096;
constexpr int kPasses = 5;
constexpr const char* kKeys =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";
constexpr double kMebibytes = static_cast<double>(kImageSize) / (1024.0 * 1024.0);

// `size` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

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

// Reads requests first, first + step, ... of the disk; false when one failed or came short.
bool ReadStrided(int fd, std::size_t first, std::size_t step) {
  void* memory = nullptr;
  if (posix_memalign(&memory, 4096, kRequest) != 0) return false;
  bool ok = true;
  for (std::size_t request = first; ok && request * kRequest < kImageSize; request += step) {
    ok = pread(fd, memory, kRequest, static_cast<off_t>(request * kRequest)) ==
         static_cast<ssize_t>(kRequest);
  }
  std::free(memory);
  return ok;
}

// One pass over the whole disk with `depth` reads in flight; its time in seconds, or a negative
// number when a read failed.
double ReadPass(const std::string& disk, int depth) {
  int fd = open(disk.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return -1;
  std::atomic<bool> ok = true;
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < depth; ++i) {
    readers.emplace_back([&, i] {
      if (!ReadStrided(fd, static_cast<std::size_t>(i), static_cast<std::size_t>(depth)))
        ok = false;
    });
  }
  for (std::thread& reader : readers) reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return ok ? seconds : -1;
}

// Reads a file through the page cache, so that its pages are there for the disk's reads.
bool ReadIntoCache(int fd) {
  std::vector<char> buffer(kRequest);
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, buffer.data(), buffer.size(), offset)) > 0) offset += n;
  return n == 0;
}

bool ReadIntoCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadIntoCache(fd);
  close(fd);
  return ok;
}

// The share of a file's pages in the page cache (mincore), 0 to 1.
double CachedShare(int fd) {
  struct stat st;
  double share = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::size_t pages = (size + 4095) / 4096;
      std::vector<unsigned char> resident(pages);
      if (mincore(map, size, resident.data()) == 0) {
        auto cached = std::count_if(resident.begin(), resident.end(),
                                    [](unsigned char r) { return (r & 1) != 0; });
        share = static_cast<double>(cached) / static_cast<double>(pages);
      }
      munmap(map, size);
    }
  }
  return share;
}

double CachedShare(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  double share = CachedShare(fd);
  close(fd);
  return share;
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

// The time all threads of a process have run on a processor, in seconds (the first field of
// each thread's schedstat: nanoseconds, user and kernel alike, without the tick's rounding).
double ThreadsCpuSeconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return 0;
  unsigned long long total = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = ReadFile(tasks + "/" + entry->d_name + "/schedstat");
    total += std::strtoull(stat.c_str(), nullptr, 10);
  }
  closedir(folder);
  return static_cast<double>(total) / 1e9;
}

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the format's crypto costs one core at best, in microseconds per MiB: per MiB, one
// AES-128-CBC decryption call and, per 4 KiB chunk, the inner and outer SHA-1 compressions of
// an HMAC whose key states are prepared. The best of several runs over 64 MiB; 0 on a failure.
double CryptoMicrosecondsPerMiB() {
  std::vector<unsigned char> in(kRequest, 0x5a);
  std::vector<unsigned char> out(kRequest);
  unsigned char key[16] = {1, 2, 3};
  unsigned char iv[16] = {};
  unsigned char block[64] = {};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr ||
      EVP_DecryptInit_ex2(context, EVP_aes_128_cbc(), key, iv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return 0;
  }
  SHA_CTX prepared;
  SHA1_Init(&prepared);
  SHA1_Update(&prepared, block, sizeof block);
  constexpr int kMiBPerRun = 64;
  double best = 1e9;
  bool ok = true;
  for (int run = 0; run < 5 && ok; ++run) {
    double start = ThreadCpuSeconds();
    for (int mib = 0; mib < kMiBPerRun && ok; ++mib) {
      for (std::size_t chunk = 0; chunk < kRequest / kChunk; ++chunk) {
        SHA_CTX inner = prepared;
        block[0] = static_cast<unsigned char>(chunk);
        SHA1_Transform(&inner, block);
        SHA_CTX outer = prepared;
        const unsigned int digest[5] = {inner.h0, inner.h1, inner.h2, inner.h3, inner.h4};
        std::memcpy(block, digest, sizeof digest);
        SHA1_Transform(&outer, block);
        iv[chunk % 16] ^= static_cast<unsigned char>(outer.h0);
      }
      int written = 0;
      ok = EVP_DecryptInit_ex2(context, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_DecryptUpdate(context, out.data(), &written, in.data(),
                             static_cast<int>(in.size())) == 1;
      benchmark::DoNotOptimize(out.data());
    }
    best = std::min(best, (ThreadCpuSeconds() - start) * 1e6 / kMiBPerRun);
  }
  EVP_CIPHER_CTX_free(context);
  return ok ? best : 0;
}

// The best pass of a plain disk and of a disk that a FUSE server serves, and the server's CPU
// time over the latter's counted passes.
struct Passes {
  double bestPlain = 1e9;
  double bestServed = 1e9;
  double serverCpu = 0;
  bool failed = false;
};

// A first pass of each disk, which does not count and brings both paths up to speed, then
// kPasses of each in turn.
void AlternatePasses(const std::string& plainDisk, const std::string& servedDisk, pid_t server,
                     int depth, Passes* passes) {
  passes->failed =
      passes->failed || ReadPass(plainDisk, depth) < 0 || ReadPass(servedDisk, depth) < 0;
  for (int pass = 0; pass < kPasses && !passes->failed; ++pass) {
    double plain = ReadPass(plainDisk, depth);
    double cpuBefore = ThreadsCpuSeconds(server);
    double served = ReadPass(servedDisk, depth);
    passes->serverCpu += ThreadsCpuSeconds(server) - cpuBefore;
    passes->failed = plain < 0 || served < 0;
    passes->bestPlain = std::min(passes->bestPlain, plain);
    passes->bestServed = std::min(passes->bestServed, served);
  }
}

bool CanAttachServedDisks() {
  return geteuid() == 0 && access("/dev/loop-control", F_OK) == 0 && access("/dev/fuse", F_OK) == 0;
}

void BM_EncryptedAgainstPlainReads(benchmark::State& state) {
  if (!CanAttachServedDisks()) {
    state.SkipWithError("needs root, loop devices and /dev/fuse");
    return;
  }
  int depth = static_cast<int>(state.range(0));
  TemporaryFolder dir;
  WriteFile(dir / "plain.img", RandomBytes(kImageSize, 7));
  WriteFile(dir / "keys", kKeys);
  if (RunProcess({ENCRYPT_IMAGE_PATH, "--keys", dir / "keys", dir / "plain.img", dir / "disk.enc"})
          .status != 0) {
    state.SkipWithError("encrypt-image failed");
    return;
  }
  std::string plainDisk = Attach({dir / "plain.img"});
  std::string encryptedDisk = Attach({"-encryption", kKeys, dir / "disk.enc"});
  pid_t decryptor = DecryptorOf(dir / "disk.enc");
  if (plainDisk.empty() || encryptedDisk.empty() || decryptor < 0) {
    Eject(plainDisk);
    Eject(encryptedDisk);
    state.SkipWithError("attach failed");
    return;
  }
  Passes passes;
  passes.failed = !ReadIntoCache(dir / "plain.img") || !ReadIntoCache(dir / "disk.enc");
  for (auto _ : state) AlternatePasses(plainDisk, encryptedDisk, decryptor, depth, &passes);
  state.counters["plain_cached"] = CachedShare(dir / "plain.img");
  state.counters["encrypted_cached"] = CachedShare(dir / "disk.enc");
  Eject(encryptedDisk);
  Eject(plainDisk);
  if (passes.failed) {
    state.SkipWithError("a read failed");
    return;
  }
  double decryptorPerMiB = passes.serverCpu * 1e6 / (kMebibytes * kPasses);
  double crypto = CryptoMicrosecondsPerMiB();
  state.counters["plain_MiBps"] = kMebibytes / passes.bestPlain;
  state.counters["encrypted_MiBps"] = kMebibytes / passes.bestServed;
  state.counters["ratio"] = passes.bestPlain / passes.bestServed;
  state.counters["decryptor_us_per_MiB"] = decryptorPerMiB;
  state.counters["crypto_us_per_MiB"] = crypto;
  state.counters["decryptor_over_crypto"] = crypto > 0 ? decryptorPerMiB / crypto : 0;
}
BENCHMARK(BM_EncryptedAgainstPlainReads)
    ->ArgName("QD")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A file in /tmp that no folder names, holding bytes; -1 when it cannot be made or written.
int UnnamedFile(const std::string& bytes) {
  int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// A read-only loop device of the benchmark's own, attached with the Linux backend's own call:
// cleared at its last close, so that a benchmark that is killed takes it with it.
class LoopDisk {
 public:
  LoopDisk() { loopdev_init(&context_); }
  ~LoopDisk() {
    if (context_.deviceFd >= 0) loopdev_detach(&context_);
    loopdev_deinit(&context_);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // file stays the caller's.
  bool attach(int file, const std::string& name, bool directIo) {
    return loopdev_open_control(&context_) == 0 &&
           loopdev_attach(&context_, file, true, name, directIo) == 0;
  }
  std::string path() const { return "/dev/loop" + std::to_string(context_.number); }
  // The kernel may refuse direct I/O for a file, and the attach then reads it as any other.
  bool readsDirectly() const {
    std::string dio = ReadFile("/sys/block/loop" + std::to_string(context_.number) + "/loop/dio");
    return dio.rfind("1", 0) == 0;
  }

 private:
  LoopContext context_;
};

void BM_FuseFloor(benchmark::State& state) {
  if (!CanAttachServedDisks()) {
    state.SkipWithError("needs root, loop devices and /dev/fuse");
    return;
  }
  int depth = static_cast<int>(state.range(0));
  // The plain image has no name, and the server makes its folder and removes it whichever way
  // the run ends: a run that is killed leaves no file behind.
  int plainFile = UnnamedFile(RandomBytes(kImageSize, 7));
  std::string folder = "/tmp/null-fuse-" + std::to_string(std::random_device()());
  ChildProcess server({NULL_FUSE_SERVER_PATH, folder, std::to_string(kImageSize)});
  std::optional<std::string> mounted = server.readLine(std::chrono::seconds(10));
  int servedFile =
      mounted == "mounted" ? open((folder + "/disk").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // Destroyed before the server, which then sees its connection end.
  LoopDisk plainDisk;
  LoopDisk servedDisk;
  bool attached = plainFile >= 0 && servedFile >= 0 &&
                  plainDisk.attach(plainFile, "plain", false) &&
                  servedDisk.attach(servedFile, "null-fuse", true);
  if (servedFile >= 0) close(servedFile);
  attached = attached && umount2(folder.c_str(), MNT_DETACH) == 0 &&
             server.ask("detached", std::chrono::seconds(10)) == "ok";
  if (!attached || !servedDisk.readsDirectly()) {
    if (plainFile >= 0) close(plainFile);
    state.SkipWithError(attached ? "the loop device does not read the file directly"
                                 : ("attach failed: " + server.errorText()).c_str());
    return;
  }
  Passes passes;
  passes.failed = !ReadIntoCache(plainFile);
  for (auto _ : state) {
    AlternatePasses(plainDisk.path(), servedDisk.path(), server.pid(), depth, &passes);
  }
  state.counters["plain_cached"] = CachedShare(plainFile);
  close(plainFile);
  if (passes.failed) {
    state.SkipWithError("a read failed");
    return;
  }
  double serverPerMiB = passes.serverCpu * 1e6 / (kMebibytes * kPasses);
  double crypto = CryptoMicrosecondsPerMiB();
  state.counters["plain_MiBps"] = kMebibytes / passes.bestPlain;
  state.counters["null_fuse_MiBps"] = kMebibytes / passes.bestServed;
  state.counters["ratio"] = passes.bestPlain / passes.bestServed;
  state.counters["null_server_us_per_MiB"] = serverPerMiB;
  state.counters["crypto_us_per_MiB"] = crypto;
  state.counters["floor_over_crypto"] = crypto > 0 ? (serverPerMiB + crypto) / crypto : 0;
}
BENCHMARK(BM_FuseFloor)
    ->ArgName("QD")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An encrypted image of `size` pseudo-random plain bytes under kKeys, made with the format library.
bool WriteImage(const std::string& path, std::size_t size) {
  ImageKeys keys;
  std::uint8_t check[kKeyCheckSize];
  ChunkCipher cipher;
  if (!encimg_parse_keys_hex(kKeys, std::strlen(kKeys), &keys) || !encimg_key_check(keys, check) ||
      !cipher.setKeys(keys)) {
    return false;
  }
  std::string image(kEncryptedHeaderSize + size, '\0');
  encimg_write_header(size, check, reinterpret_cast<std::uint8_t*>(image.data()));
  std::string plain = RandomBytes(size, 11);
  if (!cipher.encrypt(0, size / kChunk, reinterpret_cast<const std::uint8_t*>(plain.data()),
                      reinterpret_cast<std::uint8_t*>(image.data()) + kEncryptedHeaderSize)) {
    return false;
  }
  WriteFile(path, image);
  return true;
}

void BM_PlainDiskRead(benchmark::State& state) {
  constexpr std::size_t kDiskSize = 64u * 1024 * 1024;
  TemporaryFolder dir;
  ImageKeys keys;
  if (!WriteImage(dir / "disk.enc", kDiskSize) ||
      !encimg_parse_keys_hex(kKeys, std::strlen(kKeys), &keys)) {
    state.SkipWithError("no image");
    return;
  }
  int fd = open((dir / "disk.enc").c_str(), O_RDONLY | O_CLOEXEC);
  PlainDisk disk(fd, kDiskSize, false);
  if (fd < 0 || !disk.setKeys(keys)) {
    state.SkipWithError("no disk");
    if (fd >= 0) close(fd);
    return;
  }
  bool ok = true;
  double cpu = 0;
  std::size_t read = 0;
  for (auto _ : state) {
    double start = ThreadCpuSeconds();
    for (std::uint64_t offset = 0; offset < kDiskSize && ok; offset += PlainDisk::kMaxRequest) {
      const std::uint8_t* bytes = nullptr;
      ok = disk.read(offset, PlainDisk::kMaxRequest, &bytes) ==
           static_cast<long>(PlainDisk::kMaxRequest);
      benchmark::DoNotOptimize(bytes);
    }
    cpu += ThreadCpuSeconds() - start;
    read += kDiskSize;
  }
  close(fd);
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  double perMiB = cpu * 1e6 / (static_cast<double>(read) / (1024.0 * 1024.0));
  double crypto = CryptoMicrosecondsPerMiB();
  state.counters["plain_disk_us_per_MiB"] = perMiB;
  state.counters["crypto_us_per_MiB"] = crypto;
  state.counters["plain_disk_over_crypto"] = crypto > 0 ? perMiB / crypto : 0;
}
BENCHMARK(BM_PlainDiskRead)->Unit(benchmark::kMillisecond);

}  // namespace
