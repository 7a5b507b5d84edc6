/*
 * Lists the regular files under an open folder, using a stack of relative paths instead of
 * recursion and opening each subfolder from the root's descriptor through OpenBeneath. A subfolder
 * that cannot be opened is noted and the walk goes on, whereas a failure to open the root or one
 * file too many ends it with false.
 */
#include "platform/photos/sqlite/photo_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace photos_sqlite {

namespace {

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};

}  // namespace

int OpenBeneath(int rootFd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel without openat2 (before 5.6): the last name is still never followed.
  return openat(rootFd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

bool WalkFolder(int rootFd, std::size_t maxFiles, std::vector<FoundFile>* files,
                std::vector<UnreadFolder>* unread, std::string* error) {
  // Folders still to read, by their path relative to the root; "" is the root itself.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    // The root is read through a duplicate, because closedir closes the descriptor it was given
    // and rootFd stays the caller's.
    int fd = folder.empty() ? fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                            : OpenBeneath(rootFd, folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    std::unique_ptr<DIR, CloseFolder> entries(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!entries) {
      // Saved before close, which may change errno.
      int reason = errno;
      if (fd >= 0) close(fd);
      if (folder.empty()) {
        *error = std::string("cannot read the folder: ") + std::strerror(reason);
        return false;
      }
      unread->push_back({folder, std::strerror(reason)});
      continue;
    }
    // The duplicate shares its read position with rootFd, so an earlier walk would otherwise leave
    // this one at the end.
    if (folder.empty()) rewinddir(entries.get());
    std::string prefix = folder.empty() ? std::string() : folder + "/";
    while (dirent* entry = readdir(entries.get())) {
      if (entry->d_name[0] == '.') continue;  // also "." and ".."
      struct stat status {};
      // An entry that is gone by now is passed over and not named in unread.
      if (fstatat(dirfd(entries.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        pending.push_back(prefix + entry->d_name);
      } else if (S_ISREG(status.st_mode)) {
        // Checked before adding, so exactly maxFiles files still succeed; on failure those already
        // found stay in the list.
        if (files->size() >= maxFiles) {
          *error = "more than " + std::to_string(maxFiles) + " files";
          return false;
        }
        files->push_back({prefix + entry->d_name, static_cast<long long>(status.st_size),
                          static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
                              status.st_mtim.tv_nsec});
      }
    }
  }
  return true;
}

}  // namespace photos_sqlite
