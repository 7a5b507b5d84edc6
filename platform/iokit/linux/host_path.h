// Every /dev, /sys, /run and /media path the Linux backend builds goes through here, so that a test
// binary can point the backend at a fake tree. vorn itself never sets the prefix, and paths
// that come from a user (the -e argument) are never passed through it.
#pragma once

#include <string>
#include <string_view>

// Only a test binary calls this; an empty prefix is the real system.
void hostpath_set_prefix(std::string prefix);

// The prefix followed by an absolute path such as "/sys/class/block".
std::string hostpath(std::string_view absolute);
