// The standard streams of a program the backend starts (modprobe, the decryptor): /dev/null, never
// vorn's own, so that a caller reading vorn's output does not wait for the helper too.
#pragma once

#include <spawn.h>

// Adds to `actions` descriptor 0 read-only and 1 and 2 write-only on /dev/null. 0, or -errno
// when an action could not be added (the child must then not be started).
int spawn_null_standard_streams(posix_spawn_file_actions_t* actions);
