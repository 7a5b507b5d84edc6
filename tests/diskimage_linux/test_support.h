// Helpers shared by the Linux backend's tests: a temporary folder per test, running a program
// and keeping what it wrote, and disk images made with the system's own tools.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // the exit status; 128 + the signal for a killed process
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with argv, no shell, in the given folder ("" = ours), with
// the given environment (null = ours) and standard input read from a file ("" = /dev/null).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                         const std::vector<std::string>* env = nullptr,
                         const std::string& input = "");

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
void MakeSymlink(const std::string& target, const std::string& link);

// Images, made with truncate, sfdisk and mkfs.ext4. Each answers false (and says why on
// stderr) when the tool is missing or fails.
bool MakeBlankImage(const std::string& path, const std::string& size);
// Two partitions of 16 MiB, both of the Linux file system type.
bool MakeGptImage(const std::string& path);
// A primary partition of type 0x83, an extended one, and a logical one inside it.
bool MakeMbrImage(const std::string& path);
bool MakeExt4Image(const std::string& path);

// A reason to skip when the machine cannot attach images, or empty.
std::string LoopSkipReason();

// The types the images above carry, as their content hints spell them.
constexpr const char* kLinuxFileSystemGuid = "0fc63daf-8483-4772-8e79-3d69d8477de4";
