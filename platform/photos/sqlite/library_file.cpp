#include "platform/photos/sqlite/library_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/photos/sqlite/library_description.h"
#include "platform/photos/sqlite/sqlite_database.h"

namespace photos_sqlite {

namespace {

void RemoveLibraryFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

std::optional<std::string> TextOrNull(const Statement& statement, int column) {
  if (statement.isNull(column)) return std::nullopt;
  return statement.text(column);
}

// The file is opened as it lies, read-only, without the tables a library adds when it opens:
// reading a library back changes nothing of it.
Database OpenAsItLies(const std::string& path, std::string* error) {
  sqlite3* raw = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Database db(raw);
  if (status != SQLITE_OK) {
    *error = LastError(raw);
    return nullptr;
  }
  return db;
}

bool Prepare(sqlite3* db, const char* sql, Statement* statement, std::string* error) {
  *statement = Statement(db, sql);
  if (!statement->ok()) *error = statement->error();
  return statement->ok();
}

bool ReadLibraryValues(sqlite3* db, LibraryContents* contents, std::string* error) {
  Statement rows;
  if (!Prepare(db, "SELECT key, value FROM library ORDER BY key", &rows, error)) return false;
  while (rows.step() == SQLITE_ROW) {
    contents->library.push_back({rows.text(0), TextOrNull(rows, 1)});
  }
  return true;
}

bool ReadAssets(sqlite3* db, LibraryContents* contents, std::string* error) {
  Statement rows;
  if (!Prepare(db,
               "SELECT local_identifier, on_device, resource_info, download_error, resource_path "
               "FROM assets ORDER BY rowid",
               &rows, error)) {
    return false;
  }
  while (rows.step() == SQLITE_ROW) {
    contents->assets.push_back({rows.text(0), rows.integer(1) != 0, TextOrNull(rows, 2),
                                TextOrNull(rows, 3), TextOrNull(rows, 4)});
  }
  return true;
}

bool ReadMemories(sqlite3* db, LibraryContents* contents, std::string* error) {
  Statement rows;
  if (!Prepare(db,
               "SELECT local_identifier, title, date_text, key_asset, favorite, rejected "
               "FROM memories ORDER BY rowid",
               &rows, error)) {
    return false;
  }
  while (rows.step() == SQLITE_ROW) {
    contents->memories.push_back({rows.text(0), TextOrNull(rows, 1), TextOrNull(rows, 2),
                                  TextOrNull(rows, 3), rows.integer(4) != 0, rows.integer(5) != 0});
  }
  return true;
}

bool ReadFeed(sqlite3* db, LibraryContents* contents, std::string* error) {
  Statement rows;
  if (!Prepare(db, "SELECT entry, memory FROM feed ORDER BY entry, position", &rows, error)) {
    return false;
  }
  bool first = true;
  long long current = 0;
  while (rows.step() == SQLITE_ROW) {
    if (first || rows.integer(0) != current) contents->feed.emplace_back();
    first = false;
    current = rows.integer(0);
    contents->feed.back().push_back(rows.text(1));
  }
  return true;
}

struct CloseLookupDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// The asset's paths as SQLite hands them back: only text columns count, each up to its first
// NUL.
std::optional<std::string> FindKeyPhoto(sqlite3* db, const std::string& asset) {
  // An imported photo's thumbnail is what a card needs; a library made before thumbnails
  // existed has only the resource.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT resource_path, thumbnail_path FROM assets "
                         "WHERE local_identifier = ?1",
                         -1, &statement, nullptr) != SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT resource_path, NULL FROM assets WHERE local_identifier = ?1",
                         -1, &statement, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(statement, 1, asset.c_str(), static_cast<int>(asset.size()), SQLITE_TRANSIENT);
  std::optional<std::string> path;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
      path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    struct stat status {};
    if (sqlite3_column_type(statement, 1) == SQLITE_TEXT) {
      std::string thumbnail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      if (lstat(thumbnail.c_str(), &status) == 0 && S_ISREG(status.st_mode)) path = thumbnail;
    }
  }
  sqlite3_finalize(statement);
  return path;
}

}  // namespace

bool CreateLibraryFile(const std::string& path, const nlohmann::ordered_json& description,
                       std::string* error) {
  // The file is made here, never through a link planted at the path, and SQLite then opens
  // that same file.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EEXIST ? path + " exists already" : path + ": " + std::strerror(errno);
    return false;
  }
  struct stat made {};
  bool statted = ::fstat(fd, &made) == 0;
  ::close(fd);
  Database db = statted ? OpenLibraryDatabase(path, true, error, true) : nullptr;
  struct stat opened {};
  if (db && (::lstat(path.c_str(), &opened) != 0 || opened.st_dev != made.st_dev ||
             opened.st_ino != made.st_ino)) {
    // Someone replaced the file meanwhile: what lies at the path now is not ours to fill or remove.
    *error = path + " was replaced while it was being created";
    return false;
  }
  if (!db) {
    if (!statted) *error = path + ": " + std::strerror(errno);
    RemoveLibraryFiles(path);
    return false;
  }
  bool filled = Execute(db.get(), "BEGIN IMMEDIATE", error) &&
                FillFromDescription(db.get(), description, error) &&
                Execute(db.get(), "COMMIT", error);
  db.reset();
  if (!filled) RemoveLibraryFiles(path);
  return filled;
}

bool ReadLibraryContents(const std::string& path, LibraryContents* contents, std::string* error) {
  Database db = OpenAsItLies(path, error);
  if (!db) return false;
  LibraryContents read;
  if (!ReadLibraryValues(db.get(), &read, error) || !ReadAssets(db.get(), &read, error) ||
      !ReadMemories(db.get(), &read, error) || !ReadFeed(db.get(), &read, error)) {
    return false;
  }
  *contents = std::move(read);
  return true;
}

KeyPhotoLookup OpenKeyPhotoLookup(const std::string& libraryPath) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(libraryPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return nullptr;
  }
  std::shared_ptr<sqlite3> db(raw, CloseLookupDatabase());
  return [db](const std::string& asset) { return FindKeyPhoto(db.get(), asset); };
}

}  // namespace photos_sqlite
