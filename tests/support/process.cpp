/*
 * Starts programs with posix_spawn and moves their standard streams for the two ways of running a
 * child. Both go through Start, which builds the argument and environment lists and places the
 * streams. RunProcess gives the input as a file in memory, drains two pipes to their end and then
 * reaps the child. ChildProcess keeps its pipe ends open between calls and holds bytes read past a
 * line in buffer_. The child's pipe ends are closed here right after Start, because a pipe reads
 * as ended only once no write end is open.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The C library's own list of "NAME=value" texts, closed by a null pointer.
extern char** environ;

namespace {

// Going through a map gives each name one entry, so a change replaces the inherited value. With
// A=1 inherited, the changes {A: nullopt, B: "2"} leave out A and add "B=2".
std::vector<std::string> Environment(const EnvironmentChanges& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    // The first '=' ends the name, so "OPT=x=y" gives OPT the value "x=y". An entry without '=' is
    // dropped.
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings' own buffers, so texts must outlive them and stay unchanged
// while they are in use. posix_spawn finds the end of both lists by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Turns a waitpid status into one number: exit 3 gives 3, and an end by SIGKILL (9) gives 128 + 9
// = 137.
int Status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Where the child's standard streams come from: descriptors of ours, put in their place.
// Without an input the child reads /dev/null.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts the program; answers why it could not, or an empty text.
std::string Start(const std::vector<std::string>& arguments, const ProcessOptions& options,
                  const ChildStreams& streams, pid_t* pid) {
  // Both arguments[0] and begin() + 1 below need at least one element.
  if (arguments.empty()) return "no program to run";
  std::vector<std::string> words = options.prefix;
  // With the prefix {"env", "A=1"} and the arguments {"/bin/sh", "-c", "x"} the words are env A=1
  // /bin/sh -c x. Without a prefix, an argv0 of "named" gives named -c x, while the file that runs
  // is still /bin/sh.
  if (!options.prefix.empty() || options.argv0.empty()) {
    words.push_back(arguments[0]);
  } else {
    words.push_back(options.argv0);
  }
  words.insert(words.end(), arguments.begin() + 1, arguments.end());
  const std::string& program = options.prefix.empty() ? arguments[0] : options.prefix[0];
  // words, and environment below, must not change from here until the spawn, or these pointers
  // would dangle.
  std::vector<char*> argv = Pointers(words);
  std::vector<std::string> environment = Environment(options.environment);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.input >= 0) {
    // The copy made by dup2 does not inherit close-on-exec, so it stays open in the program while
    // the descriptor it came from closes at exec.
    posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, streams.error, STDERR_FILENO);
  // File actions run in the order they were added and before the program is loaded, so a relative
  // program path is looked up from this folder.
  if (!options.workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  }
  if (!options.controllingTerminal.empty()) {
    // The session is made before the file actions run, and a session leader without a
    // controlling terminal takes the first terminal it opens; the descriptor is not needed after.
    const int terminal = STDERR_FILENO + 1;
    // This must follow the stream copies: one of their sources may itself be descriptor 3, which
    // this open replaces in the child.
    posix_spawn_file_actions_addopen(&actions, terminal, options.controllingTerminal.c_str(),
                                     O_RDWR, 0);
    posix_spawn_file_actions_addclose(&actions, terminal);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A test that ignores SIGPIPE for its own writes must not hand that on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // A controlling terminal needs the new session even when newSession is false, since only a
  // session leader can take one.
  if (options.newSession || !options.controllingTerminal.empty()) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  int spawned =
      options.prefix.empty()
          ? posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : posix_spawnp(pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return "cannot run " + program + ": " + std::strerror(spawned);
  return "";
}

// The input as a file in memory: a child that never reads it can neither block us nor end us
// with SIGPIPE, as a pipe could.
int InputFile(const std::string& input) {
  int fd = memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // One write may take only part of the text, so done moves on by what was accepted.
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // The child's copy shares this file offset; without the rewind it would start at the end and
  // read nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Reads both pipes together until both end, so that a child filling one never blocks on it.
void Drain(int outFd, int errFd, ProcessResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // No timeout: this waits until a pipe has data or has ended.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: bytes still in the pipe come out first, and then
      // read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll passes over a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Finds something to close only when poll failed and the loop broke off early.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
}

// Entries of -1 are skipped, so a set of descriptors that was only partly opened can be passed
// whole.
void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  ProcessResult result;
  int input = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // The steps stop at the first failure, and what was not opened stays -1 for CloseAll.
  bool ready = (options.input.empty() || (input = InputFile(options.input)) >= 0) &&
               pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  if (!ready) {
    // The message is built before CloseAll, whose close calls may change errno.
    result.err = std::string("cannot set up the child's input and output: ") + std::strerror(errno);
    CloseAll({input, out[0], out[1], err[0], err[1]});
    return result;
  }
  pid_t pid = -1;
  std::string failure = Start(arguments, options, {input, out[1], err[1]}, &pid);
  // Were our copies of the write ends still open, Drain would never see the pipes end.
  CloseAll({input, out[1], err[1]});
  if (!failure.empty()) {
    CloseAll({out[0], err[0]});
    result.err = failure;
    return result;
  }

  // Draining comes before waiting: a child blocked on a full pipe could not end.
  Drain(out[0], err[0], result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = Status(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
  // A child that has ended must not end the test when it writes the next line.
  signal(SIGPIPE, SIG_IGN);
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  // A file needs no reader to make room, and errorText can read it at any time.
  err_ = memfd_create("errors", MFD_CLOEXEC);
  if (err_ < 0 || pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    startError_ =
        std::string("cannot set up the child's input and output: ") + std::strerror(errno);
    // err_ is left for the destructor, which closes it.
    CloseAll({input[0], input[1], output[0], output[1]});
    return;
  }
  startError_ = Start(arguments, options, {input[0], output[1], err_}, &pid_);
  CloseAll({input[0], output[1]});
  if (!startError_.empty()) {
    // Every later method takes a pid_ of -1 as "never started".
    pid_ = -1;
    CloseAll({input[1], output[0]});
    return;
  }
  // Set only after a good start; until then -1 makes write and readLine give up at once.
  in_ = input[1];
  out_ = output[0];
}

// Closing the input first lets a child that reads to the end of its input finish by itself; wait
// kills it after 20 seconds otherwise.
ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0) wait(std::chrono::seconds(20));
  CloseAll({out_, err_});
}

// Stops silently when the input is closed or the child is gone; the caller notices by the missing
// answer.
void ChildProcess::write(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Looks in buffer_ before reading, since one read may bring several lines: "two\nthree\n" answers
// "two" and leaves "three\n" for the next call. A last piece without a newline stays in the buffer
// and is not returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is counted from one deadline, so interruptions and partial lines do not extend
    // it.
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

// Takes the next line in order, so an earlier answer still unread would come back in place of this
// one.
std::optional<std::string> ChildProcess::ask(const std::string& line,
                                             std::chrono::milliseconds timeout) {
  write(line + "\n");
  return readLine(timeout);
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call do nothing and stops later writes.
  in_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    // WNOHANG returns 0 while the child still runs. The check comes before the deadline test, so
    // even a zero timeout looks once.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = Status(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reaped here, so that nothing later signals a process number that may be another's.
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      // This call answers nullopt, but a later one returns the stored status, 137 for a child
      // ended by the kill.
      status_ = Status(raw);
      return std::nullopt;
    }
    usleep(5000);
  }
}

std::string ChildProcess::errorText() const {
  // Without a child there is no output to read, only the reason it did not start.
  if (err_ < 0 || pid_ <= 0) return startError_;
  std::string text;
  char chunk[65536];
  off_t offset = 0;
  while (true) {
    // pread leaves the file offset alone. The child writes through the same offset, so moving it
    // here would change where its next text lands.
    ssize_t n = pread(err_, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}
