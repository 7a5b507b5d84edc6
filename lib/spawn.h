// Starting a child program as a careful parent does: the program by its own path (no PATH, no
// shell), an environment the caller spells out, exactly the descriptors the caller names, and
// the signals a new program expects rather than the caller's blocked or ignored ones.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// What one of the child's descriptors 0, 1 and 2 becomes, besides a descriptor of the caller's.
inline constexpr int kSpawnNull = -1;     // the null device: read-only as 0, write-only as 1 and 2
inline constexpr int kSpawnInherit = -2;  // the caller's own descriptor of that number

// The numbers an extra descriptor may take in the child lie below this: each number up to the
// highest is closed on its own.
inline constexpr int kSpawnMaxChild = 1024;

// A descriptor of the caller's that the child gets as `child` (above 2, below kSpawnMaxChild).
struct SpawnDescriptor {
  int parent = -1;
  int child = -1;
};

struct SpawnRequest {
  std::string program;                   // run as named
  std::vector<std::string> arguments;    // the child's argv, its name first; never empty
  std::vector<std::string> environment;  // "NAME=value" each: all the child gets
  int standard[3] = {kSpawnNull, kSpawnNull, kSpawnNull};
  std::vector<SpawnDescriptor> extra;
  std::string nullDevice = "/dev/null";  // what kSpawnNull opens (a test's root may move it)
};

// Starts the child. It holds descriptors 0, 1, 2 and the extra ones and no other, has an empty
// signal mask and every signal at its default disposition. A descriptor may be given at any
// number, also one the child uses for another. 0 with *pid set, or -errno and nothing started
// (a program that cannot be run is an error here, not an exit status of the child's).
int spawn_child(const SpawnRequest& request, pid_t* pid);

// This process's own environment as entries, for a child that is to see what its caller saw.
std::vector<std::string> spawn_inherited_environment();

// Reaps the child, killing it (SIGKILL) and reaping it when it has not ended by the deadline.
// 0 with *status set, -ETIMEDOUT when it was killed (*status says so too), or -errno.
int spawn_wait(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status);
