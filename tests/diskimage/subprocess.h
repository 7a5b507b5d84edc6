// Runs a program with arguments and collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when it did not exit normally
};

// argv[0] is given separately, so that a test can name the program as it likes. prefix is run
// in front of the program (for example setpriv and its options), found through PATH.
ProcessResult RunProgram(const std::string& path, const std::string& argv0, const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix = {});

// A folder under /tmp removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the folder and answers its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};
