// The photo library file as the tools see it: made from a JSON description or from a folder of
// photos, read back as plain data, and asked for an asset's image file. With photo_library.h,
// which the extension host opens the library through, this is all that code outside the SQLite
// backend includes of it; the tables and every query stay behind them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace photos_sqlite {

// A library described as JSON:
//   {"library":{"cloud_photo_library_enabled":"1", ...},
//    "assets":[{"local_identifier":"A1","on_device":true,"resource_info":"{}",
//               "download_error":null,"resource_path":null}, ...],
//    "memories":[{"local_identifier":"M1","title":"...","date_text":"...","key_asset":"A1",
//                 "favorite":false,"rejected":false}, ...],
//    "feed":[["M1","M2"],["M3"]]}
// Every member may be left out; a left-out column takes its default.
//
// Creates the library file at path from the description, all or nothing. False with a reason
// when the file exists, the description is malformed or the file cannot be written; a file
// that could not be completed is removed.
bool CreateLibraryFile(const std::string& path, const nlohmann::ordered_json& description,
                       std::string* error);

// What a library holds, in the form of the description above; a NULL column is nullopt.
struct LibraryValue {
  std::string key;
  std::optional<std::string> value;
};

struct LibraryAsset {
  std::string localIdentifier;
  bool onDevice = true;
  std::optional<std::string> resourceInfo;
  std::optional<std::string> downloadError;
  std::optional<std::string> resourcePath;
};

struct LibraryMemory {
  std::string localIdentifier;
  std::optional<std::string> title;
  std::optional<std::string> dateText;
  std::optional<std::string> keyAsset;
  bool favorite = false;
  bool rejected = false;
};

struct LibraryContents {
  std::vector<LibraryValue> library;  // by key
  std::vector<LibraryAsset> assets;   // in the order they were added
  std::vector<LibraryMemory> memories;
  std::vector<std::vector<std::string>> feed;  // each entry's memories, in the feed's order
};

// Reads the library at path without changing it. False with SQLite's reason when it cannot be
// opened or lacks one of the tables.
bool ReadLibraryContents(const std::string& path, LibraryContents* contents, std::string* error);

// photo-library import: makes a library from a folder of photos, or brings one up to date. One
// memory per folder that directly holds photos, one asset per distinct photo, a thumbnail of
// each in the cache folder beside the library, and the feed by year. The work is the backend's;
// the tool prints what it hands back.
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
  std::size_t photos = 0;  // photo files in the library
  std::size_t read = 0;    // of them, read by this import (new or changed)
  std::size_t memories = 0;
  bool cloudEnabled = false;  // the library's cloud flag as the import left it
};

// True for an http or https URL with a host, ending in "/".
bool IsCloudUrl(const std::string& url);

// False with a reason, and the library as it was before, when the library or its cache folder
// cannot be written (found out before any photo is read), the folder cannot be read, or the
// change cannot be made. Photos that cannot be read are skipped and listed in the report.
bool ImportPhotos(const ImportSettings& settings, ImportReport* report, std::string* error);

// Finds the image file of an asset by its local identifier: its thumbnail when it has one that
// is a regular file, its resource otherwise; nullopt when there is none.
using KeyPhotoLookup = std::function<std::optional<std::string>(const std::string& asset)>;

// A lookup over the library at path, opened read-only and kept open while the lookup lives;
// null when the library cannot be opened.
KeyPhotoLookup OpenKeyPhotoLookup(const std::string& libraryPath);

// An asset's image file, named by the library's data (resource_path). The path comes from a file
// anyone may have written, so it is opened without following a link and without blocking, only
// as a regular file of bounded size, and only when its first bytes are a known image type.

// Larger files are treated as no photo.
constexpr std::size_t kMaxResourceFileBytes = 16 * 1024 * 1024;

struct ResourceImage {
  std::string bytes;
  std::string mediaType;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
};

// The image type of the first bytes of a file, or "" when they are none of the known types.
std::string ImageMediaType(const std::string& firstBytes);

// The file's bytes and image type; nullopt when it is a link, no regular file, too large,
// unreadable or no image.
std::optional<ResourceImage> ReadResourceImage(const std::string& path);

}  // namespace photos_sqlite
