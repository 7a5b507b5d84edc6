/*
 * Starts a program with posix_spawn, waits for it and collects its output and exit status. Its
 * output goes to files in a temporary folder, not pipes, so a program that writes a lot cannot
 * block on a full pipe. The files are read after the wait, and the folder goes when the call
 * returns.
 */
#include "tests/diskimage/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char name[] = "/tmp/vorn-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all reports failure without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::string& contents) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

ProcessResult RunProgram(const std::string& path, const std::string& argv0, const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix) {
  TemporaryFolder outputs;
  std::string outPath = outputs.path() + "/stdout";
  std::string errPath = outputs.path() + "/stderr";

  std::vector<std::string> words = prefix;
  std::string program = path;
  if (!prefix.empty()) {
    // The prefix command runs the program by its path; argv[0] is then that path.
    words.push_back(path);
    program = prefix.front();
  } else {
    words.push_back(argv0);
  }
  words.insert(words.end(), args.begin(), args.end());
  // The pointers refer into words, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // Only a prefix command is looked up through PATH; the program itself is run by the path given.
  int spawned = prefix.empty() ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                               : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  if (spawned != 0) {
    result.err = "spawn failed";
    return result;
  }
  int status = 0;
  // Tries again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A program ended by a signal keeps the default of -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = ReadAll(outPath);
  result.err = ReadAll(errPath);
  return result;
}
