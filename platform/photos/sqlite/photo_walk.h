// The walk of an import's folder: every regular file under it at any depth, names starting with
// "." left out (files and folders), symbolic links never followed, also not by a folder swapped
// for a link during the walk or after it.
#pragma once

#include <string>
#include <vector>

namespace photos_sqlite {

struct FoundFile {
  std::string path;  // relative to the folder, "/" between names
  long long size = 0;
  long long modifiedNs = 0;  // nanoseconds since the epoch
};

struct UnreadFolder {
  std::string path;
  std::string reason;
};

// Opens path (relative to rootFd) without following any symbolic link on the way and without
// leaving the folder; -1 and errno on failure.
int OpenBeneath(int rootFd, const std::string& path, int flags);

// The files found under rootFd, in no particular order. A folder below the root that cannot be
// read is passed over and named in unread. False with a reason when more than maxFiles files
// are found.
bool WalkFolder(int rootFd, std::size_t maxFiles, std::vector<FoundFile>* files,
                std::vector<UnreadFolder>* unread, std::string* error);

}  // namespace photos_sqlite
