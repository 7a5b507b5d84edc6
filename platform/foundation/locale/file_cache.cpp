// Property-list files read afresh at every use, without reading them at every use.
//
// "Afresh" covers more than the file's bytes: the file may be replaced, removed or created, and
// any folder or link on its path may be renamed, replaced or swapped (cur -> v1 becoming
// cur -> v2); a relative path means another file once the working folder changes. So a path is
// resolved here the way the kernel resolves it, one name at a time, following links, and every
// folder a name is looked up in is watched with inotify before the name is looked up, as is the
// file itself. An event that names any of them (the name looked up in a watched folder, or the
// folder or the file itself) drops the entry: the kernel queues events as the change happens, so
// one non-blocking read of the queue at each call sees every change made before the call, at a
// fraction of the cost of looking at every folder. Relative paths are made absolute against the
// working folder at each call.
//
// Where a watch cannot be set (no inotify, no free watch), the entry is checked at each call
// instead: the walk is made again and the device, inode, size and modification time (to the
// nanosecond) of every folder, link and the file must be what they were, and the links must
// lead where they led.
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/foundation_locale.h"
#include "platform/property_list.h"

namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileIdentity Of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  }
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Files larger than this are no settings or string table of ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Added to a watch's events (IN_MASK_ADD), never put in their place: one folder may be looked
// in for one path and be the end of another.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What a walk over a path found: where it led and what it passed.
struct Walk {
  std::string file;                  // the path with every link followed
  std::vector<FileIdentity> passed;  // every folder, link and the file, in the order looked at
  std::vector<std::string> links;    // what each link passed held
  bool exists = false;               // a regular file of at most kMaxFileSize at the end
  bool sameAs(const Walk& other) const {
    return file == other.file && passed == other.passed && links == other.links &&
           exists == other.exists;
  }
};

struct CachedFile {
  id contents;  // null for a missing or malformed file
  Walk walk;
  bool watched = false;  // trusted until an event names what it depends on
};

std::string Parent(const std::string& folder) {
  std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

std::string Child(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

void PushComponents(const std::string& path, std::deque<std::string>& pending) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) components.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.begin(), components.begin(), components.end());
}

void AddOnce(std::vector<std::string>& keys, const std::string& key) {
  for (const std::string& known : keys) {
    if (known == key) return;
  }
  keys.push_back(key);
}

// The path made absolute against the working folder of this moment; "" when there is none.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr || folder[0] != '/') return {};
  return Child(folder, path);
}

// Reads at most kMaxFileSize bytes of a regular file, never blocking on a pipe or device.
id ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::string bytes;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (ok && filled < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ok = ok && filled <= static_cast<std::size_t>(kMaxFileSize);
    bytes.resize(filled);
  }
  close(fd);
  if (!ok) return nullptr;
  std::string error;
  return PropertyListReadXML(bytes.data(), bytes.size(), &error);
}

class FileCache {
 public:
  id read(const std::string& given) {
    // An absolute path is its own key: no copy of it at every call.
    const bool isAbsolute = !given.empty() && given[0] == '/';
    std::string madeAbsolute;
    if (!isAbsolute) madeAbsolute = Absolute(given);
    const std::string& path = isAbsolute ? given : madeAbsolute;
    if (path.empty()) return ReadFile(given);  // no working folder to key it by
    std::lock_guard<std::mutex> lock(mutex_);
    drainEvents();
    return readLocked(path, nullptr);
  }

  // While no entry has been dropped or replaced since the memo was filled, its contents are
  // still those of its watched entry. A relative path goes the long way: the working folder
  // may have changed without an event.
  id read(PropertyListFileMemo& memo) {
    if (memo.path.empty() || memo.path[0] != '/') return read(memo.path);
    std::lock_guard<std::mutex> lock(mutex_);
    drainEvents();
    if (memo.seen == changes_) return memo.contents;
    bool watched = false;
    memo.contents = readLocked(memo.path, &watched);
    memo.seen = watched ? changes_ : 0;
    return memo.contents;
  }

 private:
  id readLocked(const std::string& path, bool* watched) {
    auto found = files_.find(path);
    if (found != files_.end() && found->second.watched) {
      if (watched) *watched = true;
      return found->second.contents;
    }

    CachedFile entry;
    entry.watched = true;
    entry.walk = walk(path, entry.watched);
    if (watched) *watched = entry.watched;
    if (found != files_.end() && found->second.walk.sameAs(entry.walk)) {
      // Unwatched until now, and nothing on the path changed.
      found->second.watched = entry.watched;
      return found->second.contents;
    }
    if (entry.walk.exists) entry.contents = ReadFile(entry.walk.file);
    id contents = entry.contents;
    files_[path] = std::move(entry);
    ++changes_;
    return contents;
  }

  // Resolves the absolute path one name at a time, watching each folder before a name is
  // looked up in it and the file before it is read; watched stays true only when every watch
  // could be set.
  Walk walk(const std::string& path, bool& watched) {
    Walk result;
    std::deque<std::string> pending;
    PushComponents(path, pending);
    std::string folder = "/";
    int links = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") continue;
      watched = watchFolder(folder, name, path) && watched;
      if (name == "..") {
        folder = Parent(folder);
        continue;
      }
      std::string next = Child(folder, name);
      struct stat info {};
      if (lstat(next.c_str(), &info) != 0)
        return result;  // missing: its creation shows in the folder
      result.passed.push_back(FileIdentity::Of(info));
      if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(next.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || ++links > kMaxLinks)
          return result;
        result.links.emplace_back(target, static_cast<std::size_t>(n));
        PushComponents(result.links.back(), pending);
        if (target[0] == '/')
          folder.assign(1, '/');  // (assigning "/" trips a false g++ 12 warning)
        continue;
      }
      if (pending.empty()) {
        watched = watchFile(next, path) && watched;
        result.file = next;
        result.exists = S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
        return result;
      }
      if (!S_ISDIR(info.st_mode)) return result;
      folder = next;
    }
    return result;  // the path names a folder
  }

  bool ensureInotify() {
    if (inotify_ >= 0) return true;
    if (inotifyFailed_) return false;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotifyFailed_ = inotify_ < 0;
    return !inotifyFailed_;
  }

  bool watchFolder(const std::string& folder, const std::string& name, const std::string& key) {
    if (!ensureInotify()) return false;
    int wd = inotify_add_watch(inotify_, folder.c_str(), kFolderEvents | IN_MASK_ADD);
    if (wd < 0) return false;
    AddOnce(watches_[wd][name], key);
    return true;
  }

  bool watchFile(const std::string& file, const std::string& key) {
    if (!ensureInotify()) return false;
    int wd = inotify_add_watch(inotify_, file.c_str(), kFileEvents | IN_MASK_ADD);
    if (wd < 0) return false;
    AddOnce(watches_[wd][std::string()], key);
    return true;
  }

  void drainEvents() {
    if (inotify_ < 0) return;
    // Asking how many bytes are queued costs the kernel less than a read that finds none, and
    // counts every event queued before the call just as that read would.
    int queued = 0;
    if (ioctl(inotify_, FIONREAD, &queued) == 0 && queued == 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        apply(*event);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

  void drop(std::vector<std::string>& keys) {
    if (keys.empty()) return;
    for (const std::string& key : keys) files_.erase(key);
    keys.clear();
    ++changes_;
  }

  void apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      files_.clear();
      ++changes_;
      return;
    }
    auto watch = watches_.find(event.wd);
    if (watch == watches_.end()) return;
    auto& names = watch->second;
    if (event.len == 0 || (event.mask & IN_IGNORED)) {
      // The folder or file itself changed, moved or went: whatever depends on it is unknown.
      for (auto& [name, keys] : names) drop(keys);
    } else if (auto named = names.find(event.name); named != names.end()) {
      drop(named->second);
    }
    if (event.mask & IN_IGNORED) watches_.erase(watch);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, CachedFile> files_;
  int inotify_ = -1;
  bool inotifyFailed_ = false;
  // Counts every entry dropped or replaced; a memo filled at another count is read again.
  std::uint64_t changes_ = 1;
  // Watch → name looked up in it ("" for a file's own watch) → the entries that depend on it.
  std::unordered_map<int, std::unordered_map<std::string, std::vector<std::string>>> watches_;
};

FileCache& TheFileCache() {
  static FileCache* cache = new FileCache();  // lives as long as the process; never torn down
  return *cache;
}

}  // namespace

id ReadPropertyListFileCached(const std::string& path) {
  return TheFileCache().read(path);
}

id ReadPropertyListFileCached(PropertyListFileMemo& memo) {
  return TheFileCache().read(memo);
}
