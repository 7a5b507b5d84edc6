// Runs a program as a child process, as a person or a script would, and collects what it
// wrote and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Variables set (a value) or removed (nullopt) on top of this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Each member has its own default, so that a test names only what it sets:
// RunProcess(arguments, {.workingFolder = folder}).
struct ProcessOptions {
  // Given on standard input, which then ends; empty input reads as /dev/null does.
  std::string input = {};
  EnvironmentChanges environment = {};
  // The child's working folder; empty keeps ours.
  std::string workingFolder = {};
  // The name the program is given as argv[0]; empty gives it its path.
  std::string argv0 = {};
  // A command run in front of the program, found through PATH (for example setpriv and its
  // options). It runs the program by its path, so argv0 is then that path.
  std::vector<std::string> prefix = {};
};

struct ProcessResult {
  int status = -1;  // the exit status, 128 + the signal that ended it, or -1 when it never started
  std::string out;
  std::string err;
};

// arguments[0] is the program's path; no shell is involved. Waits for the child to end.
ProcessResult RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});
