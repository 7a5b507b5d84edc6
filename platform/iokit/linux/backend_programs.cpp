/*
 * Finds a helper program by building candidate paths and taking the first that passes the
 * ownership and mode check. A folder set for tests replaces the search around the running program,
 * with no fallback to it.
 */
#include "platform/iokit/linux/backend_programs.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

std::string& TestFolder() {
  static std::string folder;
  return folder;
}

bool Trusted(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

std::string backend_program_path(const std::string& name) {
  if (!TestFolder().empty()) {
    std::string candidate = TestFolder() + "/" + name;
    return Trusted(candidate) ? candidate : std::string();
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink cuts a long path without an error, so a result that fills the buffer is taken as cut.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof self) - 1) return std::string();
  std::string folder(self, static_cast<std::size_t>(n));
  // Keeps the slash: "/usr/bin/vorn" leaves "/usr/bin/".
  folder.erase(folder.rfind('/') + 1);
  for (const std::string& candidate : {folder + name, folder + "../libexec/vorn/" + name}) {
    if (Trusted(candidate)) return candidate;
  }
  return std::string();
}

void backend_programs_set_folder(std::string folder) {
  TestFolder() = std::move(folder);
}
