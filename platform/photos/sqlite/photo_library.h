// The library file opened as the platform's photo library, for the host that serves it: the
// framework sees it as any photo library, and the host groups a request's reads and waits for
// the downloads before it lets the library go. The tables, the queries and the download service
// stay behind it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/photos.h"

namespace photos_sqlite {

class PhotoLibrary : public PHPhotoLibrary {
 public:
  // Runs work with the library's reads in one read transaction: the write-ahead log is looked
  // at once for all of them, and what they see does not change halfway. Changes are not made
  // inside it.
  virtual void readInOneSnapshot(const std::function<void()>& work) = 0;
  // Waits for the downloads started so far; true when all of them have called their handlers.
  virtual bool waitForDownloads(std::chrono::steady_clock::duration timeout) = 0;
};

// Opens the library file, creating it with the tables when it is missing. Null and a reason
// when the file cannot be opened or is no database.
Ref<PhotoLibrary> OpenPhotoLibrary(const std::string& path, std::string* error);

}  // namespace photos_sqlite
