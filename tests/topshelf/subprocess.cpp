/*
 * Starts a child program on pipes and talks to it under deadlines. Spawn prepares arguments and
 * environment before the fork, and the parent keeps the write end of the child's input and the
 * read end of its output. Standard error goes to a temporary file, so the child cannot block on a
 * pipe nobody reads. Output collects in buffer_ until a newline completes a line, and the exit
 * status stays in status_ once the child is reaped. RunProcess strings these steps together.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Merging in a map leaves one entry per name, with the option winning over the inherited value.
std::vector<std::string> Environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives the name A
    // and the value "b=c".
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into texts, which must outlive the result and stay unchanged. The null at the
// end is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137.
int Status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts the child with pipes for standard input and output and standard error in a file.
int Spawn(const std::vector<std::string>& arguments, const ProcessOptions& options, const std::string& errPath,
          int* in, int* out) {
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = Environment(options);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int input[2];
  int output[2];
  // Close-on-exec keeps these pipe ends out of the started program; if it held a write end of its
  // own input, it would never see end of file there.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return -1;
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string terminal = options.controllingTerminal;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (options.newSession) setsid();
    // Only a session leader without a controlling terminal can take one, so this has to follow
    // setsid.
    if (!terminal.empty()) {
      int tty = ::open(terminal.c_str(), O_RDWR);
      if (tty >= 0) ioctl(tty, TIOCSCTTY, 0);
    }
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 stay open in
    // the new program.
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers that fork
    // copied from the parent.
    _exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(err);
  *in = input[1];
  *out = output[0];
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "topshelf-child-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  errPath_ = pattern;
  // Without this, writing to a child that has already ended would kill the test process; now the
  // write fails and write() returns. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  pid_ = Spawn(arguments, options, errPath_, &in_, &out_);
}

ChildProcess::~ChildProcess() {
  // End of file lets a child that reads its input to the end finish by itself during the wait
  // below.
  closeInput();
  if (pid_ > 0 && !status_) {
    if (!wait(std::chrono::seconds(20))) kill(pid_, SIGKILL);
  }
  if (out_ >= 0) ::close(out_);
  ::unlink(errPath_.c_str());
}

// A pipe may take fewer bytes than offered, so the loop goes on from done. An error other than an
// interruption drops the rest without a report.
void ChildProcess::write(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Buffered text is served first: if one read brings "a\nb\n", this call returns "a" and the next
// returns "b" without touching the pipe.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Measured against a fixed deadline, so a child that sends its line in small pieces cannot
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::ask(const std::string& line, std::chrono::milliseconds timeout) {
  write(line + "\n");
  return readLine(timeout);
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = Status(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // The killed child still has to be reaped. This call returns nullopt, but its status is kept
      // for later calls.
      waitpid(pid_, &raw, 0);
      status_ = Status(raw);
      return std::nullopt;
    }
    usleep(5000);
  }
}

std::string ChildProcess::errorText() const {
  return ReadFile(errPath_);
}

ProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& input, const ProcessOptions& options) {
  ChildProcess child(arguments, options);
  child.write(input);
  child.closeInput();
  ProcessResult result;
  // Read everything the child writes until it closes its output.
  while (auto line = child.readLine(std::chrono::seconds(60))) result.out += *line + "\n";
  std::optional<int> status = child.wait(std::chrono::seconds(60));
  result.status = status ? *status : -1;
  result.err = child.errorText();
  return result;
}
