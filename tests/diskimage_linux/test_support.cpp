/*
 * Starts programs with posix_spawn, collects their output through two pipes, and makes disk images
 * with the system's tools on top of that. The image makers go through RunTool, which looks the
 * tool up in fixed folders, calls RunProcess and turns a nonzero status into a message and false.
 * Their steps are joined with &&, so a tool works only on an image the step before managed to
 * make.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// The pointers lead into the strings' own buffers, so strings must outlive the result and stay
// unchanged. The closing null is what exec expects.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

const char* FindTool(const char* name) {
  static const char* const kFolders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
  // Holds the text behind the returned pointer, which the next call on the same thread overwrites;
  // RunTool copies it into args at once.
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
  ProcessResult result;
  if (input.empty()) {
    result = RunProcess(args);
  } else {
    // sfdisk reads its script from standard input.
    TempDir dir;
    WriteFile(dir / "script", input);
    // RunProcess returns only after the child has ended, so the folder with the script lasts long
    // enough.
    result = RunProcess(args, "", nullptr, dir / "script");
  }
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", name, result.status, result.err.c_str());
    return false;
  }
  return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>* env, const std::string& input) {
  ProcessResult result;
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies made as 1 and 2 below do not
  // carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The actions run in the order they were added, so a relative input path is opened from our
  // folder, before the change to cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (env != nullptr) {
    envCopy = *env;
    envp = Pointers(envCopy);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(),
                       env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // While we held a write end open, the reads below would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // status keeps its -1, which tells a program that never started from one that failed.
    result.err = std::string("cannot run ") + args[0] + ": " + std::strerror(rc);
    return result;
  }
  // Both pipes are watched at once, since a child blocked on one full pipe would never finish the
  // other.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array without being
        // reported again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/vorn-linux-test.XXXXXX";
  // mkdtemp replaces the X's in pattern itself, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The form with an error code does not throw on a failed removal, which matters in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void MakeSymlink(const std::string& target, const std::string& link) {
  std::filesystem::create_symlink(target, link);
}

bool MakeBlankImage(const std::string& path, const std::string& size) {
  return RunTool("truncate", {"-s", size, path});
}

bool MakeGptImage(const std::string& path) {
  return MakeBlankImage(path, "40M") &&
         RunTool("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", path},
                 "label: gpt\n,16M,L\n,16M,L\n");
}

bool MakeMbrImage(const std::string& path) {
  // The extended partition has no size given and takes what the first one leaves, so the 8 MiB one
  // fits inside it.
  return MakeBlankImage(path, "48M") &&
         RunTool("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", path},
                 "label: dos\n,16M,83\n,,E\n,8M,83\n");
}

bool MakeExt4Image(const std::string& path) {
  // -F lets mkfs.ext4 work on a regular file instead of a block device.
  return MakeBlankImage(path, "16M") && RunTool("mkfs.ext4", {"-q", "-F", path});
}

std::string LoopSkipReason() {
  if (geteuid() != 0) return "attaching loop devices needs root";
  if (access("/dev/loop-control", F_OK) != 0) return "this machine has no /dev/loop-control";
  return std::string();
}
