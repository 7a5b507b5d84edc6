#include "platform/iokit/linux/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "lib/spawn.h"
#include "platform/iokit/linux/host_path.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often an attach tries again after another process took the free device first, and how
// long it pauses in between: short and random, so that two racing processes drift apart.
constexpr int kAttachAttempts = 64;
constexpr int kMinPauseMicroseconds = 500;
constexpr int kMaxPauseMicroseconds = 10000;
// A process that holds the lock this long is stuck; failing beats hanging.
constexpr auto kLockTimeout = std::chrono::seconds(10);
// modprobe loads one module; one that has not finished in this time will not.
constexpr auto kModprobeTimeout = std::chrono::seconds(30);

int LockControl(int fd) {
  auto deadline = Clock::now() + kLockTimeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -errno;
    if (Clock::now() >= deadline) return -EAGAIN;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void UnlockControl(int fd) {
  flock(fd, LOCK_UN);
}

std::minstd_rand& Random() {
  thread_local std::minstd_rand random(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return random;
}

void RandomPause() {
  std::uniform_int_distribution<int> pause(kMinPauseMicroseconds, kMaxPauseMicroseconds);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(Random())));
}

}  // namespace

void loopdev_init(LoopContext* cxt) {
  *cxt = LoopContext();
}

void loopdev_deinit(LoopContext* cxt) {
  if (cxt->deviceFd >= 0) close(cxt->deviceFd);
  if (cxt->controlFd >= 0) close(cxt->controlFd);
  cxt->deviceFd = -1;
  cxt->controlFd = -1;
  cxt->number = -1;
}

bool loopdev_driver_present() {
  struct stat st;
  return stat(hostpath("/dev/loop-control").c_str(), &st) == 0;
}

int loopdev_load_driver() {
  SpawnRequest request;
  request.program = hostpath("/sbin/modprobe");
  request.arguments = {"/sbin/modprobe", "loop"};
  request.nullDevice = hostpath("/dev/null");
  pid_t pid = -1;
  if (int rc = spawn_child(request, &pid); rc != 0) return rc;
  int status = 0;
  int waited = spawn_wait(pid, Clock::now() + kModprobeTimeout, &status);
  if (waited < 0) return waited;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EIO;
}

int loopdev_wait_for_driver(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The node appears in /dev; inotify wakes the wait at once, and the periodic look covers a
  // /dev that cannot be watched.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) inotify_add_watch(watch, hostpath("/dev").c_str(), IN_CREATE | IN_MOVED_TO);
  int rc = -ETIMEDOUT;
  for (;;) {
    if (loopdev_driver_present()) {
      rc = 0;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int slice = static_cast<int>(left.count() < 100 ? left.count() : 100);
    if (watch >= 0) {
      struct pollfd pfd = {watch, POLLIN, 0};
      if (poll(&pfd, 1, slice) > 0) {
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
  if (watch >= 0) close(watch);
  return rc;
}

int loopdev_open_control(LoopContext* cxt) {
  if (cxt->controlFd >= 0) return 0;
  int fd = open(hostpath("/dev/loop-control").c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  cxt->controlFd = fd;
  return 0;
}

int loopdev_attach(LoopContext* cxt, int imageFd, bool readOnly, const std::string& fileName,
                   bool directIo) {
  if (cxt->controlFd < 0 || cxt->deviceFd >= 0) return -EBADF;
  if (fileName.size() > kLoopFileNameMax || fileName.find('\0') != std::string::npos) {
    return -ENAMETOOLONG;
  }
  struct loop_config config;
  std::memset(&config, 0, sizeof config);
  config.fd = static_cast<__u32>(imageFd);
  config.info.lo_flags = LO_FLAGS_PARTSCAN | LO_FLAGS_AUTOCLEAR |
                         (readOnly ? LO_FLAGS_READ_ONLY : 0) | (directIo ? LO_FLAGS_DIRECT_IO : 0);
  std::memcpy(config.info.lo_file_name, fileName.data(), fileName.size());

  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    if (attempt > 0) RandomPause();
    if (int rc = LockControl(cxt->controlFd); rc < 0) return rc;
    int number = ioctl(cxt->controlFd, LOOP_CTL_GET_FREE);
    if (number < 0) {
      UnlockControl(cxt->controlFd);
      return -EAGAIN;
    }
    std::string node = hostpath("/dev/loop" + std::to_string(number));
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      int error = errno;
      UnlockControl(cxt->controlFd);
      // A device made a moment ago may not have its node yet.
      if (error == ENOENT || error == ENXIO) continue;
      return -error;
    }
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      UnlockControl(cxt->controlFd);
      cxt->number = number;
      cxt->deviceFd = fd;
      return 0;
    }
    int error = errno;
    close(fd);
    UnlockControl(cxt->controlFd);
    // A kernel that cannot read this file directly refuses the flag: the device then reads it
    // as any other.
    if (error == EINVAL && (config.info.lo_flags & LO_FLAGS_DIRECT_IO) != 0) {
      config.info.lo_flags &= ~static_cast<__u32>(LO_FLAGS_DIRECT_IO);
      --attempt;
      continue;
    }
    // EBUSY: a process that does not take the lock bound the device between our two calls.
    if (error != EBUSY) return -error;
  }
  return -EAGAIN;
}

int loopdev_detach(LoopContext* cxt) {
  if (cxt->deviceFd < 0) return -EBADF;
  int rc = ioctl(cxt->deviceFd, LOOP_CLR_FD) == 0 ? 0 : -errno;
  close(cxt->deviceFd);
  cxt->deviceFd = -1;
  cxt->number = -1;
  return rc;
}

int loopdev_keep_attached(int fd) {
  struct loop_info64 info;
  std::memset(&info, 0, sizeof info);
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return -errno;
  if ((info.lo_flags & LO_FLAGS_AUTOCLEAR) == 0) return 0;
  // LOOP_SET_STATUS64 replaces the whole status: everything else goes back as it was read.
  info.lo_flags &= ~static_cast<__u32>(LO_FLAGS_AUTOCLEAR);
  return ioctl(fd, LOOP_SET_STATUS64, &info) == 0 ? 0 : -errno;
}

std::string loopdev_partition_name(const std::string& disk, int number) {
  // The kernel puts a "p" between a disk name that ends in a digit and the number.
  bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (digit ? "p" : "") + std::to_string(number);
}
