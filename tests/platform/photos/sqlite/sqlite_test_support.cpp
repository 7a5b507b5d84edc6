/*
 * Runs SQL text against a database file, opening and closing a fresh connection in each call, so
 * calls share nothing but the file. One function reports errors to GoogleTest, the other answers
 * the rows as text.
 */
#include "tests/platform/photos/sqlite/sqlite_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(status, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "<cannot open>";
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(
      db, sql.c_str(),
      [](void* text, int columns, char** values, char**) {
        auto* result = static_cast<std::string*>(text);
        for (int i = 0; i < columns; ++i) {
          if (i > 0) *result += "|";
          *result += values[i] ? values[i] : "NULL";
        }
        *result += "\n";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}
