/*
 * Queues downloads by due time and runs them one by one on a single worker thread, which records
 * the result in the library's database and then calls the handlers. Callers of start() either join
 * the asset's existing download or insert a new one; run() takes the front of the queue, calls
 * perform() and passes the outcome to Finish(). The queue, the asset map and the counters are
 * shared under mutex_, which is released during database work and handlers. One condition variable
 * serves both the worker and waitUntilIdle().
 */
#include "platform/photos/sqlite/download_service.h"

#include <algorithm>

namespace photos_sqlite {

DownloadService::DownloadService(std::string databasePath) : databasePath_(std::move(databasePath)) {}

DownloadService::~DownloadService() {
  {
    // Set under the mutex so the worker cannot check the flag, miss the notification and then
    // sleep for good.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DownloadService::start(Ref<PHResourceDownloadRequest> request, std::chrono::milliseconds delay,
                            PHResourceDownloadCompletionHandler handler) {
  Ref<PHAsset> asset = request ? request->asset() : nullptr;
  std::string identifier = asset && asset->localIdentifier() ? asset->localIdentifier()->UTF8String() : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Counts handlers, not downloads, and includes null ones, because run() later subtracts the
    // size of the handler list.
    ++waiting_;
    auto joined = identifier.empty() ? byAsset_.end() : byAsset_.find(identifier);
    // With 64 handlers already waiting, the 65th request fails this test and gets a separate
    // download that is refused below.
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
      // The map entry is left alone: it still belongs to the full download, which is queued or
      // running.
      download->refusal = "too many downloads waiting for asset " + identifier;
    } else if (!identifier.empty()) {
      download->asset = identifier;
      // The raw pointer stays valid when the queue shifts, since only the owning unique_ptr moves.
      // run() erases the entry before it destroys the download.
      byAsset_[identifier] = download.get();
    }
    // Equal due times fall back to the sequence number, so two downloads due at the same instant
    // run in the order they were started.
    auto place = std::upper_bound(queue_.begin(), queue_.end(), download,
                                  [](const std::unique_ptr<Download>& a, const std::unique_ptr<Download>& b) {
                                    return a->due < b->due || (a->due == b->due && a->sequence < b->sequence);
                                  });
    queue_.insert(place, std::move(download));
    // The thread starts with the first download, so a library that never downloads has none.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  // The new download may be due before the one the worker is sleeping for, so the worker must wake
  // and look at the front again.
  changed_.notify_all();
}

bool DownloadService::waitUntilIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A handler must not wait here: its own count is subtracted only after it returns, so the wait
  // would last until the deadline.
  return changed_.wait_until(lock, deadline, [this] { return waiting_ == 0; });
}

std::size_t DownloadService::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void DownloadService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // Checked before the queue, so once stopping begins even downloads already due are left to be
    // dropped.
    if (stopping_) break;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // A copy: a download started meanwhile may move the queue's elements.
    Clock::time_point due = queue_.front()->due;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::unique_ptr<Download> download = std::move(queue_.front());
    // The moved-from slot is null and must go before the mutex is released, because the comparison
    // in start() dereferences the queue's elements.
    queue_.erase(queue_.begin());
    Outcome outcome;
    if (download->refusal.empty()) {
      // Requests for the asset that come while it runs still join it.
      lock.unlock();
      outcome = perform(*download);
      lock.lock();
      // Erased under the lock and before the handlers run. From here no request can join, so the
      // handler list can be read unlocked, and a new request for this asset starts a fresh fetch.
      if (!download->asset.empty()) byAsset_.erase(download->asset);
    } else {
      outcome.message = download->refusal;
    }
    std::size_t finished = download->handlers.size();
    // Handlers run without the mutex, so one may call start() again without deadlock.
    lock.unlock();
    Finish(*download, outcome);
    // The requests go only after their handlers have run.
    download.reset();
    lock.lock();
    // Lowered only now, so an idle result means that the handlers have returned and the download
    // has been destroyed.
    waiting_ -= finished;
    changed_.notify_all();
  }
  // Dropped downloads release their requests here, on the worker, like finished ones.
  std::vector<std::unique_ptr<Download>> dropped = std::move(queue_);
  queue_.clear();
  byAsset_.clear();
  lock.unlock();
  // Destroying requests and handlers can run destructors of whatever they hold, so it happens
  // after the unlock.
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
              NSError::errorWithDomain("PhotoLibraryErrorDomain", 1, NSString::string(outcome.message)->UTF8String()));
    }
  }
}

// Opens the database on the first fetch and keeps it for later ones. A failure leaves db_ null, so
// the next download tries again.
bool DownloadService::openDatabase(std::string* error) {
  if (db_) return true;
  db_ = OpenLibraryDatabase(databasePath_, false, error);
  if (!db_) return false;
  readError_ = Statement(db_.get(), "SELECT download_error FROM assets WHERE local_identifier = ?1");
  markOnDevice_ = Statement(db_.get(),
                            "UPDATE assets SET on_device = 1, resource_info = COALESCE(resource_info, '{}') "
                            "WHERE local_identifier = ?1");
  if (!readError_.ok() || !markOnDevice_.ok()) {
    // The message is read before the reset, because it comes from the connection being closed.
    if (error) *error = LastError(db_.get());
    db_.reset();
    return false;
  }
  return true;
}

DownloadService::Outcome DownloadService::perform(const Download& download) {
  if (download.asset.empty()) return {false, "the download has no asset"};
  std::string reason;
  if (!openDatabase(&reason)) return {false, reason};
  {
    StatementUse use(readError_);
    readError_.bind(1, download.asset);
    int status = readError_.step();
    // A stored error text fails the download. A NULL error goes on to the update, and so does a
    // missing row, which the change count then reports as an unknown asset.
    if (status == SQLITE_ROW && !readError_.isNull(0)) return {false, readError_.text(0)};
    if (status != SQLITE_ROW && status != SQLITE_DONE) return {false, LastError(db_.get())};
  }
  // One statement, one transaction.
  {
    StatementUse use(markOnDevice_);
    markOnDevice_.bind(1, download.asset);
    if (markOnDevice_.step() != SQLITE_DONE) return {false, LastError(db_.get())};
    // SQLite counts matched rows even when their values stay the same, so an asset already on the
    // device gives 1 and succeeds.
    if (sqlite3_changes(db_.get()) == 0) return {false, "no asset with identifier " + download.asset};
  }
  return {true, {}};
}

}  // namespace photos_sqlite
