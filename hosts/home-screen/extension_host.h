// One extension host run as a child process: requests written to its standard input, one answer
// line read back from its standard output. Its standard error is the server's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ExtensionHostProcess {
 public:
  // Starts arguments[0] with the arguments, LANG=<language>.UTF-8 and without LC_ALL,
  // LC_MESSAGES and LC_CTYPE; null with a reason when it cannot be started.
  static std::unique_ptr<ExtensionHostProcess> start(const std::vector<std::string>& arguments,
                                                     const std::string& language,
                                                     std::string* error);
  // Closes the host's input and waits for it to end (it finishes its downloads first).
  ~ExtensionHostProcess();
  ExtensionHostProcess(const ExtensionHostProcess&) = delete;
  ExtensionHostProcess& operator=(const ExtensionHostProcess&) = delete;

  using Clock = std::chrono::steady_clock;
  enum class Outcome { kDone, kEnded, kTimedOut };

  // Writes one line by the deadline; kEnded when the host no longer reads.
  Outcome send(const std::string& line, Clock::time_point deadline);
  // Writes one short line whole or not at all, without waiting; false when it was not written.
  bool sendAtOnce(const std::string& line);
  // The next line without its newline, by the deadline; kEnded when the host ended or wrote a
  // line past the bound.
  Outcome receive(std::string* line, Clock::time_point deadline);
  // The same, with a time from now; nullopt or false for either failure.
  bool send(const std::string& line) {
    return send(line, Clock::now() + std::chrono::seconds(10)) == Outcome::kDone;
  }
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Readable once the host has ended (a process descriptor); -1 when there is none.
  int exitDescriptor() const { return exitFd_; }
  // True once the host has exited; it is then reaped.
  bool exited();
  // Ends the host's input, so that it finishes and exits.
  void closeInput();
  // Waits for the host to end, at most the time given; then it is killed.
  void finish(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // Whether the host's output has ended (it exited, or closed it).
  bool ended() const { return out_ < 0; }

 private:
  ExtensionHostProcess() = default;

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exitFd_ = -1;
  std::string buffer_;
};
