// Small readers of sysfs attribute files. Each takes a path already built with hostpath().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The file's text without its trailing newline. 0, or -errno.
int sysfs_read_string(const std::string& path, std::string* out);
// A decimal number. -EINVAL when the text is not one.
int sysfs_read_u64(const std::string& path, std::uint64_t* out);
// A "major:minor" device number.
int sysfs_read_devno(const std::string& path, dev_t* out);
bool sysfs_exists(const std::string& path);
