#include "platform/iokit/linux/mount_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/spawn.h"
#include "platform/automount.h"
#include "platform/iokit/linux/backend_programs.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/mounter_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// A mount or an unmount takes moments; a journal replayed or much data written back takes
// longer, but not this long.
std::chrono::milliseconds& TimeLimit() {
  static std::chrono::milliseconds limit{120000};
  return limit;
}

// How a run of the helper went: error is the spawn's errno, ETIMEDOUT, or EIO when it died by
// a signal (signal names it); otherwise it exited with status.
struct Run {
  int error = 0;
  int signal = 0;
  int status = 0;
  std::string output;
};

// Started with an empty environment, /dev/null on 0 and 2, the pipe on 1 and nothing else,
// default signal dispositions and an empty signal mask. 0, or errno.
int Spawn(const std::string& program, const std::vector<std::string>& args, int out, pid_t* pid) {
  SpawnRequest request;
  request.program = program;
  request.arguments = args;
  request.standard[1] = out;
  request.nullDevice = hostpath("/dev/null");
  return -spawn_child(request, pid);
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the helper's output until it closes the pipe or the deadline. False at the deadline.
bool ReadUntilEnd(int fd, Clock::time_point deadline, std::string* output) {
  char buffer[4096];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Past the bound the output is read and dropped, so that the helper is never stuck writing.
    std::size_t room = kMounterOutputMax - std::min(kMounterOutputMax, output->size());
    output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Reaps the helper by the deadline, killing it when it has not ended by then. False then.
bool ReapBy(pid_t pid, Clock::time_point deadline, int* status) {
  return spawn_wait(pid, deadline, status) != -ETIMEDOUT;
}

Run RunHelper(const std::vector<std::string>& args) {
  Run run;
  std::string program = backend_program_path(kMounterName);
  if (program.empty()) {
    run.error = ENOENT;
    return run;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  int out = ends[1];
  pid_t pid = -1;
  auto deadline = Clock::now() + TimeLimit();
  int spawned = Spawn(program, args, out, &pid);
  close(out);
  if (spawned != 0) {
    run.error = spawned;
    close(ends[0]);
    return run;
  }
  bool ended = ReadUntilEnd(ends[0], deadline, &run.output);
  close(ends[0]);
  int status = 0;
  if (!ReapBy(pid, ended ? deadline : Clock::now(), &status) || !ended) {
    run.error = ETIMEDOUT;
  } else if (WIFSIGNALED(status)) {
    run.error = EIO;
    run.signal = WTERMSIG(status);
  } else {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  return run;
}

// The arguments every run begins with: the mode, and the root prefix a test binary set.
std::vector<std::string> Arguments(const char* mode) {
  std::vector<std::string> args = {kMounterName, mode};
  if (std::string root = hostpath(""); !root.empty()) {
    args.push_back("--root");
    args.push_back(root);
  }
  return args;
}

std::string WhyFailed(const Run& run) {
  if (run.error == ETIMEDOUT) return std::string(kMounterName) + " did not end in time";
  if (run.signal != 0)
    return std::string(kMounterName) + " was ended by signal " + std::to_string(run.signal);
  if (run.error != 0)
    return std::string("could not start ") + kMounterName + ": " + std::strerror(run.error);
  return std::string(kMounterName) + " ended with status " + std::to_string(run.status);
}

}  // namespace

void mounthelper_mount_disk(int number, const AutomountPlan& plan) {
  if (!plan.wanted) return;
  std::vector<std::string> args = Arguments("mount");
  if (plan.readOnly) args.push_back("--read-only");
  if (!plan.untrusted.empty()) {
    args.push_back("--untrusted");
    args.push_back(plan.untrusted);
  }
  args.push_back(std::to_string(number));
  Run run = RunHelper(args);
  std::string_view output(run.output);
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    // A last line without its newline was cut short.
    if (end == std::string_view::npos) break;
    AutomountNotice notice;
    if (mounter_parse_line(output.substr(0, end), &notice)) AutomountNotify(notice);
    output.remove_prefix(end + 1);
  }
  if (run.error != 0 || run.status != 0) {
    AutomountNotice notice;
    notice.outcome = AutomountOutcome::Failed;
    notice.node = hostpath("/dev/loop" + std::to_string(number));
    notice.reason = WhyFailed(run);
    AutomountNotify(notice);
  }
}

int mounthelper_unmount_disk(const std::string& disk, dev_t devno) {
  std::vector<std::string> args = Arguments("unmount");
  args.push_back(disk);
  args.push_back(std::to_string(major(devno)) + ":" + std::to_string(minor(devno)));
  Run run = RunHelper(args);
  if (run.error != 0) return -run.error;
  return -run.status;
}

void mounthelper_set_time_limit(std::chrono::milliseconds limit) {
  TimeLimit() = limit;
}
