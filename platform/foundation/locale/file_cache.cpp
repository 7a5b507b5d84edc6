// Property-list files read afresh at every use, without reading them at every use.
//
// A parse is cached with the file's identity (device, inode, size, modification time to the
// nanosecond). Where the file and its folder can be watched with inotify, a cached parse serves
// until an event names the file: the kernel queues events as the change happens, so one
// non-blocking read of the queue at each call sees every change made before the call, at a
// fraction of a stat's cost. Where a watch cannot be set (no inotify, no free watch, a missing
// folder), each call compares the file's identity instead.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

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
  bool exists = false;
  FileIdentity identity;
  id contents;
  bool watched = false;  // trusted until an event names it
};

// Files larger than this are no settings or string table of ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF;

// What stands before the file's name in its path, the slash included; "" for a bare name.
std::string FolderPrefix(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FolderOf(const std::string& prefix) {
  if (prefix.empty()) return ".";
  return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

void AddOnce(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

class FileCache {
 public:
  id read(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    drainEvents();
    auto found = files_.find(path);
    if (found != files_.end() && found->second.watched) return found->second.contents;

    // Watch before looking, so that a change made after the look is queued for the next call.
    bool watched = watch(path);
    struct stat info {};
    bool exists = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
    FileIdentity identity;
    if (exists) identity = FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    if (found != files_.end() && found->second.exists == exists && (!exists || found->second.identity == identity)) {
      found->second.watched = watched;
      return found->second.contents;
    }

    CachedFile entry;
    entry.exists = exists;
    entry.identity = identity;
    entry.watched = watched;
    if (exists) {
      entry.contents = readFile(path);
      // A file changed while it was read may be half-written: keep it out of the cache.
      struct stat after {};
      if (stat(path.c_str(), &after) != 0 ||
          !(FileIdentity{after.st_dev, after.st_ino, after.st_size, after.st_mtim} == identity)) {
        files_.erase(path);
        return entry.contents;
      }
    }
    id contents = entry.contents;
    files_[path] = std::move(entry);
    return contents;
  }

 private:
  static id readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    return PropertyListReadXML(bytes.data(), bytes.size(), &error);
  }

  // Watches the file and its folder (the folder alone while the file is missing); false when
  // they cannot be watched.
  bool watch(const std::string& path) {
    if (inotify_ < 0) {
      if (inotifyFailed_) return false;
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ < 0) {
        inotifyFailed_ = true;
        return false;
      }
    }
    std::string prefix = FolderPrefix(path);
    int folderWatch = inotify_add_watch(inotify_, FolderOf(prefix).c_str(), kFolderEvents | IN_ONLYDIR);
    if (folderWatch < 0) return false;
    AddOnce(folders_[folderWatch], prefix);
    int fileWatch = inotify_add_watch(inotify_, path.c_str(), kFileEvents);
    if (fileWatch < 0) return errno == ENOENT;  // its creation shows in the folder
    AddOnce(fileWatches_[fileWatch], path);
    return true;
  }

  void forget(const std::string& path) {
    auto found = files_.find(path);
    if (found != files_.end()) found->second.watched = false;
  }

  void forgetAll() {
    for (auto& [path, entry] : files_) entry.watched = false;
  }

  // Applies the queued events; true when there were any.
  bool drainEvents() {
    if (inotify_ < 0) return false;
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return any;
      }
      any = true;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        apply(*event);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  void apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      forgetAll();
      return;
    }
    if (auto file = fileWatches_.find(event.wd); file != fileWatches_.end()) {
      for (const std::string& path : file->second) forget(path);
      if (event.mask & IN_IGNORED) fileWatches_.erase(file);
    }
    if (auto folder = folders_.find(event.wd); folder != folders_.end()) {
      for (const std::string& prefix : folder->second) {
        if (event.len > 0) {
          forget(prefix + event.name);
        } else {
          // The folder itself went or moved: everything in it is unknown.
          for (auto& [path, entry] : files_) {
            if (FolderPrefix(path) == prefix) entry.watched = false;
          }
        }
      }
      if (event.mask & IN_IGNORED) folders_.erase(folder);
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, CachedFile> files_;
  int inotify_ = -1;
  bool inotifyFailed_ = false;
  std::unordered_map<int, std::vector<std::string>> fileWatches_;
  std::unordered_map<int, std::vector<std::string>> folders_;
};

}  // namespace

id ReadPropertyListFileCached(const std::string& path) {
  static FileCache* cache = new FileCache();  // lives as long as the process; never torn down
  return cache->read(path);
}
