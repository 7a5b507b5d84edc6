/*
 * Points standard output and standard error at temporary files, takes vorn through parsing,
 * dispatch and its closing step, then puts the streams back and reads the files. stop() relies on
 * the descriptors and paths that start() saved, so the two must be called in pairs.
 */
#include "tests/diskimage/run_in_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "diskimage/vorn.h"

namespace {

std::string ReadAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  return text.str();
}

int Redirect(int fd, std::string& path) {
  char name[] = "/tmp/vorn-capture-XXXXXX";
  int file = mkstemp(name);
  path = name;
  int saved = dup(fd);
  dup2(file, fd);
  close(file);
  return saved;
}

}  // namespace

void OutputCapture::start() {
  // Text buffered earlier must go to the old streams, not into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = Redirect(STDOUT_FILENO, outPath_);
  savedErr_ = Redirect(STDERR_FILENO, errPath_);
}

void OutputCapture::stop() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  close(savedOut_);
  close(savedErr_);
  out_ = ReadAndRemove(outPath_);
  err_ = ReadAndRemove(errPath_);
}

InProcessResult RunVornInProcess(const std::vector<std::string>& args,
                                 std::vector<std::string>* arguments) {
  std::vector<std::string> words{"vorn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These point into words, which must not grow from here on.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  OutputCapture capture;
  capture.start();
  vorn::Run run;
  int status = vorn::parse_arguments(static_cast<int>(words.size()), argv.data(), run);
  if (run.help) {
    CFRelease(run.request);
  } else {
    // The root check is the executable's, tested there; here the run goes on as root's would.
    if (status == 0) status = vorn::dispatch(run);
    // A failed parse skips dispatch but still comes through here, and the answer replaces the
    // status.
    status = vorn::end_of_run(run, status);
  }
  capture.stop();

  if (arguments != nullptr) *arguments = std::vector<std::string>(words.begin() + 1, words.end());
  InProcessResult result;
  result.out = capture.out();
  result.err = capture.err();
  result.status = status;
  // For example, -1 becomes 255 and 256 becomes 0.
  result.exitStatus = status & 0xFF;
  return result;
}
