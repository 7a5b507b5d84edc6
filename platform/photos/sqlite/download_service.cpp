/*
 * Runs asset downloads on a small pool of threads fed from one queue sorted by due time. start()
 * joins a request to the asset's present download or queues a new one, run() takes the front entry
 * once it is due, perform() fetches and marks the asset in the database, and Finish() calls the
 * handlers. One mutex guards the queue, the asset index and the counters; it is released around
 * database work, network and handlers, so a handler may call start(). Workers and waitUntilIdle
 * share one condition variable, hence notify_all.
 */
#include "platform/photos/sqlite/download_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace photos_sqlite {

DownloadService::DownloadService(std::string databasePath)
    : databasePath_(std::move(databasePath)) {}

DownloadService::~DownloadService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that a worker cannot find it false and then go to sleep after the
    // notification has passed.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without the mutex, which the workers need in order to end. start() adds no worker once
  // stopping_ is set, so the vector stays still.
  for (std::thread& worker : workers_) worker.join();
}

void DownloadService::setLimits(const DownloadLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
}

void DownloadService::start(Ref<PHResourceDownloadRequest> request, std::chrono::milliseconds delay,
                            PHResourceDownloadCompletionHandler handler) {
  Ref<PHAsset> asset = request ? request->asset() : nullptr;
  std::string identifier =
      asset && asset->localIdentifier() ? asset->localIdentifier()->UTF8String() : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After shutdown has begun the request is dropped and its handler is not called.
    if (stopping_) return;
    // Counts handlers, not downloads: a joined or refused request adds one as well.
    ++waiting_;
    auto joined = identifier.empty() ? byAsset_.end() : byAsset_.find(identifier);
    // A request that joins takes over the download's due time; its own delay is ignored. With 64
    // handlers already waiting, the next one falls through to the refusal below.
    if (joined != byAsset_.end() && joined->second->handlers.size() < kMaxWaitingHandlers) {
      joined->second->requests.push_back(std::move(request));
      joined->second->handlers.push_back(std::move(handler));
      return;
    }
    auto download = std::make_unique<Download>();
    download->sequence = nextSequence_++;
    download->due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    download->requests.push_back(std::move(request));
    download->handlers.push_back(std::move(handler));
    if (joined != byAsset_.end()) {
      // Refused without a fetch, but on the worker like every other handler, and at once.
      download->due = Clock::time_point::min();
      download->refusal = "too many downloads waiting for asset " + identifier;
    } else if (!identifier.empty()) {
      download->asset = identifier;
      byAsset_[identifier] = download.get();
    }
    // Equal due times keep the order of their start, by sequence. A refusal, due at the earliest
    // possible time, goes ahead of every normal download.
    auto place = std::upper_bound(
        queue_.begin(), queue_.end(), download,
        [](const std::unique_ptr<Download>& a, const std::unique_ptr<Download>& b) {
          return a->due < b->due || (a->due == b->due && a->sequence < b->sequence);
        });
    queue_.insert(place, std::move(download));
    // Workers start with the downloads, so a library that never downloads has none.
    if (queue_.size() > idle_ && workers_.size() < kMaxRunning) {
      ++running_;
      workers_.emplace_back([this] { run(); });
    }
  }
  changed_.notify_all();
}

bool DownloadService::waitUntilIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // waiting_ drops only after the handlers have returned, so a handler that called this would be
  // waiting for itself.
  return changed_.wait_until(lock, deadline, [this] { return waiting_ == 0; });
}

std::size_t DownloadService::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

// The body of each worker. The mutex is held at the top of every pass and when the loop ends, and
// the flags and queue are checked again after every wait, so spurious wakeups do no harm.
void DownloadService::run() {
  Connection connection;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (stopping_) break;
    if (queue_.empty()) {
      ++idle_;
      changed_.wait(lock);
      --idle_;
      continue;
    }
    // A copy: a download started meanwhile may move the queue's elements.
    Clock::time_point due = queue_.front()->due;
    if (Clock::now() < due) {
      ++idle_;
      // An earlier download or the shutdown notifies changed_ and cuts this wait short.
      changed_.wait_until(lock, due);
      --idle_;
      continue;
    }
    std::unique_ptr<Download> download = std::move(queue_.front());
    queue_.erase(queue_.begin());
    Outcome outcome;
    if (download->refusal.empty()) {
      // Requests for the asset that come while it runs still join it.
      lock.unlock();
      // perform() reads only the asset's identifier, which no longer changes, so start() can
      // append requests and handlers meanwhile.
      outcome = perform(*download, connection);
      lock.lock();
      // Must happen before the lock is released again: from here a new request makes a new
      // download instead of growing the list that Finish() walks.
      if (!download->asset.empty()) byAsset_.erase(download->asset);
    } else {
      outcome.message = download->refusal;
    }
    // Nothing can join any more, so this is exactly the number that start() added to waiting_.
    std::size_t finished = download->handlers.size();
    lock.unlock();
    Finish(*download, outcome);
    // The requests go only after their handlers have run.
    download.reset();
    lock.lock();
    waiting_ -= finished;
    changed_.notify_all();
  }
  // The last worker to end releases the dropped downloads' requests, on a worker like finished
  // ones.
  if (--running_ > 0) return;
  std::vector<std::unique_ptr<Download>> dropped = std::move(queue_);
  queue_.clear();
  byAsset_.clear();
  lock.unlock();
  // Released without the mutex, since dropping the last reference to a request can run other
  // destructors.
  dropped.clear();
}

void DownloadService::Finish(Download& download, const Outcome& outcome) {
  for (PHResourceDownloadCompletionHandler& handler : download.handlers) {
    if (!handler) continue;
    if (outcome.success) {
      handler(true, false, std::make_shared<NSDictionary>(), nullptr);
    } else {
      // Texts from the file may be any bytes; what reaches the log is UTF-8.
      handler(false, false, nullptr,
              NSError::errorWithDomain("PhotoLibraryErrorDomain", 1,
                                       NSString::string(outcome.message)->UTF8String()));
    }
  }
}

// Opens the worker's connection at its first download and does nothing on later ones. Both forms
// of the query return five columns in the same order, so perform() needs no case for older
// libraries.
bool DownloadService::openDatabase(Connection& connection, std::string* error) {
  if (connection.db) return true;
  connection.db = OpenLibraryDatabase(databasePath_, false, error);
  if (!connection.db) return false;
  sqlite3* db = connection.db.get();
  // A library opened read-only may be older than the cloud's columns.
  connection.readAsset =
      HasColumn(db, "assets", "resource_url") && HasColumn(db, "assets", "resource_sha256")
          ? Statement(db,
                      "SELECT download_error, resource_url, resource_size, resource_sha256, "
                      "resource_path "
                      "FROM assets WHERE local_identifier = ?1")
          : Statement(db,
                      "SELECT download_error, NULL, NULL, NULL, NULL FROM assets WHERE "
                      "local_identifier = ?1");
  // COALESCE keeps resource_info that is already there and fills in an empty object only for NULL.
  connection.markOnDevice =
      Statement(db,
                "UPDATE assets SET on_device = 1, resource_info = COALESCE(resource_info, '{}') "
                "WHERE local_identifier = ?1");
  if (!connection.readAsset.ok() || !connection.markOnDevice.ok()) {
    if (error) *error = LastError(db);
    // The db member marks a connection as ready, so it is cleared for the next download to try
    // again.
    connection.db.reset();
    return false;
  }
  return true;
}

// A download is written only into the library's own cache folder, whatever resource_path says:
// the path comes from a file anyone may have written, and the bytes from a server. The folder
// of resource_path must be that folder (the same device and inode), its name a plain name, and
// every write goes through the folder's own descriptor.
bool DownloadService::CacheFolderHolds(const std::string& resourcePath, int* folder,
                                       std::string* name, std::string* error) const {
  // "a/b.jpg" splits into folder "a" and name "b.jpg"; a bare "b.jpg" gets the folder ".". For
  // "/b.jpg" the folder is empty, stat() fails and the path is refused.
  std::size_t slash = resourcePath.rfind('/');
  std::string file = slash == std::string::npos ? resourcePath : resourcePath.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : resourcePath.substr(0, slash);
  // The leading dot rules out "." and ".." along with hidden names. A NUL byte would cut the path
  // short in the C calls below.
  if (file.empty() || file[0] == '.' || resourcePath.find('\0') != std::string::npos) {
    *error = "the download's place is no file name: " + resourcePath;
    return false;
  }
  std::string cache = databasePath_ + ".cache";
  int fd = open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat own {
  }, named{};
  if (fd < 0 || fstat(fd, &own) != 0 || stat(parent.c_str(), &named) != 0 ||
      own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    if (fd >= 0) close(fd);
    *error = "the download's place is outside the library's cache folder: " + resourcePath;
    return false;
  }
  *folder = fd;
  *name = file;
  // The descriptor now belongs to the caller, which must close it; on every failure it is closed
  // here.
  return true;
}

DownloadService::Outcome DownloadService::fetch(const Download&, const ResourceDownload& resource) {
  DownloadLimits limits;
  {
    // The limits are copied, so the mutex is not held during the transfer and a later setLimits()
    // affects only later fetches.
    std::lock_guard<std::mutex> lock(mutex_);
    limits = limits_;
  }
  std::string reason;
  if (!FetchResource(
          resource, limits, [this] { return stopping_.load(); }, &reason))
    return {false, reason};
  return {true, {}};
}

// Runs without the mutex on the worker's own connection. A stored download error ends it at once,
// a resource_url leads to a fetch, and otherwise the asset is simply marked as on the device.
DownloadService::Outcome DownloadService::perform(const Download& download,
                                                  Connection& connection) {
  if (download.asset.empty()) return {false, "the download has no asset"};
  std::string reason;
  if (!openDatabase(connection, &reason)) return {false, reason};
  sqlite3* db = connection.db.get();
  ResourceDownload resource;
  std::string resourcePath;
  {
    StatementUse use(connection.readAsset);
    connection.readAsset.bind(1, download.asset);
    int status = connection.readAsset.step();
    if (status == SQLITE_ROW && !connection.readAsset.isNull(0))
      return {false, connection.readAsset.text(0)};
    // No row is not an error yet: the update below then changes nothing and reports the unknown
    // asset.
    if (status != SQLITE_ROW && status != SQLITE_DONE) return {false, LastError(db)};
    if (status == SQLITE_ROW && !connection.readAsset.isNull(1)) {
      resource.url = connection.readAsset.text(1);
      resource.size = connection.readAsset.integer(2);
      resource.sha256 = connection.readAsset.text(3);
      resourcePath = connection.readAsset.text(4);
    }
  }
  if (!resource.url.empty()) {
    if (resource.sha256.empty() || resource.size < 0)
      return {false, "the asset has no size or checksum for its download"};
    int folder = -1;
    if (!CacheFolderHolds(resourcePath, &folder, &resource.name, &reason)) return {false, reason};
    resource.folder = folder;
    Outcome fetched = fetch(download, resource);
    close(folder);
    // The asset is marked only after a successful fetch, so a failed one leaves its row as it was.
    if (!fetched.success) return fetched;
  }
  // One statement, one transaction.
  {
    StatementUse use(connection.markOnDevice);
    connection.markOnDevice.bind(1, download.asset);
    if (connection.markOnDevice.step() != SQLITE_DONE) return {false, LastError(db)};
    // SQLite counts matched rows even when their values stay the same, so zero means that no such
    // asset exists, not that it was already marked.
    if (sqlite3_changes(db) == 0) return {false, "no asset with identifier " + download.asset};
  }
  return {true, {}};
}

}  // namespace photos_sqlite
