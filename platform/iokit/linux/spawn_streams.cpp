/*
 * Prepares the file actions and attributes that a later posix_spawn applies in the child; the
 * calling process keeps its own streams and signal settings.
 */
#include "platform/iokit/linux/spawn_streams.h"

#include <fcntl.h>
#include <signal.h>

#include <string>

#include "platform/iokit/linux/host_path.h"

int spawn_null_standard_streams(posix_spawn_file_actions_t* actions) {
  std::string devnull = hostpath("/dev/null");
  if (int rc = posix_spawn_file_actions_addopen(actions, 0, devnull.c_str(), O_RDONLY, 0); rc != 0) return -rc;
  if (int rc = posix_spawn_file_actions_addopen(actions, 1, devnull.c_str(), O_WRONLY, 0); rc != 0) return -rc;
  // Actions run in the order they were added, so 1 is already /dev/null when 2 becomes its copy.
  if (int rc = posix_spawn_file_actions_adddup2(actions, 1, 2); rc != 0) return -rc;
  return 0;
}

void spawn_default_signals(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &all);
  // Without these flags posix_spawn ignores the mask and the set stored above.
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}
