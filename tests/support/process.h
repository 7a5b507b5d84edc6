// Runs a program as a child process, as a person, a script or a host would, and collects what
// it wrote and how it ended; or talks to it one line at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Variables set (a value) or removed (nullopt) on top of this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Each member has its own default, so that a test names only what it sets:
// RunProcess(arguments, {.workingFolder = folder}).
struct ProcessOptions {
  // Given on standard input, which then ends; empty input reads as /dev/null does.
  std::string input = {};
  EnvironmentChanges environment = {};
  // The child's working folder; empty keeps ours.
  std::string workingFolder = {};
  // The name the program is given as argv[0]; empty gives it its path.
  std::string argv0 = {};
  // A command run in front of the program, found through PATH (for example setpriv and its
  // options). It runs the program by its path, so argv0 is then that path.
  std::vector<std::string> prefix = {};
  // Starts the child in a session of its own, which has no controlling terminal.
  bool newSession = false;
  // A terminal path that becomes the controlling terminal (the /dev/tty) of the child's own new
  // session. Standard input and output stay what they are.
  std::string controllingTerminal = {};
};

struct ProcessResult {
  int status = -1;  // the exit status, 128 + the signal that ended it, or -1 when it never started
  std::string out;
  std::string err;
};

// arguments[0] is the program's path; no shell is involved. Waits for the child to end.
ProcessResult RunProcess(const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// A child that is talked to one line at a time, through a pipe on its standard input and one on
// its standard output; options.input is not used. What it writes on standard error is kept in
// memory, so that it never blocks on it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments,
                        const ProcessOptions& options = {});
  // Closes standard input and waits a while for the child to end, then kills it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes one line and reads one answer line (without its newline); nullopt when none came in
  // time.
  std::optional<std::string> ask(const std::string& line,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void write(const std::string& text);
  // The next line without its newline; nullopt when none came in time or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void closeInput();
  // The exit status once the child has ended; nullopt when it did not end in time (it is then
  // killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written on standard error so far, or why the child could not start.
  std::string errorText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string startError_;
  std::string buffer_;
  std::optional<int> status_;
};
