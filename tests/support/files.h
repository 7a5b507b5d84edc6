// Temporary folders and the small file chores of tests.
#pragma once

#include <set>
#include <string>
#include <vector>

// A fresh folder, removed with everything in it at the end of the scope.
class TemporaryFolder {
 public:
  // Under /tmp by default rather than TMPDIR: a test that hands the folder to another user
  // needs a parent every user can reach.
  explicit TemporaryFolder(const std::string& parent = "/tmp");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the folder and answers its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// Replaces the file's contents, making the folders above it; throws when it cannot.
void WriteFile(const std::string& path, const std::string& contents);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The text split at newlines, without a last empty line.
std::vector<std::string> Lines(const std::string& text);
void MakeDirs(const std::string& path);
// The names in a folder, hidden ones included; empty when it cannot be read.
std::set<std::string> FolderNames(const std::string& folder);
void MakeSymlink(const std::string& target, const std::string& link);
