#include "platform/photos/sqlite/import_store.h"

#include <set>

namespace photos_sqlite {

namespace {

std::string AssetOf(const std::string& sha256) {
  return "photo-" + sha256.substr(0, 32);
}

class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) Execute(db_, "ROLLBACK", nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begin(std::string* error) { return open_ = Execute(db_, "BEGIN IMMEDIATE", error); }
  bool commit(std::string* error) {
    if (!Execute(db_, "COMMIT", error)) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

bool Prepared(const Statement& statement, std::string* error) {
  if (statement.ok()) return true;
  *error = statement.error();
  return false;
}

bool Done(Statement& statement, sqlite3* db, std::string* error) {
  StatementUse use(statement);
  if (statement.step() == SQLITE_DONE) return true;
  *error = LastError(db);
  return false;
}

void BindTextOrNull(Statement& statement, int index, const std::string& text) {
  if (text.empty()) {
    statement.bindNull(index);
  } else {
    statement.bind(index, text);
  }
}

bool RemoveLeftMemories(sqlite3* db, const ImportedLibrary& library, std::string* error) {
  std::set<std::string> kept;
  for (const ImportedMemory& memory : library.memories) kept.insert(memory.identifier);
  PreviousImport previous;
  if (!ReadPreviousImport(db, &previous, error)) return false;
  Statement feed(db, "DELETE FROM feed WHERE memory = ?1");
  Statement memory(db, "DELETE FROM memories WHERE local_identifier = ?1");
  Statement imported(db, "DELETE FROM imported_memories WHERE memory = ?1");
  if (!Prepared(feed, error) || !Prepared(memory, error) || !Prepared(imported, error))
    return false;
  for (const std::string& identifier : previous.memories) {
    if (kept.count(identifier)) continue;
    for (Statement* statement : {&feed, &memory, &imported}) {
      statement->bind(1, identifier);
      if (!Done(*statement, db, error)) return false;
    }
  }
  return true;
}

bool RemoveLeftAssets(sqlite3* db, const ImportedLibrary& library,
                      std::vector<std::string>* removed, std::string* error) {
  std::set<std::string> kept;
  for (const ImportedAsset& asset : library.assets) kept.insert(asset.identifier);
  Statement previous(db, "SELECT DISTINCT sha256 FROM imported_files");
  Statement remove(db, "DELETE FROM assets WHERE local_identifier = ?1");
  if (!Prepared(previous, error) || !Prepared(remove, error)) return false;
  std::vector<std::string> left;
  {
    StatementUse use(previous);
    int status;
    while ((status = previous.step()) == SQLITE_ROW) {
      std::string asset = AssetOf(previous.text(0));
      if (!kept.count(asset)) left.push_back(asset);
    }
    if (status != SQLITE_DONE) {
      *error = LastError(db);
      return false;
    }
  }
  for (const std::string& asset : left) {
    remove.bind(1, asset);
    if (!Done(remove, db, error)) return false;
  }
  *removed = std::move(left);
  return true;
}

bool WriteAssets(sqlite3* db, const ImportedLibrary& library, std::string* error) {
  Statement upsert(
      db,
      "INSERT INTO assets (local_identifier, on_device, resource_info, download_error, "
      "resource_path, "
      "thumbnail_path, resource_url, resource_size, resource_sha256) "
      "VALUES (?1, ?2, '{}', NULL, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (local_identifier) DO UPDATE SET on_device = excluded.on_device, "
      "resource_info = '{}', download_error = NULL, resource_path = excluded.resource_path, "
      "thumbnail_path = excluded.thumbnail_path, resource_url = excluded.resource_url, "
      "resource_size = excluded.resource_size, resource_sha256 = excluded.resource_sha256");
  if (!Prepared(upsert, error)) return false;
  for (const ImportedAsset& asset : library.assets) {
    upsert.bind(1, asset.identifier);
    upsert.bindInt(2, asset.onDevice ? 1 : 0);
    upsert.bind(3, asset.resourcePath);
    upsert.bind(4, asset.thumbnailPath);
    BindTextOrNull(upsert, 5, asset.resourceUrl);
    if (asset.resourceUrl.empty()) {
      upsert.bindNull(6);
      upsert.bindNull(7);
    } else {
      upsert.bindInt(6, asset.resourceSize);
      upsert.bind(7, asset.sha256);
    }
    if (!Done(upsert, db, error)) return false;
  }
  return true;
}

bool WriteMemories(sqlite3* db, const ImportedLibrary& library, std::string* error) {
  Statement upsert(
      db,
      "INSERT INTO memories (local_identifier, title, date_text, key_asset, start_date, end_date) "
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5) "
      "ON CONFLICT (local_identifier) DO UPDATE SET title = excluded.title, date_text = NULL, "
      "key_asset = excluded.key_asset, start_date = excluded.start_date, end_date = "
      "excluded.end_date");
  Statement imported(db,
                     "INSERT OR REPLACE INTO imported_memories (memory, folder) VALUES (?1, ?2)");
  if (!Prepared(upsert, error) || !Prepared(imported, error)) return false;
  for (const ImportedMemory& memory : library.memories) {
    upsert.bind(1, memory.identifier);
    if (memory.title) {
      upsert.bind(2, *memory.title);
    } else {
      upsert.bindNull(2);
    }
    upsert.bind(3, memory.keyAsset);
    upsert.bind(4, memory.startDate);
    upsert.bind(5, memory.endDate);
    if (!Done(upsert, db, error)) return false;
    imported.bind(1, memory.identifier);
    imported.bind(2, memory.folder);
    if (!Done(imported, db, error)) return false;
  }
  return true;
}

// The feed is the imported memories', made anew.
bool WriteFeed(sqlite3* db, const ImportedLibrary& library, std::string* error) {
  if (!Execute(db, "DELETE FROM feed", error)) return false;
  Statement insert(db, "INSERT INTO feed (entry, position, memory) VALUES (?1, ?2, ?3)");
  if (!Prepared(insert, error)) return false;
  for (std::size_t entry = 0; entry < library.feed.size(); ++entry) {
    for (std::size_t position = 0; position < library.feed[entry].size(); ++position) {
      insert.bindInt(1, static_cast<long long>(entry));
      insert.bindInt(2, static_cast<long long>(position));
      insert.bind(3, library.feed[entry][position]);
      if (!Done(insert, db, error)) return false;
    }
  }
  return true;
}

bool WriteFiles(sqlite3* db, const ImportedLibrary& library, std::string* error) {
  if (!Execute(db, "DELETE FROM imported_files", error)) return false;
  Statement insert(
      db,
      "INSERT INTO imported_files (path, size, modified_ns, sha256, capture_time, media_type) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!Prepared(insert, error)) return false;
  for (const auto& [path, file] : library.files) {
    insert.bind(1, path);
    insert.bindInt(2, file.size);
    insert.bindInt(3, file.modifiedNs);
    insert.bind(4, file.sha256);
    insert.bind(5, file.captureTime);
    insert.bind(6, file.mediaType);
    if (!Done(insert, db, error)) return false;
  }
  return true;
}

bool CloudFlag(sqlite3* db, bool cloud, bool* enabled, std::string* error) {
  if (cloud &&
      !Execute(db,
               "INSERT INTO library (key, value) VALUES ('cloud_photo_library_enabled', '1') "
               "ON CONFLICT (key) DO UPDATE SET value = '1'",
               error)) {
    return false;
  }
  Statement read(db, "SELECT value FROM library WHERE key = 'cloud_photo_library_enabled'");
  if (!Prepared(read, error)) return false;
  StatementUse use(read);
  *enabled = read.step() == SQLITE_ROW && !read.isNull(0) && read.textView(0) == "1";
  return true;
}

}  // namespace

bool ReadPreviousImport(sqlite3* db, PreviousImport* previous, std::string* error) {
  Statement files(
      db, "SELECT path, size, modified_ns, sha256, capture_time, media_type FROM imported_files");
  Statement memories(db, "SELECT memory FROM imported_memories");
  if (!Prepared(files, error) || !Prepared(memories, error)) return false;
  int status;
  {
    StatementUse use(files);
    while ((status = files.step()) == SQLITE_ROW) {
      previous->files[files.text(0)] = ImportedFile{files.integer(1), files.integer(2),
                                                    files.text(3), files.text(4), files.text(5)};
    }
  }
  if (status != SQLITE_DONE) {
    *error = LastError(db);
    return false;
  }
  {
    StatementUse use(memories);
    while ((status = memories.step()) == SQLITE_ROW) previous->memories.push_back(memories.text(0));
  }
  if (status != SQLITE_DONE) {
    *error = LastError(db);
    return false;
  }
  return true;
}

bool CanWrite(sqlite3* db, std::string* error) {
  if (sqlite3_db_readonly(db, "main") == 1) {
    *error = "the library cannot be written";
    return false;
  }
  Transaction transaction(db);
  return transaction.begin(error);
}

bool WriteImport(sqlite3* db, const ImportedLibrary& library,
                 std::vector<std::string>* removedAssets, bool* cloudEnabled, std::string* error) {
  Transaction transaction(db);
  std::vector<std::string> removed;
  if (!transaction.begin(error) || !RemoveLeftMemories(db, library, error) ||
      !RemoveLeftAssets(db, library, &removed, error) || !WriteAssets(db, library, error) ||
      !WriteMemories(db, library, error) || !WriteFeed(db, library, error) ||
      !WriteFiles(db, library, error) || !CloudFlag(db, library.cloud, cloudEnabled, error) ||
      !transaction.commit(error)) {
    return false;
  }
  *removedAssets = std::move(removed);
  return true;
}

}  // namespace photos_sqlite
