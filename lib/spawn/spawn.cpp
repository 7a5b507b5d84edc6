#include "lib/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors the parent made for this start only, closed whatever happens.
class Copies {
 public:
  Copies() = default;
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;
  ~Copies() {
    for (int fd : fds_) close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// A start's file actions and attributes, destroyed whatever happens.
class Setup {
 public:
  Setup() {
    actionsReady_ = posix_spawn_file_actions_init(&actions) == 0;
    attributesReady_ = posix_spawnattr_init(&attributes) == 0;
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady_) posix_spawnattr_destroy(&attributes);
  }
  bool ready() const { return actionsReady_ && attributesReady_; }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

 private:
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

bool Valid(const SpawnRequest& request) {
  if (request.program.empty() || request.arguments.empty()) return false;
  for (const std::string& entry : request.environment) {
    if (entry.find('=') == std::string::npos) return false;
  }
  for (int fd : request.standard) {
    if (fd < 0 && fd != kSpawnNull && fd != kSpawnInherit) return false;
  }
  std::vector<int> numbers;
  for (const SpawnDescriptor& descriptor : request.extra) {
    if (descriptor.parent < 0 || descriptor.child <= 2 || descriptor.child >= kSpawnMaxChild) {
      return false;
    }
    numbers.push_back(descriptor.child);
  }
  std::sort(numbers.begin(), numbers.end());
  return std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
}

int HighestTarget(const SpawnRequest& request) {
  int highest = 2;
  for (const SpawnDescriptor& descriptor : request.extra) {
    highest = std::max(highest, descriptor.child);
  }
  return highest;
}

// A source at or below the highest number the child gets could be overwritten by an earlier
// action, or be placed onto itself and keep its close-on-exec flag: it is copied above them all.
int Source(int fd, int highest, Copies* copies) {
  if (fd > highest) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
  if (copy < 0) return -errno;
  copies->add(copy);
  return copy;
}

int AddStandard(posix_spawn_file_actions_t* actions, const SpawnRequest& request, int highest,
                Copies* copies) {
  for (int number = 0; number <= 2; ++number) {
    int fd = request.standard[number];
    if (fd == kSpawnInherit) continue;
    int rc;
    if (fd == kSpawnNull && number == 2 && request.standard[1] == kSpawnNull) {
      // One open file for both, as a shell's >/dev/null 2>&1 makes.
      rc = posix_spawn_file_actions_adddup2(actions, 1, 2);
    } else if (fd == kSpawnNull) {
      int flags = number == 0 ? O_RDONLY : O_WRONLY;
      rc = posix_spawn_file_actions_addopen(actions, number, request.nullDevice.c_str(), flags, 0);
    } else {
      int source = Source(fd, highest, copies);
      if (source < 0) return source;
      rc = posix_spawn_file_actions_adddup2(actions, source, number);
    }
    if (rc != 0) return -rc;
  }
  return 0;
}

int AddExtra(posix_spawn_file_actions_t* actions, const SpawnRequest& request, int highest,
             Copies* copies) {
  for (const SpawnDescriptor& descriptor : request.extra) {
    int source = Source(descriptor.parent, highest, copies);
    if (source < 0) return source;
    if (int rc = posix_spawn_file_actions_adddup2(actions, source, descriptor.child); rc != 0) {
      return -rc;
    }
  }
  // Below the highest number, the descriptors no one asked for are closed one by one.
  for (int number = 3; number < highest; ++number) {
    bool asked = std::any_of(request.extra.begin(), request.extra.end(),
                             [number](const SpawnDescriptor& d) { return d.child == number; });
    if (asked) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, number); rc != 0) return -rc;
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, highest + 1); rc != 0) return -rc;
  return 0;
}

int SetDefaultSignals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(attributes, &none); rc != 0) return -rc;
  if (int rc = posix_spawnattr_setsigdefault(attributes, &all); rc != 0) return -rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(attributes, flags); rc != 0) return -rc;
  return 0;
}

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

int spawn_child(const SpawnRequest& request, pid_t* pid) {
  if (!Valid(request)) return -EINVAL;
  Setup setup;
  if (!setup.ready()) return -ENOMEM;
  Copies copies;
  int highest = HighestTarget(request);
  if (int rc = AddStandard(&setup.actions, request, highest, &copies); rc != 0) return rc;
  if (int rc = AddExtra(&setup.actions, request, highest, &copies); rc != 0) return rc;
  if (int rc = SetDefaultSignals(&setup.attributes); rc != 0) return rc;
  std::vector<char*> argv = Pointers(request.arguments);
  std::vector<char*> envp = Pointers(request.environment);
  pid_t child = -1;
  int rc = posix_spawn(&child, request.program.c_str(), &setup.actions, &setup.attributes,
                       argv.data(), envp.data());
  if (rc != 0) return -rc;
  *pid = child;
  return 0;
}

std::vector<std::string> spawn_inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.push_back(*entry);
  }
  return entries;
}

int spawn_wait(pid_t pid, Clock::time_point deadline, int* status) {
  // The child's end wakes the wait at once; without a pidfd it is looked for every millisecond.
  int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int result = 0;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      result = -errno;
      break;
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      result = -ETIMEDOUT;
      break;
    }
    if (ended >= 0) {
      pollfd wait{ended, POLLIN, 0};
      poll(&wait, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (ended >= 0) close(ended);
  return result;
}
