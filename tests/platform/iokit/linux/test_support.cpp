/*
 * Builds disk images by running the system's tools on a file: truncate gives it its size, then
 * sfdisk or mkfs.ext4 writes into it. Each step runs only if the one before succeeded, and the
 * file stays behind on failure. A separate check tells whether loop devices can be attached.
 */
#include "tests/platform/iokit/linux/test_support.h"

#include <unistd.h>

#include <cstdio>

#include "tests/support/process.h"

namespace {

const char* FindTool(const char* name) {
  static const char* const kFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
  // The pointer returned points into this string and holds until the thread's next call; RunTool
  // copies it into the arguments at once.
  static thread_local std::string found;
  for (const char* folder : kFolders) {
    found = std::string(folder) + name;
    if (access(found.c_str(), X_OK) == 0) return found.c_str();
  }
  return nullptr;
}

bool RunTool(const char* name, std::vector<std::string> args, const std::string& input = "") {
  const char* tool = FindTool(name);
  if (tool == nullptr) {
    std::fprintf(stderr, "%s is not installed\n", name);
    return false;
  }
  args.insert(args.begin(), tool);
  // sfdisk reads its script from standard input.
  ProcessResult result = RunProcess(args, {.input = input});
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", name, result.status, result.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool MakeBlankImage(const std::string& path, const std::string& size) {
  return RunTool("truncate", {"-s", size, path});
}

bool MakeGptImage(const std::string& path) {
  return MakeBlankImage(path, "40M") &&
         RunTool("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", path},
                 "label: gpt\n,16M,L\n,16M,L\n");
}

// The empty size gives the extended partition all the space left after the first 16M, and the 8M
// logical one then lies inside it.
bool MakeMbrImage(const std::string& path) {
  return MakeBlankImage(path, "48M") &&
         RunTool("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", path},
                 "label: dos\n,16M,83\n,,E\n,8M,83\n");
}

bool MakeExt4Image(const std::string& path) {
  return MakeBlankImage(path, "16M") && RunTool("mkfs.ext4", {"-q", "-F", path});
}

std::string LoopSkipReason() {
  if (geteuid() != 0) return "attaching loop devices needs root";
  if (access("/dev/loop-control", F_OK) != 0) return "this machine has no /dev/loop-control";
  return std::string();
}
