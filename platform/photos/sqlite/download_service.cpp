#include "download_service.h"

#include <algorithm>

namespace photos_sqlite {

DownloadService::DownloadService(std::string databasePath) : databasePath_(std::move(databasePath)) {}

DownloadService::~DownloadService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DownloadService::start(Ref<PHResourceDownloadRequest> request, std::chrono::milliseconds delay,
                            PHResourceDownloadCompletionHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    Download download{Clock::now() + std::max(delay, std::chrono::milliseconds(0)), nextSequence_++,
                      std::move(request), std::move(handler)};
    auto place = std::upper_bound(queue_.begin(), queue_.end(), download, [](const Download& a, const Download& b) {
      return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    });
    queue_.insert(place, std::move(download));
    // The thread starts with the first download, so a library that never downloads has none.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool DownloadService::waitUntilIdle(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

std::size_t DownloadService::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + running_;
}

void DownloadService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (stopping_) break;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // A copy: a download started meanwhile may move the queue's elements.
    Clock::time_point due = queue_.front().due;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    Download download = std::move(queue_.front());
    queue_.erase(queue_.begin());
    ++running_;
    lock.unlock();
    perform(download);
    // The request goes only after its handler has run.
    download = Download{};
    lock.lock();
    --running_;
    changed_.notify_all();
  }
  // Dropped downloads release their requests here, on the worker, like finished ones.
  std::vector<Download> dropped = std::move(queue_);
  queue_.clear();
  lock.unlock();
  dropped.clear();
}

bool DownloadService::openDatabase(std::string* error) {
  if (db_) return true;
  db_ = OpenLibraryDatabase(databasePath_, false, error);
  if (!db_) return false;
  readError_ = Statement(db_.get(), "SELECT download_error FROM assets WHERE local_identifier = ?1");
  markOnDevice_ = Statement(db_.get(),
                            "UPDATE assets SET on_device = 1, resource_info = COALESCE(resource_info, '{}') "
                            "WHERE local_identifier = ?1");
  if (!readError_.ok() || !markOnDevice_.ok()) {
    if (error) *error = LastError(db_.get());
    db_.reset();
    return false;
  }
  return true;
}

void DownloadService::perform(Download& download) {
  auto fail = [&](const std::string& message) {
    // Texts from the file may be any bytes; what reaches the log is UTF-8.
    if (download.handler) {
      download.handler(false, false, nullptr,
                       NSError::errorWithDomain("PhotoLibraryErrorDomain", 1, NSString::string(message)->UTF8String()));
    }
  };
  Ref<PHAsset> asset = download.request ? download.request->asset() : nullptr;
  Ref<NSString> identifier = asset ? asset->localIdentifier() : nullptr;
  if (!identifier) {
    fail("the download has no asset");
    return;
  }
  std::string reason;
  if (!openDatabase(&reason)) {
    fail(reason);
    return;
  }
  {
    StatementUse use(readError_);
    readError_.bind(1, identifier->UTF8String());
    int status = readError_.step();
    if (status == SQLITE_ROW && !readError_.isNull(0)) {
      std::string message = readError_.text(0);
      readError_.reset();
      fail(message);
      return;
    }
    if (status != SQLITE_ROW && status != SQLITE_DONE) {
      fail(LastError(db_.get()));
      return;
    }
  }
  // One statement, one transaction.
  {
    StatementUse use(markOnDevice_);
    markOnDevice_.bind(1, identifier->UTF8String());
    if (markOnDevice_.step() != SQLITE_DONE) {
      fail(LastError(db_.get()));
      return;
    }
    if (sqlite3_changes(db_.get()) == 0) {
      fail("no asset with identifier " + identifier->UTF8String());
      return;
    }
  }
  if (download.handler) download.handler(true, false, std::make_shared<NSDictionary>(), nullptr);
}

}  // namespace photos_sqlite
