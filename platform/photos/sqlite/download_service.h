// The library's download service: one worker thread that runs each download once its time has
// come, marks the asset's resources as on the device (or fails with the asset's download error)
// and calls the download's completion handler once, on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/photos.h"
#include "sqlite_database.h"

namespace photos_sqlite {

class DownloadService {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DownloadService(std::string databasePath);
  // Downloads that have not run by now are dropped without their handlers; a running one ends
  // first.
  ~DownloadService();
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Keeps the request and the handler until the handler has run.
  void start(Ref<PHResourceDownloadRequest> request, std::chrono::milliseconds delay,
             PHResourceDownloadCompletionHandler handler);
  // True once every started download has called its handler; false when the deadline came first.
  bool waitUntilIdle(Clock::time_point deadline);
  // Started downloads whose handlers have not run yet.
  std::size_t pendingCount();

 private:
  struct Download {
    Clock::time_point due;
    std::uint64_t sequence;
    Ref<PHResourceDownloadRequest> request;
    PHResourceDownloadCompletionHandler handler;
  };

  void run();
  void perform(Download& download);
  bool openDatabase(std::string* error);

  std::string databasePath_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Download> queue_;  // kept in order of (due, sequence)
  std::uint64_t nextSequence_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::thread worker_;

  // Used only on the worker thread.
  Database db_;
  Statement readError_;
  Statement markOnDevice_;
};

}  // namespace photos_sqlite
