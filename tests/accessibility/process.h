// Runs a program as a child process and collects what it wrote and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// argv[0] is the program's path. environment holds variables to set (an empty value unsets
// one); the rest of the test's own environment is passed on.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {});

// The text split at newlines, without a last empty line.
std::vector<std::string> Lines(const std::string& text);

// A folder under the system's temporary folder, removed with everything in it at the end of
// the scope.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
