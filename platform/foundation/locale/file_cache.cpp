// Property-list files read afresh at every use: a cached parse serves while the file's device,
// inode, size and modification time (to the nanosecond) are unchanged.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <unordered_map>

#include "platform/foundation.h"
#include "platform/property_list.h"

namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct CachedFile {
  FileIdentity identity;
  id contents;
};

// Files larger than this are no settings or string table of ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

id ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  return PropertyListReadXML(bytes.data(), bytes.size(), &error);
}

}  // namespace

id ReadPropertyListFileCached(const std::string& path) {
  static std::mutex mutex;
  static std::unordered_map<std::string, CachedFile> cache;

  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
    std::lock_guard<std::mutex> lock(mutex);
    cache.erase(path);
    return nullptr;
  }
  FileIdentity identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(path);
    if (found != cache.end() && found->second.identity == identity) return found->second.contents;
  }
  id contents = ReadFile(path);
  // A file changed while it was read may be half-written: keep it out of the cache.
  struct stat after {};
  if (stat(path.c_str(), &after) == 0 &&
      FileIdentity{after.st_dev, after.st_ino, after.st_size, after.st_mtim} == identity) {
    std::lock_guard<std::mutex> lock(mutex);
    cache[path] = CachedFile{identity, contents};
  }
  return contents;
}
