// photo-library import: makes a library from a folder of photos, or brings one up to date. One
// memory per folder that directly holds photos, one asset per distinct photo, a thumbnail of
// each in the cache folder beside the library, and the feed by year. The work is the backend's;
// the tool prints what it hands back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace photos_sqlite {

// Bounds of one import.
constexpr std::size_t kMaxImportPhotoBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxImportPhotos = 1000000;
// Regular files of any kind the walk lists before it gives up.
constexpr std::size_t kMaxImportFiles = 4 * kMaxImportPhotos;

struct ImportSettings {
  std::string library;   // the library file
  std::string folder;    // the photos
  std::string cloudUrl;  // empty: the photos are on the device; else where the cloud holds them
  unsigned threads = 0;  // 0: one per processor
};

struct SkippedPhoto {
  std::string path;  // the folder's path as given, then the photo's path under it
  std::string reason;
};

struct ImportReport {
  std::vector<SkippedPhoto> skipped;
  std::size_t photos = 0;    // photo files in the library
  std::size_t read = 0;      // of them, read by this import (new or changed)
  std::size_t memories = 0;
  bool cloudEnabled = false;  // the library's cloud flag as the import left it
};

// True for an http or https URL with a host, ending in "/".
bool IsCloudUrl(const std::string& url);

// The cache folder of a library: the library's path with ".cache" after it.
std::string CacheFolderOf(const std::string& library);

// False with a reason, and the library as it was before, when the library or its cache folder
// cannot be written (found out before any photo is read), the folder cannot be read, or the
// change cannot be made. Photos that cannot be read are skipped and listed in the report.
bool ImportPhotos(const ImportSettings& settings, ImportReport* report, std::string* error);

}  // namespace photos_sqlite
