// The import's reads and writes of the library file: what the last import found, and the whole
// new state written in one transaction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/photos/sqlite/sqlite_database.h"

namespace photos_sqlite {

// A photo file as an import read it.
struct ImportedFile {
  long long size = 0;
  long long modifiedNs = 0;
  std::string sha256;       // lower-case hex of the file's bytes
  std::string captureTime;  // "YYYY-MM-DDTHH:MM:SS"
  std::string mediaType;    // "image/jpeg" or "image/png"
};

struct ImportedAsset {
  std::string identifier;
  bool onDevice = true;
  std::string resourcePath;
  std::string thumbnailPath;
  std::string resourceUrl;  // empty on the device
  long long resourceSize = 0;
  std::string sha256;
};

struct ImportedMemory {
  std::string identifier;
  std::string folder;
  std::optional<std::string> title;
  std::string keyAsset;
  std::string startDate;
  std::string endDate;
};

struct ImportedLibrary {
  std::map<std::string, ImportedFile> files;  // by path relative to the folder
  std::vector<ImportedAsset> assets;
  std::vector<ImportedMemory> memories;
  std::vector<std::vector<std::string>> feed;  // memory identifiers, entry by entry
  bool cloud = false;
};

// What the imports before this one left.
struct PreviousImport {
  std::map<std::string, ImportedFile> files;
  std::vector<std::string> memories;
};

// Empty results (and true) for a library that was never imported into.
bool ReadPreviousImport(sqlite3* db, PreviousImport* previous, std::string* error);

// True when a write transaction can be begun; ends it at once.
bool CanWrite(sqlite3* db, std::string* error);

// Replaces what the previous imports made with `library` in one transaction: memories whose
// folder holds no photo any more leave with their feed rows, assets no file holds leave, and a
// memory's favorite and rejected stay. removedAssets: the identifiers of assets that left.
bool WriteImport(sqlite3* db, const ImportedLibrary& library,
                 std::vector<std::string>* removedAssets, bool* cloudEnabled, std::string* error);

}  // namespace photos_sqlite
