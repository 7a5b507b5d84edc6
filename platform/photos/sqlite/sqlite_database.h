// Small owners for a SQLite connection and its prepared statements. Every value that comes from
// outside is bound as a parameter; no SQL text is ever built from data.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace photos_sqlite {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// Opens (creating when asked) a library file, switches it to WAL, sets a busy time-out and makes
// sure the library's tables exist. A library that cannot be written where it lies (its folder or
// file is read-only) is opened read-only as it is: reads work, and every change fails with
// SQLite's own message. Null and a reason on failure. noFollow refuses a symbolic link at path.
Database OpenLibraryDatabase(const std::string& path, bool create, std::string* error,
                             bool noFollow = false);

// One prepared statement, kept for the life of its connection and reset after every use.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  bool ok() const { return statement_ != nullptr; }
  // Why the statement could not be prepared (SQLite's message then), or "".
  const std::string& error() const { return error_; }
  void bind(int index, std::string_view text);
  void bindInt(int index, long long value);
  void bindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Clears bindings and rewinds; called before each use.
  void reset();

  bool isNull(int column) const;
  long long integer(int column) const;
  std::string text(int column) const;
  // The same text without a copy; valid until the statement steps again or is reset.
  std::string_view textView(int column) const;
  // The same in one look for a column that may be NULL: false for NULL.
  bool textOrNull(int column, std::string_view* text) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
  std::string error_;
};

// Resets a statement when it goes out of scope, so that no read stays open between calls. Every
// use goes through one, so a statement is always found reset.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : statement_(statement) {}
  ~StatementUse() { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  Statement& statement_;
};

bool Execute(sqlite3* db, const char* sql, std::string* error);
// True when the table has the column (a library opened read-only may lack the newer ones).
bool HasColumn(sqlite3* db, const char* table, const char* column);
// The same for an index of the table (a library opened read-only may lack the newer ones).
bool HasIndex(sqlite3* db, const char* table, const char* index);
std::string LastError(sqlite3* db);

}  // namespace photos_sqlite
