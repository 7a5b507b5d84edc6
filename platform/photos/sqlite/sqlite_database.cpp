#include "platform/photos/sqlite/sqlite_database.h"

#include <cctype>
#include <climits>

namespace photos_sqlite {

namespace {

// The library's tables. A file made by hand with just these is a valid library.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS library  (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS assets   (local_identifier TEXT PRIMARY KEY,
                                     on_device INTEGER NOT NULL DEFAULT 1,
                                     resource_info TEXT DEFAULT '{}',
                                     download_error TEXT,
                                     resource_path TEXT);
CREATE TABLE IF NOT EXISTS memories (local_identifier TEXT PRIMARY KEY,
                                     title TEXT, date_text TEXT,
                                     key_asset TEXT,
                                     favorite INTEGER NOT NULL DEFAULT 0,
                                     rejected INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS feed     (entry INTEGER NOT NULL, position INTEGER NOT NULL,
                                     memory TEXT NOT NULL REFERENCES memories(local_identifier),
                                     PRIMARY KEY (entry, position));
)sql";

// What the library needs beyond those tables: imported photos' dates, thumbnails and cloud
// resources, and what an import keeps to bring the library up to date the next time. Each
// column is added to a library that lacks it, with its default.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"assets", "thumbnail_path", "ALTER TABLE assets ADD COLUMN thumbnail_path TEXT"},
    {"assets", "resource_url", "ALTER TABLE assets ADD COLUMN resource_url TEXT"},
    {"assets", "resource_size", "ALTER TABLE assets ADD COLUMN resource_size INTEGER"},
    {"assets", "resource_sha256", "ALTER TABLE assets ADD COLUMN resource_sha256 TEXT"},
    {"memories", "start_date", "ALTER TABLE memories ADD COLUMN start_date TEXT"},
    {"memories", "end_date", "ALTER TABLE memories ADD COLUMN end_date TEXT"},
};

constexpr const char* kImportTables = R"sql(
CREATE TABLE IF NOT EXISTS imported_files    (path TEXT PRIMARY KEY, size INTEGER NOT NULL,
                                              modified_ns INTEGER NOT NULL, sha256 TEXT NOT NULL,
                                              capture_time TEXT NOT NULL, media_type TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS imported_memories (memory TEXT PRIMARY KEY, folder TEXT NOT NULL);
)sql";

// The feed in its order with the memory of each place, so that reading the feed never looks up
// the feed's own rows. Added to a library that lacks it.
constexpr const char* kFeedIndex =
    "CREATE INDEX IF NOT EXISTS feed_order ON feed (entry, position, memory)";

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

std::string LastError(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

bool Execute(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = message ? message : LastError(db);
  sqlite3_free(message);
  return false;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement columns(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!columns.ok()) return false;
  columns.bind(1, table);
  columns.bind(2, column);
  return columns.step() == SQLITE_ROW;
}

bool HasIndex(sqlite3* db, const char* table, const char* index) {
  Statement indexes(db,
                    "SELECT 1 FROM sqlite_schema "
                    "WHERE type = 'index' AND tbl_name = ?1 AND name = ?2");
  if (!indexes.ok()) return false;
  indexes.bind(1, table);
  indexes.bind(2, index);
  return indexes.step() == SQLITE_ROW;
}

namespace {

// Adds what is missing in one transaction, so that two processes opening an old library at
// once do not both add a column.
bool AddMissingColumns(sqlite3* db, std::string* error) {
  if (!Execute(db, "BEGIN IMMEDIATE", error)) return false;
  for (const AddedColumn& added : kAddedColumns) {
    if (!HasColumn(db, added.table, added.name) && !Execute(db, added.definition, error)) {
      Execute(db, "ROLLBACK", nullptr);
      return false;
    }
  }
  if (!Execute(db, kImportTables, error) || !Execute(db, kFeedIndex, error) ||
      !Execute(db, "COMMIT", error)) {
    Execute(db, "ROLLBACK", nullptr);
    return false;
  }
  return true;
}

bool IsReadOnly(sqlite3* db) {
  return sqlite3_db_readonly(db, "main") == 1;
}

// A file: URI for a path, so that SQLite takes its parameters; only unreserved bytes stay as they
// are.
std::string FileUri(const std::string& path, const char* parameters) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = path.rfind('/', 0) == 0 ? "file://" : "file:";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 15];
    }
  }
  return uri + "?" + parameters;
}

// SQLite keeps statistics of its memory under a lock of its own at every allocation and release
// unless told not to before its first use; nothing here reads them. Too late (SQLite already in
// use elsewhere in the process) merely leaves them on.
void StopMemoryStatistics() {
  static const bool stopped = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)stopped;
}

Database Open(const std::string& name, int flags, std::string* error) {
  StopMemoryStatistics();
  sqlite3* raw = nullptr;
  int status = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (status != SQLITE_OK) {
    if (error) *error = LastError(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

// The library read-only as it lies. A WAL library whose folder cannot be written has no shared
// memory file to read through; it is then read as unchanging, which it is while nobody can write
// beside it.
Database OpenReadOnly(const std::string& path, int flags) {
  flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY |
          SQLITE_OPEN_URI;
  for (const char* parameters : {"mode=ro", "mode=ro&immutable=1"}) {
    Database db = Open(FileUri(path, parameters), flags, nullptr);
    if (db && Execute(db.get(), "SELECT count(*) FROM sqlite_schema", nullptr)) return db;
  }
  return nullptr;
}

}  // namespace

Database OpenLibraryDatabase(const std::string& path, bool create, std::string* error,
                             bool noFollow) {
  // A connection is only ever used by one thread at a time (the library's under its own mutex, the
  // download service's on its worker), so SQLite need not lock it at every call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0) |
              (noFollow ? SQLITE_OPEN_NOFOLLOW : 0);
  Database db = Open(path, flags, error);
  if (!db) return nullptr;
  // WAL lets the download thread's writes and the host's reads go on side by side.
  std::string reason;
  bool readOnly = IsReadOnly(db.get());
  if (!readOnly && Execute(db.get(), "PRAGMA journal_mode=WAL", &reason) &&
      Execute(db.get(), "PRAGMA synchronous=NORMAL", &reason) &&
      (!create || (Execute(db.get(), kSchema, &reason) && AddMissingColumns(db.get(), &reason)))) {
    return db;
  }
  // Only a library that cannot be written is taken read-only, never one that was merely busy.
  int code = sqlite3_extended_errcode(db.get()) & 0xff;
  db.reset();
  if (readOnly || code == SQLITE_READONLY || code == SQLITE_CANTOPEN) {
    if (Database found = OpenReadOnly(path, flags)) return found;
  }
  if (error) *error = reason.empty() ? "the library cannot be read" : reason;
  return nullptr;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
      SQLITE_OK) {
    error_ = LastError(db);
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept
    : statement_(other.statement_), error_(std::move(other.error_)) {
  other.statement_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = other.statement_;
    error_ = std::move(other.error_);
    other.statement_ = nullptr;
  }
  return *this;
}

void Statement::bind(int index, std::string_view text) {
  if (text.size() > INT_MAX) return;
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void Statement::bindInt(int index, long long value) {
  sqlite3_bind_int64(statement_, index, value);
}

void Statement::bindNull(int index) {
  sqlite3_bind_null(statement_, index);
}

int Statement::step() {
  return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

void Statement::reset() {
  if (!statement_) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

long long Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string Statement::text(int column) const {
  const unsigned char* bytes = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))
               : std::string();
}

std::string_view Statement::textView(int column) const {
  const unsigned char* bytes = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(size))
               : std::string_view();
}

bool Statement::textOrNull(int column, std::string_view* text) const {
  const unsigned char* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) {
    // Without text SQLite could not make it, or the value is NULL: only the type tells.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return false;
    *text = std::string_view();
    return true;
  }
  *text = std::string_view(reinterpret_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  return true;
}

}  // namespace photos_sqlite
