// The library's download service: one worker thread that runs each download once its time has
// come, marks the asset's resources as on the device (or fails with the asset's download error)
// and calls the download's completion handler once, on that thread. A download asked for an asset
// that is already queued or running joins it: the asset is fetched once and every handler runs
// when that fetch ends. At most kMaxWaitingHandlers wait on one asset; past that a request fails
// at once, on the worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/photos.h"
#include "platform/photos/sqlite/sqlite_database.h"

namespace photos_sqlite {

class DownloadService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxWaitingHandlers = 64;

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
  // One fetch of one asset and everyone waiting on it. The requests stay until the handlers ran.
  struct Download {
    Clock::time_point due;
    std::uint64_t sequence = 0;
    std::string asset;  // empty for a request without an asset, which joins nothing
    std::vector<Ref<PHResourceDownloadRequest>> requests;
    std::vector<PHResourceDownloadCompletionHandler> handlers;
    // Set for a request refused at once: its handler fails with this text without a fetch.
    std::string refusal;
  };
  struct Outcome {
    bool success = false;
    std::string message;
  };

  void run();
  Outcome perform(const Download& download);
  bool openDatabase(std::string* error);
  static void Finish(Download& download, const Outcome& outcome);

  std::string databasePath_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Download>> queue_;  // kept in order of (due, sequence)
  std::map<std::string, Download*> byAsset_;      // the downloads queued or running, by asset
  std::size_t waiting_ = 0;                       // handlers that have not run yet
  std::uint64_t nextSequence_ = 0;
  bool stopping_ = false;
  std::thread worker_;

  // Used only on the worker thread.
  Database db_;
  Statement readError_;
  Statement markOnDevice_;
};

}  // namespace photos_sqlite
