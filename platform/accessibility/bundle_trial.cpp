// The trial load of a bundle in a child process: whatever its module does while it loads and
// initializes, the caller only hears how the child ended. A fork, not a spawn: the child runs
// this process's own loader on the bundle, and there is no program to start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/accessibility.h"

namespace {

// What the child says on the pipe before it ends.
constexpr char kFinished = '1';
constexpr char kThrew = 'T';

[[noreturn]] void RunTrial(const std::string& path, int report) {
  // Its own group, so that whatever the module starts can be ended with it.
  setpgid(0, 0);
  // The module's words would repeat the service's own, and a module that calls exit() flushes
  // the buffers inherited from the parent: both go nowhere.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  char answer = kFinished;
  try {
    std::string reason;
    // The loader catches what the bundle's entry throws; the trial fails all the same.
    if (!AXLoadBundle(path, &reason) && reason == kAXThrewWhileLoading) answer = kThrew;
  } catch (...) {
    answer = kThrew;
  }
  (void)!write(report, &answer, 1);
  _exit(0);
}

long long MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

// Reads the child's one byte until the deadline: the byte, 0 when the pipe ended without
// one, -1 when the time ran out.
int AwaitAnswer(int fd, long long deadline) {
  for (;;) {
    long long left = deadline - MonotonicMilliseconds();
    if (left <= 0) return -1;
    pollfd wait{fd, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char byte = 0;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? static_cast<unsigned char>(byte) : 0;
  }
}

// How the child ended, once it has, waiting until the deadline; false when it has not. The
// child is left unreaped, so that its process group cannot pass to another meanwhile.
bool AwaitEnd(pid_t child, long long deadline, siginfo_t* end) {
  for (;;) {
    *end = siginfo_t{};
    int waited = waitid(P_PID, static_cast<id_t>(child), end, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && end->si_pid == child) return true;
    if (waited < 0 && errno != EINTR) return false;
    if (MonotonicMilliseconds() >= deadline) return false;
    usleep(2000);
  }
}

}  // namespace

std::string AXTrialLoadBundle(const std::string& path, int timeoutSeconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::string("cannot start a trial load: ") + std::strerror(errno);
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    return std::string("cannot start a trial load: ") + std::strerror(error);
  }
  if (child == 0) {
    close(fds[0]);
    RunTrial(path, fds[1]);
  }
  setpgid(child, child);  // either side may get there first
  close(fds[1]);
  long long deadline = MonotonicMilliseconds() + static_cast<long long>(timeoutSeconds) * 1000;
  int answer = AwaitAnswer(fds[0], deadline);
  close(fds[0]);

  siginfo_t end{};
  bool ended = answer > 0 ? false : AwaitEnd(child, deadline, &end);
  // Nothing the trial started outlives it.
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer == kFinished) return {};
  if (answer == kThrew) return kAXThrewWhileLoading;
  if (!ended) return "did not finish loading within " + std::to_string(timeoutSeconds) + " s";
  if (end.si_code == CLD_KILLED || end.si_code == CLD_DUMPED) {
    return "crashed while loading (" + SignalName(end.si_status) + ")";
  }
  return "exited while loading (status " + std::to_string(end.si_status) + ")";
}
