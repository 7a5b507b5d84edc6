// The library's download service: up to kMaxRunning worker threads, each running a download once
// its time has come. An asset with a resource_url is fetched over HTTP(S) into its resource_path;
// one without waits its delay. Then its resources are marked as on the device (or the download
// fails with the asset's download error or the fetch's reason) and the download's completion
// handler runs once, on that worker. A download asked for an asset that is already queued or
// running joins it: the asset is fetched once and every handler runs when that fetch ends. At
// most kMaxWaitingHandlers wait on one asset; past that a request fails at once, on a worker.
#pragma once

#include <atomic>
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
#include "platform/photos/sqlite/http_download.h"
#include "platform/photos/sqlite/sqlite_database.h"

namespace photos_sqlite {

class DownloadService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxWaitingHandlers = 64;
  static constexpr std::size_t kMaxRunning = 4;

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
  // The time limits of HTTP downloads (tests make them short).
  void setLimits(const DownloadLimits& limits);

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

  // A worker's own connection to the library, opened at its first download.
  struct Connection {
    Database db;
    Statement readAsset;
    Statement markOnDevice;
  };

  void run();
  Outcome perform(const Download& download, Connection& connection);
  Outcome fetch(const Download& download, const ResourceDownload& resource);
  bool CacheFolderHolds(const std::string& resourcePath, int* folder, std::string* name,
                        std::string* error) const;
  bool openDatabase(Connection& connection, std::string* error);
  static void Finish(Download& download, const Outcome& outcome);

  std::string databasePath_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Download>> queue_;  // kept in order of (due, sequence)
  std::map<std::string, Download*> byAsset_;      // the downloads queued or running, by asset
  std::size_t waiting_ = 0;                       // handlers that have not run yet
  std::uint64_t nextSequence_ = 0;
  std::atomic<bool> stopping_{false};
  std::size_t idle_ = 0;     // workers waiting for a download to be due
  std::size_t running_ = 0;  // workers that have not ended
  DownloadLimits limits_;
  std::vector<std::thread> workers_;
};

}  // namespace photos_sqlite
