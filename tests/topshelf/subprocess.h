// Runs a real executable of the build, as a person or a host would: arguments, environment,
// standard input, and what it writes on standard output and standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcessOptions {
  // Set (a value) or removed (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  // Starts the child in a session of its own; with a terminal path, that terminal becomes its
  // controlling terminal (its /dev/tty). Standard input and output stay pipes.
  bool newSession = false;
  std::string controllingTerminal;
};

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Writes input, closes standard input, and waits for the exit.
ProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& input,
                         const ProcessOptions& options = {});

// A child that is talked to one line at a time.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes one line and reads one answer line (without its newline); nullopt when none came in time.
  std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void write(const std::string& text);
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void closeInput();
  // The exit status once the child has ended; nullopt when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written on standard error so far.
  std::string errorText() const;

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string errPath_;
  std::string buffer_;
  std::optional<int> status_;
};
