// SQL on a library file through a connection of the test's own, as a person with sqlite3 would.
#pragma once

#include <string>

// The photo library's tables exactly as the host notes give them: a file holding just these is a
// valid library.
inline const std::string kLibraryTablesSql =
    "CREATE TABLE library (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE assets (local_identifier TEXT PRIMARY KEY, on_device INTEGER NOT NULL DEFAULT 1,"
    "  resource_info TEXT DEFAULT '{}', download_error TEXT, resource_path TEXT);"
    "CREATE TABLE memories (local_identifier TEXT PRIMARY KEY, title TEXT, date_text TEXT, "
    "key_asset TEXT,"
    "  favorite INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE feed (entry INTEGER NOT NULL, position INTEGER NOT NULL,"
    "  memory TEXT NOT NULL REFERENCES memories(local_identifier), PRIMARY KEY (entry, position));";

// Runs statements; a failure is a test failure.
void Sql(const std::string& path, const std::string& sql);
// Rows as lines, columns joined by "|", NULL as "NULL".
std::string Query(const std::string& path, const std::string& sql);
