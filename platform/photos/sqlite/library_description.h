// Writes a library's JSON description (its form is in library_file.h) into the tables of a new
// library file, inside the caller's transaction.
#pragma once

#include <sqlite3.h>

#include <string>

#include <nlohmann/json.hpp>

namespace photos_sqlite {

// False with the first reason the description or the file gives: a member of the wrong type, a
// row SQLite refuses, a feed that names an unknown memory.
bool FillFromDescription(sqlite3* db, const nlohmann::ordered_json& description,
                         std::string* error);

}  // namespace photos_sqlite
