/*
 * Imports a folder of photos in one pass: prepare opens the library, the cache folder and the
 * photo folder, readChanged reads new or changed files on several threads, arrange builds the
 * whole library in memory, and WriteImport stores it. The photos found, files_, carry the result
 * from reading to arranging. Names derive from checksums: an asset's from the photo's bytes, so
 * copies share one asset, and a memory's from its folder's path. Until done_ is set, the
 * destructor takes back the thumbnails, library file and cache folder this import made.
 */
#include "platform/photos/sqlite/photo_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/atomic_file.h"
#include "platform/photos/sqlite/checksum.h"
#include "platform/photos/sqlite/import_store.h"
#include "platform/photos/sqlite/library_file.h"
#include "platform/photos/sqlite/photo_metadata.h"
#include "platform/photos/sqlite/photo_walk.h"
#include "platform/photos/sqlite/thumbnail.h"

namespace photos_sqlite {

namespace {

// Owns one file descriptor, with -1 for none. It cannot be copied, because two owners would close
// the same number twice, and the second close could hit a file another thread had just opened.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The first 32 hex digits, 128 bits, of the checksum. The same bytes give the same identifier
// wherever the file lies, so a moved photo keeps its asset and thumbnail.
std::string AssetOf(const std::string& sha256) {
  return "photo-" + sha256.substr(0, 32);
}

// "2019/Rome/a.jpg" gives "2019/Rome"; "a.jpg" gives ".", which stands for the imported folder
// itself.
std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whole seconds in the local time zone; the fraction is dropped. The fields run from year to
// second at fixed width, so comparing two such texts as strings compares the times, which
// arrangeMemory and FeedOf rely on.
std::string LocalTime(long long nanoseconds) {
  std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000LL);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "1970-01-01T00:00:00";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each name of the path percent-encoded, "/" between them.
std::string EncodedPath(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : path) {
    // A plain char may be negative, and shifting it would then index before the start of digits.
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || IsUnreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      // The high four bits, then the low four: byte 0xC3 becomes "%C3".
      encoded += digits[byte >> 4];
      encoded += digits[byte & 15];
    }
  }
  return encoded;
}

// A leading YYYY, YYYY-MM or YYYY-MM-DD followed by " ", "_" or "-" is taken off; "_" reads as " ".
std::string TitleOf(const std::string& folderName) {
  // True when count digits start at the given place. The length is tested first, so a short name
  // is not read past its end.
  auto digits = [&](std::size_t at, std::size_t count) {
    if (folderName.size() < at + count) return false;
    for (std::size_t i = at; i < at + count; ++i) {
      if (folderName[i] < '0' || folderName[i] > '9') return false;
    }
    return true;
  };
  // The length of the leading date: 0, 4, 7 or 10. "2019-07-14 Rome" gives 10 and "2019-07_Rome"
  // gives 7; both end up titled "Rome".
  std::size_t date = 0;
  if (digits(0, 4)) {
    date = 4;
    if (folderName.size() > 4 && folderName[4] == '-' && digits(5, 2)) {
      date = 7;
      if (folderName.size() > 7 && folderName[7] == '-' && digits(8, 2)) date = 10;
    }
  }
  std::string title = folderName;
  // Something must follow the separator, so "2019-" stays whole instead of becoming an empty
  // title. "20190714 Trip" stays whole too, since a digit follows its first four.
  if (date > 0 && folderName.size() > date + 1 &&
      (folderName[date] == ' ' || folderName[date] == '_' || folderName[date] == '-')) {
    title = folderName.substr(date + 1);
  }
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

// Puts the working directory in front without resolving links or "..". The result goes into asset
// paths, which must hold whatever directory a later reader starts in. When the working directory
// cannot be told, the path stays as given.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  if (!getcwd(here, sizeof here)) return path;
  return std::string(here) + "/" + path;
}

// One photo file read by this import.
struct ReadResult {
  // NotPhoto is passed over in silence, Photo enters files_, Skipped is reported and the import
  // goes on, Failed ends the whole import.
  enum Kind { NotPhoto, Photo, Skipped, Failed } kind = NotPhoto;
  ImportedFile file;
  std::string reason;         // Skipped: why; Failed: why the import stops
  std::string thumbnailMade;  // a thumbnail file this import wrote
};

// Made for a single run. It keeps a reference to the settings and a pointer to the report, so both
// must outlive it.
class Importer {
 public:
  Importer(const ImportSettings& settings, ImportReport* report)
      : settings_(settings), report_(report) {
    // The folder as given, less trailing slashes, leads the paths of the photos it skips.
    shownFolder_ = settings.folder;
    while (shownFolder_.size() > 1 && shownFolder_.back() == '/') shownFolder_.pop_back();
  }
  ~Importer() { cleanUp(); }
  bool run(std::string* error);

 private:
  bool prepare(std::string* error);
  bool prepareCache(std::string* error);
  ReadResult readPhoto(const std::string& path);
  bool writeThumbnail(const std::string& asset, std::string_view photo, int orientation,
                      ReadResult* result);
  bool readChanged(const std::vector<FoundFile>& found, std::string* error);
  ImportedLibrary arrange();
  ImportedAsset arrangeAsset(const std::string& path, const ImportedFile& file, bool cloud);
  ImportedMemory arrangeMemory(const std::string& folder, const std::vector<std::string>& paths);
  void removeAssetFiles(const std::vector<std::string>& assets);
  void cleanUp();
  // readChanged rebuilds this name to look for a thumbnail, so after a change to its form no old
  // thumbnail would be found and every photo would be read again.
  std::string thumbnailName(const std::string& asset) const { return asset + ".thumb.jpg"; }
  // The root folder is a case of its own, to give "/a.jpg" and not "//a.jpg".
  std::string Shown(const std::string& path) const {
    return shownFolder_ == "/" ? "/" + path : shownFolder_ + "/" + path;
  }
  // readPhoto lets only JPEG and PNG through, so whatever is not PNG is JPEG. removeAssetFiles
  // spells out the same two endings and must follow any change here.
  std::string resourceName(const std::string& asset, const std::string& mediaType) const {
    return asset + (mediaType == "image/png" ? ".png" : ".jpg");
  }

  const ImportSettings& settings_;
  ImportReport* report_;
  std::string shownFolder_;
  std::string cachePath_;
  std::string absoluteCache_;
  std::string absoluteFolder_;
  Descriptor root_;
  Descriptor cache_;
  Database db_;
  // Starts as true, so that a run that ends before prepare has looked does not delete a library in
  // cleanUp.
  bool libraryExisted_ = true;
  bool cacheMade_ = false;
  // Set once the library is written; from then on cleanUp leaves everything in place.
  bool done_ = false;
  PreviousImport previous_;
  std::map<std::string, ImportedFile> files_;  // the photos found now
  // Guards thumbnailsMade_, the one member the workers change. They otherwise only read members
  // and write to their own result slots.
  std::mutex madeMutex_;
  std::vector<std::string> thumbnailsMade_;
};

bool Importer::prepare(std::string* error) {
  const std::string& library = settings_.library;
  struct stat status {};
  // Looked up before the database is opened, since afterwards a file made by this import could not
  // be told from an older one. lstat sees a link as a link, so a library that is one is refused.
  libraryExisted_ = lstat(library.c_str(), &status) == 0;
  if (libraryExisted_ && !S_ISREG(status.st_mode)) {
    *error = library + ": not a regular file";
    return false;
  }
  // The cache folder first: a library that exists is not touched when it cannot be made.
  if (!prepareCache(error)) return false;
  std::string reason;
  db_ = OpenLibraryDatabase(library, true, &reason, true);
  if (!db_ || !CanWrite(db_.get(), &reason)) {
    *error = library + ": " + reason;
    return false;
  }
  if (!ReadPreviousImport(db_.get(), &previous_, &reason)) {
    *error = library + ": " + reason;
    return false;
  }
  // Photos are later opened beneath this descriptor, so they come from the folder opened here even
  // if its name is given to another one meanwhile.
  int root = open(settings_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    *error = settings_.folder + ": " + std::strerror(errno);
    return false;
  }
  root_.reset(root);
  char real[PATH_MAX];
  // The full path, with links resolved, leads the resource paths of photos on the device.
  if (!realpath(settings_.folder.c_str(), real)) {
    *error = settings_.folder + ": " + std::strerror(errno);
    return false;
  }
  absoluteFolder_ = real;
  return true;
}

// The cache folder is made private; one that is a link or no folder is refused, and a file made
// and removed in it shows that thumbnails can be written before any photo is read.
bool Importer::prepareCache(std::string* error) {
  cachePath_ = CacheFolderOf(settings_.library);
  absoluteCache_ = AbsolutePath(cachePath_);
  // Making the folder outright, instead of looking first, tells in one step whether this import
  // made it. Only then may cleanUp remove it.
  if (mkdir(cachePath_.c_str(), 0700) == 0) {
    cacheMade_ = true;
  } else if (errno != EEXIST) {
    *error = cachePath_ + ": " + std::strerror(errno);
    return false;
  }
  // EEXIST only says that the name is taken; this open finds out whether a real folder has it.
  int fd = open(cachePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = cachePath_ + ": " +
             (errno == ENOTDIR || errno == ELOOP ? "not a folder" : std::strerror(errno));
    return false;
  }
  cache_.reset(fd);
  const char* probe = ".write-check";
  // Without O_EXCL, a probe file left by an import that was cut off does not stand in the way.
  int file = openat(fd, probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    *error = cachePath_ + ": " + std::strerror(errno);
    return false;
  }
  close(file);
  unlinkat(fd, probe, 0);
  return true;
}

// True when the thumbnail is in place, whether made now or earlier. On false, result says how far
// the trouble reaches: a photo that gives no thumbnail is skipped alone, while a thumbnail that
// cannot be written stops the import.
bool Importer::writeThumbnail(const std::string& asset, std::string_view photo, int orientation,
                              ReadResult* result) {
  std::string name = thumbnailName(asset);
  struct stat status {};
  // The name comes from the photo's checksum, so a thumbnail already there belongs to the same
  // bytes. thumbnailMade stays empty for it, which keeps cleanUp from deleting a file this import
  // did not make.
  if (fstatat(cache_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode))
    return true;
  Thumbnail thumbnail;
  std::string reason;
  if (!MakeThumbnail(photo, orientation, &thumbnail, &reason)) {
    result->kind = ReadResult::Skipped;
    result->reason = reason;
    return false;
  }
  // Whole or not at all. The folder is named through the descriptor the import opened, so that
  // a folder swapped for a link since is not followed.
  std::string folder = "/proc/self/fd/" + std::to_string(cache_.get());
  int rc = atomic_write_file(folder + "/" + name, thumbnail.jpeg, 0600);
  // The error comes back as a negative errno, hence the sign change for strerror.
  if (rc != 0) {
    result->kind = ReadResult::Failed;
    result->reason = cachePath_ + "/" + name + ": " + std::strerror(-rc);
    return false;
  }
  result->thumbnailMade = name;
  return true;
}

// Runs on several threads at once. The kind moves from NotPhoto to Skipped when the first bytes
// show a photo, and to Photo only after the last step, so each early return already carries the
// right kind.
ReadResult Importer::readPhoto(const std::string& path) {
  ReadResult result;
  // O_NONBLOCK keeps a named pipe in the folder from holding up the worker until someone writes to
  // it.
  Descriptor file(OpenBeneath(root_.get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    // A file that is gone or a link now is no photo of this folder; any other failure is told.
    if (errno == ENOENT || errno == ELOOP || errno == EXDEV) return result;
    result.kind = ReadResult::Skipped;
    result.reason = std::strerror(errno);
    return result;
  }
  struct stat status {};
  // Asked of the open file and not of its name, so the size and time belong to the file whose
  // bytes are read below.
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return result;
  char head[8];
  // pread leaves the file position at the start, so the full read below still gets these bytes.
  ssize_t got = pread(file.get(), head, sizeof head, 0);
  if (got < 0) {
    result.kind = ReadResult::Skipped;
    result.reason = std::strerror(errno);
    return result;
  }
  std::string type = ImageMediaType(std::string(head, static_cast<std::size_t>(got)));
  if (type != "image/jpeg" && type != "image/png") return result;
  result.kind = ReadResult::Skipped;
  // Checked before the buffer is allocated, since the size decides how much memory is taken.
  if (static_cast<unsigned long long>(status.st_size) > kMaxImportPhotoBytes) {
    result.reason = "larger than 64 MiB";
    return result;
  }
  // One byte past the size, so that a file that grew meanwhile is seen to.
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t part = read(file.get(), bytes.data() + have, bytes.size() - have);
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) {
      result.reason = std::strerror(errno);
      return result;
    }
    if (part == 0) break;
    have += static_cast<std::size_t>(part);
  }
  // For a size of 1000 the buffer holds 1001: 1001 bytes read means the file grew, 900 that it was
  // cut short, and exactly 1000 that the end came where expected.
  if (have != static_cast<std::size_t>(status.st_size)) {
    result.reason = "changed while it was read";
    return result;
  }
  bytes.resize(have);
  result.file.size = static_cast<long long>(have);
  // Nanoseconds since 1970 in one number; the next import compares it, with the size, to decide
  // whether the file changed.
  result.file.modifiedNs =
      static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
  result.file.mediaType = type;
  result.file.sha256 = Sha256Hex(bytes);
  if (result.file.sha256.empty()) {
    result.reason = "cannot compute its checksum";
    return result;
  }
  PhotoMetadata metadata = ReadPhotoMetadata(bytes);
  // The time in the photo's own metadata comes first; the file's modification time stands in when
  // there is none.
  result.file.captureTime =
      metadata.captureTime.empty() ? LocalTime(result.file.modifiedNs) : metadata.captureTime;
  if (!writeThumbnail(AssetOf(result.file.sha256), bytes, metadata.orientation, &result))
    return result;
  result.kind = ReadResult::Photo;
  return result;
}

// New and changed files are read on every processor; the others are taken as the last import
// found them, as long as their thumbnail is still there.
bool Importer::readChanged(const std::vector<FoundFile>& found, std::string* error) {
  // These point into found, which must stay unchanged until the workers have finished.
  std::vector<const FoundFile*> toRead;
  for (const FoundFile& file : found) {
    auto known = previous_.files.find(file.path);
    struct stat status {};
    if (known != previous_.files.end() && known->second.size == file.size &&
        known->second.modifiedNs == file.modifiedNs &&
        fstatat(cache_.get(), thumbnailName(AssetOf(known->second.sha256)).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0) {
      // The old checksum, type and capture time are reused without opening the file. files_ starts
      // empty in each import, so a photo no longer in the folder drops out by not being added.
      files_[file.path] = known->second;
    } else {
      toRead.push_back(&file);
    }
  }
  // Sized before the threads start: each worker writes only the slots it drew, and no growth moves
  // them, so results need no lock.
  std::vector<ReadResult> results(toRead.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // next++ gives each index to one worker. failed is tested first, so after a failure no further
    // photo is begun, while those under way are finished.
    for (std::size_t i; !failed && (i = next++) < toRead.size();) {
      results[i] = readPhoto(toRead[i]->path);
      if (!results[i].thumbnailMade.empty()) {
        std::lock_guard<std::mutex> lock(madeMutex_);
        thumbnailsMade_.push_back(results[i].thumbnailMade);
      }
      if (results[i].kind == ReadResult::Failed) failed = true;
    }
  };
  // hardware_concurrency may return 0 when the number is unknown; one thread is used then.
  unsigned threads =
      settings_.threads ? settings_.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than photos: 3 photos on 8 processors take 3 threads. With nothing to read it
  // is 1, and its loop ends at once.
  threads = static_cast<unsigned>(
      std::min<std::size_t>(threads, std::max<std::size_t>(toRead.size(), 1)));
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread works too.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  // Read only after every worker has been joined. Going by index keeps the outcome in the walk's
  // order, whichever thread finished first.
  for (std::size_t i = 0; i < toRead.size(); ++i) {
    const ReadResult& result = results[i];
    if (result.kind == ReadResult::Failed) {
      *error = result.reason;
      return false;
    }
    if (result.kind == ReadResult::Skipped) {
      report_->skipped.push_back({Shown(toRead[i]->path), result.reason});
    } else if (result.kind == ReadResult::Photo) {
      files_[toRead[i]->path] = result.file;
      ++report_->read;
    }
  }
  // Counts the photos taken over from the last import together with those read now.
  if (files_.size() > kMaxImportPhotos) {
    *error = "more than " + std::to_string(kMaxImportPhotos) + " photos";
    return false;
  }
  // Also puts the unread folders, which run added earlier, in their place among the photos.
  std::sort(report_->skipped.begin(), report_->skipped.end(),
            [](const SkippedPhoto& a, const SkippedPhoto& b) { return a.path < b.path; });
  return true;
}

// One entry per year of the memories' last dates, newest first.
std::vector<std::vector<std::string>> FeedOf(const std::vector<ImportedMemory>& memories) {
  std::vector<const ImportedMemory*> ordered;
  for (const ImportedMemory& memory : memories) ordered.push_back(&memory);
  std::sort(ordered.begin(), ordered.end(), [](const ImportedMemory* a, const ImportedMemory* b) {
    // Memories that end at the same moment go by identifier, so the same library gives the same
    // feed each time.
    if (a->endDate != b->endDate) return a->endDate > b->endDate;
    return a->identifier < b->identifier;
  });
  std::vector<std::vector<std::string>> feed;
  std::string year;
  for (const ImportedMemory* memory : ordered) {
    std::string memoryYear = memory->endDate.substr(0, 4);
    // End dates in 2021, 2021 and 2019 make two entries, the first with two memories. The test for
    // an empty feed ensures there is an entry to add to even when the first year is an empty text.
    if (feed.empty() || memoryYear != year) feed.emplace_back();
    year = memoryYear;
    feed.back().push_back(memory->identifier);
  }
  return feed;
}

ImportedAsset Importer::arrangeAsset(const std::string& path, const ImportedFile& file,
                                     bool cloud) {
  ImportedAsset asset;
  asset.identifier = AssetOf(file.sha256);
  asset.thumbnailPath = absoluteCache_ + "/" + thumbnailName(asset.identifier);
  asset.sha256 = file.sha256;
  asset.resourceSize = file.size;
  // On the device the resource is the photo in its own folder, not a copy; only the thumbnail lies
  // in the cache.
  if (!cloud) {
    asset.resourcePath = absoluteFolder_ + "/" + path;
    asset.onDevice = true;
    return asset;
  }
  std::string resource = resourceName(asset.identifier, file.mediaType);
  // run has checked that the URL ends in "/", so the path can simply follow: "Rome/a b.jpg" is
  // added as "Rome/a%20b.jpg".
  asset.resourceUrl = settings_.cloudUrl + EncodedPath(path);
  asset.resourcePath = absoluteCache_ + "/" + resource;
  // A photo downloaded before stays on the device while its file is there.
  struct stat status {};
  // The size must match as well, so a file of another length, such as an incomplete one, does not
  // count as the photo.
  asset.onDevice = fstatat(cache_.get(), resource.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(status.st_mode) && status.st_size == file.size;
  return asset;
}

// The memory of a folder that directly holds the photos of these paths: its dates span theirs,
// its key photo is the earliest (by name when two were taken at once).
ImportedMemory Importer::arrangeMemory(const std::string& folder,
                                       const std::vector<std::string>& paths) {
  ImportedMemory memory;
  memory.folder = folder;
  // Made from the folder's path and not its photos: adding photos keeps the memory's identity,
  // renaming the folder gives a new one.
  memory.identifier = "memory-" + Sha256Hex(folder).substr(0, 32);
  if (folder != ".") memory.title = TitleOf(Name(folder));
  // Points into paths, which must not be empty, as key is followed after the loop. arrange keeps
  // to this by creating a folder's list only when it adds a path.
  const std::string* key = nullptr;
  for (const std::string& path : paths) {
    const ImportedFile& file = files_.at(path);
    if (memory.startDate.empty() || file.captureTime < memory.startDate)
      memory.startDate = file.captureTime;
    // endDate needs no test for empty, since an empty text sorts before any date.
    if (file.captureTime > memory.endDate) memory.endDate = file.captureTime;
    if (!key || file.captureTime < files_.at(*key).captureTime ||
        (file.captureTime == files_.at(*key).captureTime && Name(path) < Name(*key))) {
      key = &path;
    }
  }
  memory.keyAsset = AssetOf(files_.at(*key).sha256);
  return memory;
}

ImportedLibrary Importer::arrange() {
  ImportedLibrary library;
  library.cloud = !settings_.cloudUrl.empty();
  library.files = files_;
  // An asset's file is the first of its paths; files_ is ordered by path.
  std::map<std::string, ImportedAsset> assets;
  for (const auto& [path, file] : files_) {
    std::string identifier = AssetOf(file.sha256);
    // When "a/x.jpg" and "b/x.jpg" hold the same bytes, the asset takes "a/x.jpg", yet both
    // folders still get a memory with it as a candidate for key photo.
    if (!assets.count(identifier)) assets[identifier] = arrangeAsset(path, file, library.cloud);
  }
  for (auto& [identifier, asset] : assets) library.assets.push_back(std::move(asset));
  // One memory per folder that directly holds photos.
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& [path, file] : files_) folders[Folder(path)].push_back(path);
  for (const auto& [folder, paths] : folders) {
    library.memories.push_back(arrangeMemory(folder, paths));
  }
  library.feed = FeedOf(library.memories);
  return library;
}

// Tries each name without asking which exist; a missing one just fails to unlink. Only names in
// the cache folder are touched, not the photos themselves.
void Importer::removeAssetFiles(const std::vector<std::string>& assets) {
  for (const std::string& asset : assets) {
    for (const std::string& name : {thumbnailName(asset), asset + ".jpg", asset + ".png",
                                    asset + ".jpg.part", asset + ".png.part"}) {
      unlinkat(cache_.get(), name.c_str(), 0);
    }
  }
}

bool Importer::run(std::string* error) {
  // Checked before prepare, so a bad URL leaves no new folder or library behind.
  if (!settings_.cloudUrl.empty() && !IsCloudUrl(settings_.cloudUrl)) {
    *error = "the cloud URL must be an http or https URL ending in /: " + settings_.cloudUrl;
    return false;
  }
  if (!prepare(error)) return false;
  std::vector<FoundFile> found;
  std::vector<UnreadFolder> unread;
  if (!WalkFolder(root_.get(), kMaxImportFiles, &found, &unread, error)) {
    *error = settings_.folder + ": " + *error;
    return false;
  }
  // A folder that cannot be read is reported like a skipped photo and does not stop the import.
  for (const UnreadFolder& folder : unread)
    report_->skipped.push_back({Shown(folder.path), folder.reason});
  if (!readChanged(found, error)) return false;
  ImportedLibrary library = arrange();
  // The thumbnails are on the disk before the library names them.
  if (syncfs(cache_.get()) != 0) {
    *error = cachePath_ + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> removed;
  std::string reason;
  if (!WriteImport(db_.get(), library, &removed, &report_->cloudEnabled, &reason)) {
    *error = settings_.library + ": " + reason;
    return false;
  }
  // Set right after the write and before anything else, since the library now names the new
  // thumbnails and cleanUp must not delete them.
  done_ = true;
  // Comes after the write: had the write failed, the old library would still need these files.
  removeAssetFiles(removed);
  report_->photos = library.files.size();
  report_->memories = library.memories.size();
  return true;
}

// A failed import leaves the library as it was: what it made is removed.
void Importer::cleanUp() {
  if (done_) return;
  // The descriptor is still -1 when the cache folder could not be opened, and then no thumbnail
  // was made.
  if (cache_.get() >= 0) {
    for (const std::string& name : thumbnailsMade_) unlinkat(cache_.get(), name.c_str(), 0);
  }
  // Closed first, so that SQLite has let go of its files before they are unlinked.
  db_.reset();
  if (!libraryExisted_) {
    // The library itself, then the companion files SQLite may keep beside it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      unlink((settings_.library + suffix).c_str());
  }
  // rmdir removes only an empty folder, so one that holds anything else stays.
  if (cacheMade_) rmdir(cachePath_.c_str());
}

}  // namespace

bool IsCloudUrl(const std::string& url) {
  std::size_t start = 0;
  if (url.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    start = 8;
  } else {
    return false;
  }
  if (url.size() <= start || url[start] == '/' || url.back() != '/') return false;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    // Refuses spaces, control characters and non-ASCII bytes. Only the photo's path is
    // percent-encoded later, so the URL must arrive already encoded.
    if (byte <= ' ' || byte >= 0x7f) return false;
  }
  return true;
}

// Added to the full file name, so two libraries in one folder get separate caches: "a.db" has
// "a.db.cache".
std::string CacheFolderOf(const std::string& library) {
  return library + ".cache";
}

// The importer is destroyed on return, so a failed import has been undone by the time the caller
// sees false.
bool ImportPhotos(const ImportSettings& settings, ImportReport* report, std::string* error) {
  Importer importer(settings, report);
  return importer.run(error);
}

}  // namespace photos_sqlite
