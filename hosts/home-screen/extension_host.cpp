/*
 * Starts a child with a pipe to its input and one from its output, and talks to it in lines.
 * Sending writes to the non-blocking input end, receiving gathers output in buffer_ until a
 * newline is there, and finishing closes the input and reaps the child. A descriptor or pid of -1
 * marks a part as gone, and later calls test for it first. Nothing here locks, so callers must
 * keep calls on one object from overlapping.
 */
#include "hosts/home-screen/extension_host.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/spawn.h"

namespace {

// An answer line of the host is bounded like every input of ours.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The inherited LC_ALL, LC_MESSAGES and LC_CTYPE are left out because they would take precedence
// over LANG. The old LANG goes too, so that the name appears once: for "de" the list ends with
// LANG=de.UTF-8.
std::vector<std::string> HostEnvironment(const std::string& language) {
  std::vector<std::string> variables;
  for (const std::string& variable : spawn_inherited_environment()) {
    std::string name = variable.substr(0, variable.find('='));
    if (name == "LANG" || name == "LC_ALL" || name == "LC_MESSAGES" || name == "LC_CTYPE") continue;
    variables.push_back(variable);
  }
  variables.push_back("LANG=" + language + ".UTF-8");
  return variables;
}

// Rounds down to whole milliseconds, so 0.4 ms left already counts as 0, which callers treat as
// timed out. The upper limit of 1 << 30 keeps the value within an int; the callers loop or end on
// poll's result.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

std::unique_ptr<ExtensionHostProcess> ExtensionHostProcess::start(
    const std::vector<std::string>& arguments, const std::string& language, std::string* error) {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(input[0]);
    ::close(input[1]);
    return nullptr;
  }
  // Nothing of the server's (its listening socket, other hosts' pipes) reaches the host, and it
  // starts with the signals a program expects, not the server's blocked or ignored ones. Its
  // complaints go where the server's own go.
  SpawnRequest request;
  request.program = arguments.empty() ? std::string() : arguments[0];
  request.arguments = arguments;
  request.environment = HostEnvironment(language);
  // The child gets the read end of one pipe and the write end of the other. The parent closes its
  // copies of both after the spawn; a kept write end would hide the end of the child's output from
  // receive.
  request.standard[0] = input[0];
  request.standard[1] = output[1];
  request.standard[2] = kSpawnInherit;
  pid_t pid = -1;
  int spawned = spawn_child(request, &pid);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    *error = std::string("cannot start the extension host: ") + std::strerror(-spawned);
    return nullptr;
  }
  std::unique_ptr<ExtensionHostProcess> host(new ExtensionHostProcess());
  host->pid_ = pid;
  host->in_ = input[1];
  host->out_ = output[0];
  // Writes wait for the host only up to their deadline: a stopped host never fills its pipe
  // and blocks the server.
  ::fcntl(host->in_, F_SETFL, ::fcntl(host->in_, F_GETFL) | O_NONBLOCK);
  // Its end is seen while it is idle, so that it is reaped at once.
  host->exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a process descriptor exitFd_ stays -1 and the host still works; its end is then
  // noticed by a later write, read or waitpid.
  if (host->exitFd_ >= 0) ::fcntl(host->exitFd_, F_SETFD, FD_CLOEXEC);
  return host;
}

ExtensionHostProcess::~ExtensionHostProcess() {
  finish(std::chrono::seconds(15));
  if (out_ >= 0) ::close(out_);
  if (exitFd_ >= 0) ::close(exitFd_);
}

// A line may go out in several writes. On a timeout part of it may already be in the pipe, so the
// host cannot be given another line afterwards and the caller should end it.
ExtensionHostProcess::Outcome ExtensionHostProcess::send(const std::string& line,
                                                         Clock::time_point deadline) {
  if (in_ < 0) return Outcome::kEnded;
  std::string bytes = line + "\n";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Outcome::kEnded;
    // The pipe is full: wait for room until the deadline, then try the write again.
    int left = MillisecondsLeft(deadline);
    if (left == 0) return Outcome::kTimedOut;
    pollfd ready{in_, POLLOUT, 0};
    if (::poll(&ready, 1, left) < 0 && errno != EINTR) return Outcome::kEnded;
  }
  return Outcome::kDone;
}

// The newline needs a byte too, so the longest line taken is PIPE_BUF - 1 bytes. A full pipe gives
// EAGAIN and false, with nothing written, so the caller can send the same line again later.
bool ExtensionHostProcess::sendAtOnce(const std::string& line) {
  // A pipe takes a write up to PIPE_BUF whole or not at all.
  if (in_ < 0 || line.size() >= PIPE_BUF) return false;
  char bytes[PIPE_BUF];
  std::memcpy(bytes, line.data(), line.size());
  bytes[line.size()] = '\n';
  ssize_t n;
  do {
    n = ::write(in_, bytes, line.size() + 1);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size() + 1);
}

// Looks in buffer_ before reading, since one read may bring more than one line; what follows the
// newline stays there for the next call.
ExtensionHostProcess::Outcome ExtensionHostProcess::receive(std::string* line,
                                                            Clock::time_point deadline) {
  while (true) {
    std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line->assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      return Outcome::kDone;
    }
    // Tested only while no newline is in the buffer, so it can pass the bound by up to one chunk
    // before this ends the exchange.
    if (out_ < 0 || buffer_.size() > kMaxAnswerBytes) return Outcome::kEnded;
    int left = MillisecondsLeft(deadline);
    if (left == 0) return Outcome::kTimedOut;
    pollfd ready{out_, POLLIN, 0};
    int polled = ::poll(&ready, 1, left);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Outcome::kEnded;
    if (polled == 0) return Outcome::kTimedOut;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error. An unfinished last line stays in buffer_ and is not handed
    // out.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return Outcome::kEnded;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ExtensionHostProcess::receive(std::chrono::milliseconds timeout) {
  std::string line;
  if (receive(&line, Clock::now() + timeout) != Outcome::kDone) return std::nullopt;
  return line;
}

bool ExtensionHostProcess::exited() {
  if (pid_ < 0) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, which counts as exited. pid_ is cleared
  // so that no later call waits for or kills a number the system may have given to another
  // process.
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void ExtensionHostProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Closing the input comes first, as its end is what tells the host to exit. The child is then
// looked for every 10 ms. A timeout of 0 still looks once, then kills, and the blocking wait after
// SIGKILL leaves no zombie.
void ExtensionHostProcess::finish(std::chrono::milliseconds timeout) {
  closeInput();
  if (pid_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}
