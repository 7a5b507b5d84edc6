// SQL on a library file through a connection of the test's own, as a person with sqlite3 would.
#pragma once

#include <string>

// Runs statements; a failure is a test failure.
void Sql(const std::string& path, const std::string& sql);
// Rows as lines, columns joined by "|", NULL as "NULL".
std::string Query(const std::string& path, const std::string& sql);
