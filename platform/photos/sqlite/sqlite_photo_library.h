// The photo library kept in a SQLite file that anyone can open with sqlite3 (tables library,
// assets, memories, feed). Reads and changes go through one connection; downloads run on the
// download service's own thread and connection.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/photos.h"
#include "platform/photos/sqlite/download_service.h"
#include "platform/photos/sqlite/photo_library.h"
#include "platform/photos/sqlite/sqlite_database.h"

// The backend's own class behind photo_library.h; only the backend and its tests include this.
class SQLitePhotoLibrary : public photos_sqlite::PhotoLibrary {
 public:
  // Opens the library file, creating it with the tables when it is missing. Null and a reason
  // when the file cannot be opened or is no database.
  static Ref<SQLitePhotoLibrary> open(const std::string& path, std::string* error);
  ~SQLitePhotoLibrary() override;

  bool isCloudPhotoLibraryEnabled() override;
  std::vector<Ref<PHAssetCollection>> fetchAssetCollections(
      const std::vector<Ref<NSString>>& identifiers) override;
  bool applyChanges(const std::vector<Ref<PHMemoryChangeRequest>>& requests,
                    Ref<NSError>* error) override;
  std::vector<PHFeedMemory> memoriesForFeed(NSUInteger maxCount, bool onlyFavorites) override;
  bool isDownloadingRequired(const PHResourceDownloadRequest& request,
                             const PHResourceDownloadRequestOptions& options,
                             id* resourceInfo) override;
  void downloadRequiredResources(Ref<PHResourceDownloadRequest> request,
                                 Ref<PHResourceDownloadRequestOptions> options,
                                 PHResourceDownloadCompletionHandler handler) override;

  // The reads of one piece of work (a content request) made in one read transaction: the
  // write-ahead log is looked at once for all of them instead of once per statement, and what
  // they see does not change halfway. The feed's read brings its key photos' states along, and
  // a download check of one of them in the same snapshot is answered from them, as a query would
  // be. Changes are not made while one is open; one that cannot begin leaves every read to its
  // own transaction, as without it.
  class ReadSnapshot {
   public:
    explicit ReadSnapshot(SQLitePhotoLibrary& library);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

   private:
    SQLitePhotoLibrary& library_;
    bool open_ = false;
  };

  // The time limits of downloads over HTTP; tests make them short.
  void setDownloadLimits(const photos_sqlite::DownloadLimits& limits) {
    downloads_.setLimits(limits);
  }
  void readInOneSnapshot(const std::function<void()>& work) override {
    ReadSnapshot snapshot(*this);
    work();
  }
  // Waits for the downloads started so far; true when all of them have called their handlers.
  bool waitForDownloads(std::chrono::steady_clock::duration timeout) override;
  const std::string& path() const { return path_; }
  std::string className() const override { return "SQLitePhotoLibrary"; }

  SQLitePhotoLibrary(std::string path, photos_sqlite::Database db);

 private:
  // Text of a row of the library table; false when the key is missing or its value is NULL.
  bool libraryValue(photos_sqlite::Statement& statement, std::string* value);
  // The asset's download_delay_ms, or none for an asset fetched from its resource_url.
  std::chrono::milliseconds downloadDelay(const Ref<PHResourceDownloadRequest>& request);

  // A key photo's state as the feed's read in the open snapshot found it.
  struct KnownAsset {
    Ref<NSString> identifier;
    bool onDevice = false;
    Ref<NSString> resourceInfo;  // null for NULL
  };
  const KnownAsset* knownAsset(const Ref<NSString>& identifier) const;

  static Ref<NSError> Error(const std::string& message);

  std::string path_;
  std::mutex mutex_;  // guards the connection and its statements
  photos_sqlite::Database db_;
  photos_sqlite::Statement cloudEnabled_;
  photos_sqlite::Statement refuseChanges_;
  photos_sqlite::Statement downloadDelay_;
  photos_sqlite::Statement hasResourceUrl_;
  photos_sqlite::Statement findMemory_;
  photos_sqlite::Statement setRejected_;
  photos_sqlite::Statement feed_;
  photos_sqlite::Statement assetState_;
  photos_sqlite::Statement beginRead_;
  photos_sqlite::Statement endRead_;
  bool inSnapshot_ = false;
  std::vector<KnownAsset> knownAssets_;  // only while inSnapshot_
  // The strings the last feed read made, by row and column, handed out again for equal text.
  std::vector<Ref<NSString>> feedTexts_;
  photos_sqlite::DownloadService downloads_;
};
