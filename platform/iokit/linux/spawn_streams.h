// The standard streams of a program the backend starts (modprobe, the decryptor, the mount
// helper): /dev/null, never vorn's own, so that a caller reading vorn's output does not wait for
// the helper too. And its signals: none of vorn's blocked or ignored ones carry over.
#pragma once

#include <spawn.h>

// Adds to `actions` descriptor 0 read-only and 1 and 2 write-only on /dev/null. 0, or -errno
// when an action could not be added (the child must then not be started).
int spawn_null_standard_streams(posix_spawn_file_actions_t* actions);

// Initializes `attributes` with an empty signal mask and every signal's default disposition;
// the caller destroys them.
void spawn_default_signals(posix_spawnattr_t* attributes);
