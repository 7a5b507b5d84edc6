// Runs vorn's main routine in this process against the simulated registry, as root would get
// past the root check, with standard output and standard error captured.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation.h"

struct InProcessResult {
  std::string out;
  std::string err;
  int status = 0;      // what the main routine answers
  int exitStatus = 0;  // its low eight bits
};

// args are copied into buffers the run may change (the "-encryption" step overwrites its
// argument); *arguments receives them as they were left, when asked.
InProcessResult RunVornInProcess(const std::vector<std::string>& args, std::vector<std::string>* arguments = nullptr);

// Captures standard output and standard error between start() and stop().
class OutputCapture {
 public:
  void start();
  void stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::string out_;
  std::string err_;
};
