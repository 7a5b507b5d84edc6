// Runs vorn's main routine in this process against the simulated registry, as root would get
// past the root check, with standard output and standard error captured.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation.h"

// The usage text vorn writes, byte for byte.
inline const std::string kUsage =
    "Usage:\tvorn [options] <image>\n"
    "\tvorn -e <device>\n"
    "\tvorn -help\n"
    "\toptions:\n"
    "\t    -nomount\n"
    "\t    -drivekey <key>=<value>\n"
    "\t    -encryption <encryption-key+hmacsha1-key>\n";

// A valid "-encryption" argument: 16 key bytes 00..0f, then 20 HMAC bytes 10..23.
inline const std::string kKeys =
    "000102030405060708090a0b0c0d0e0f"
    "101112131415161718191a1b1c1d1e1f20212223";

struct InProcessResult {
  std::string out;
  std::string err;
  int status = 0;      // what the main routine answers
  int exitStatus = 0;  // its low eight bits
};

// args are copied into buffers the run may change (the "-encryption" step overwrites its
// argument); *arguments receives them as they were left, when asked.
InProcessResult RunVornInProcess(const std::vector<std::string>& args,
                                 std::vector<std::string>* arguments = nullptr);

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
