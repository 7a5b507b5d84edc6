/*
 * Fills a new SQLite file from a JSON description and builds the same form of JSON back from a
 * file. CreateLibrary makes the file, opens it as a database and runs Fill inside one transaction.
 * Fill checks each value as it reaches it and binds it to an insert, writing the memories before
 * the feed that refers to them. DescribeLibrary goes the other way with one ordered query per
 * table. Failures come back as false with the reason in the caller's error string, which must be
 * empty on entry because Fill also reads it to detect failure.
 */
#include "hosts/photo-library/library_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/photos/sqlite/sqlite_database.h"

using Json = nlohmann::ordered_json;
using photos_sqlite::Database;
using photos_sqlite::Statement;

namespace {

// A value of the description that a column takes: text, an integer, or NULL.
struct Column {
  // Absent and Null differ for a table row: an absent member leaves its column out of the INSERT,
  // while an explicit null writes NULL in place of the default.
  enum Kind { Absent, Null, Text, Integer } kind = Absent;
  std::string text;
  long long integer = 0;
};

void Bind(Statement& statement, int index, const Column& column) {
  switch (column.kind) {
    case Column::Text: statement.bind(index, column.text); break;
    case Column::Integer: statement.bindInt(index, column.integer); break;
    case Column::Absent:
    case Column::Null: statement.bindNull(index); break;
  }
}

// A missing member is a success that leaves the column Absent, which is how insertRow knows to
// skip it.
bool TextColumn(const Json& object, const char* name, Column* column, std::string* error) {
  auto found = object.find(name);
  if (found == object.end()) return true;
  if (found->is_null()) {
    column->kind = Column::Null;
  } else if (found->is_string()) {
    column->kind = Column::Text;
    column->text = found->get<std::string>();
  } else {
    *error = std::string("\"") + name + "\" must be a string or null";
    return false;
  }
  return true;
}

// Unlike TextColumn this refuses null. Integers are stored unchanged, so 2 stays 2, but one above
// LLONG_MAX would not survive the conversion to long long: 9223372036854775807 passes and
// 9223372036854775808 is refused. A number written as 1.0 is a floating-point value and is refused
// too.
bool FlagColumn(const Json& object, const char* name, Column* column, std::string* error) {
  auto found = object.find(name);
  if (found == object.end()) return true;
  if (found->is_boolean()) {
    column->kind = Column::Integer;
    column->integer = found->get<bool>() ? 1 : 0;
  } else if (found->is_number_integer() && !(found->is_number_unsigned() && found->get<unsigned long long>() > LLONG_MAX)) {
    column->kind = Column::Integer;
    column->integer = found->get<long long>();
  } else {
    *error = std::string("\"") + name + "\" must be true, false or an integer";
    return false;
  }
  return true;
}

// Library values are text: numbers are written as their digits, booleans as 1 or 0.
bool LibraryValue(const Json& value, Column* column) {
  if (value.is_null()) {
    column->kind = Column::Null;
  } else if (value.is_string()) {
    column->kind = Column::Text;
    column->text = value.get<std::string>();
  } else if (value.is_boolean()) {
    column->kind = Column::Text;
    column->text = value.get<bool>() ? "1" : "0";
  } else if (value.is_number_unsigned()) {
    // is_number_integer is true for unsigned numbers as well, so they are taken first;
    // 18446744073709551615 then keeps its digits instead of going through long long.
    column->kind = Column::Text;
    column->text = std::to_string(value.get<unsigned long long>());
  } else if (value.is_number_integer()) {
    column->kind = Column::Text;
    column->text = std::to_string(value.get<long long>());
  } else {
    // Fractions, arrays and objects end here.
    return false;
  }
  return true;
}

// Null means either a missing member, which is allowed, or one of the wrong type, which also sets
// the error. Fill therefore looks at the error string after each array before it goes on.
const Json* ArrayMember(const Json& description, const char* name, std::string* error) {
  auto found = description.find(name);
  if (found == description.end()) return nullptr;
  if (!found->is_array()) *error = std::string("\"") + name + "\" must be an array";
  return found->is_array() ? &*found : nullptr;
}

// For statements that return no rows: a successful INSERT ends in SQLITE_DONE, and any other
// result counts as failure.
bool Step(sqlite3* db, Statement& statement, const std::string& what, std::string* error) {
  if (statement.step() == SQLITE_DONE) return true;
  *error = what + ": " + photos_sqlite::LastError(db);
  return false;
}

bool Fill(sqlite3* db, const Json& description, std::string* error) {
  if (!description.is_object()) {
    *error = "the description must be a JSON object";
    return false;
  }
  if (auto found = description.find("library"); found != description.end()) {
    if (!found->is_object()) {
      *error = "\"library\" must be an object";
      return false;
    }
    Statement insert(db, "INSERT INTO library (key, value) VALUES (?1, ?2)");
    for (auto entry = found->begin(); entry != found->end(); ++entry) {
      Column value;
      if (!LibraryValue(entry.value(), &value)) {
        *error = "library value \"" + entry.key() + "\" must be a string, an integer, a boolean or null";
        return false;
      }
      // The use is limited to one entry, because the same prepared insert is bound and stepped
      // again for the next.
      photos_sqlite::StatementUse use(insert);
      insert.bind(1, entry.key());
      Bind(insert, 2, value);
      if (!Step(db, insert, "library value \"" + entry.key() + "\"", error)) return false;
    }
  }

  // Left-out columns keep the table's defaults: each row names only the columns it gives.
  auto insertRow = [&](const char* table, const Json& row, const std::vector<std::pair<const char*, bool>>& columns) {
    if (!row.is_object()) {
      *error = std::string("every entry of \"") + table + "\" must be an object";
      return false;
    }
    auto identifier = row.find("local_identifier");
    if (identifier == row.end() || !identifier->is_string()) {
      *error = std::string("an entry of \"") + table + "\" has no \"local_identifier\" string";
      return false;
    }
    std::string names = "local_identifier";
    std::string places = "?1";
    std::vector<Column> values;
    for (const auto& [name, isFlag] : columns) {
      Column column;
      if (!(isFlag ? FlagColumn(row, name, &column, error) : TextColumn(row, name, &column, error))) return false;
      if (column.kind == Column::Absent) continue;
      // The value is stored first, so size() + 1 is its parameter number, ?1 being the identifier.
      // An asset giving only on_device and resource_path ends with the places "?1, ?2, ?3", and
      // its values at indexes 0 and 1 are later bound as parameters 2 and 3.
      values.push_back(column);
      names += std::string(", ") + name;
      places += ", ?" + std::to_string(values.size() + 1);
    }
    // Only fixed column names go into the SQL text; every value is a parameter.
    std::string sql = std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + places + ")";
    Statement insert(db, sql.c_str());
    if (!insert.ok()) {
      *error = photos_sqlite::LastError(db);
      return false;
    }
    insert.bind(1, identifier->get<std::string>());
    for (std::size_t i = 0; i < values.size(); ++i) Bind(insert, static_cast<int>(i) + 2, values[i]);
    return Step(db, insert, std::string(table) + " entry \"" + identifier->get<std::string>() + "\"", error);
  };

  if (const Json* assets = ArrayMember(description, "assets", error)) {
    for (const Json& asset : *assets) {
      if (!insertRow("assets", asset,
                     {{"on_device", true}, {"resource_info", false}, {"download_error", false}, {"resource_path", false}}))
        return false;
    }
  }
  if (!error->empty()) return false;
  if (const Json* memories = ArrayMember(description, "memories", error)) {
    for (const Json& memory : *memories) {
      if (!insertRow("memories", memory,
                     {{"title", false}, {"date_text", false}, {"key_asset", false}, {"favorite", true}, {"rejected", true}}))
        return false;
    }
  }
  if (!error->empty()) return false;
  if (const Json* feed = ArrayMember(description, "feed", error)) {
    Statement insert(db, "INSERT INTO feed (entry, position, memory) VALUES (?1, ?2, ?3)");
    // This sees the memories of the same description because they were inserted earlier on this
    // connection; with the feed written first, its names would be refused as unknown.
    Statement known(db, "SELECT 1 FROM memories WHERE local_identifier = ?1");
    // The array indexes become the sort keys: [["M1","M2"],["M3"]] gives the rows (0, 0, M1), (0,
    // 1, M2) and (1, 0, M3). An empty entry adds no row.
    for (std::size_t entry = 0; entry < feed->size(); ++entry) {
      const Json& memories = (*feed)[entry];
      if (!memories.is_array()) {
        *error = "every entry of \"feed\" must be an array of memory identifiers";
        return false;
      }
      for (std::size_t position = 0; position < memories.size(); ++position) {
        if (!memories[position].is_string()) {
          *error = "every entry of \"feed\" must be an array of memory identifiers";
          return false;
        }
        std::string memory = memories[position].get<std::string>();
        {
          photos_sqlite::StatementUse use(known);
          known.bind(1, memory);
          if (known.step() != SQLITE_ROW) {
            *error = "the feed names an unknown memory \"" + memory + "\"";
            return false;
          }
        }
        photos_sqlite::StatementUse use(insert);
        insert.bindInt(1, static_cast<long long>(entry));
        insert.bindInt(2, static_cast<long long>(position));
        insert.bind(3, memory);
        if (!Step(db, insert, "feed entry", error)) return false;
      }
    }
  }
  return error->empty();
}

// SQLite keeps its logs and journal beside the database under these suffixes, and one left behind
// could be taken for part of a later database of the same name. Unlinking a file that is not there
// fails harmlessly.
void RemoveLibraryFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

Json TextOrNull(const Statement& statement, int column) {
  return statement.isNull(column) ? Json(nullptr) : Json(statement.text(column));
}

}  // namespace

bool CreateLibrary(const std::string& path, const Json& description, std::string* error) {
  // The file is made here, never through a link planted at the path, and SQLite then opens
  // that same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EEXIST ? path + " exists already" : path + ": " + std::strerror(errno);
    return false;
  }
  struct stat made {};
  // Device and inode number identify the file made here, so they can be compared with what the
  // path leads to once SQLite has opened it by name.
  bool statted = ::fstat(fd, &made) == 0;
  ::close(fd);
  Database db = statted ? photos_sqlite::OpenLibraryDatabase(path, true, error, true) : nullptr;
  struct stat opened {};
  if (db && (::lstat(path.c_str(), &opened) != 0 || opened.st_dev != made.st_dev || opened.st_ino != made.st_ino)) {
    // Someone replaced the file meanwhile: what lies at the path now is not ours to fill or remove.
    *error = path + " was replaced while it was being created";
    return false;
  }
  if (!db) {
    if (!statted) *error = path + ": " + std::strerror(errno);
    RemoveLibraryFiles(path);
    return false;
  }
  // The chain stops at the first failure, so COMMIT is reached only when Fill has accepted the
  // whole description.
  bool filled = photos_sqlite::Execute(db.get(), "BEGIN IMMEDIATE", error) && Fill(db.get(), description, error) &&
                photos_sqlite::Execute(db.get(), "COMMIT", error);
  // The connection is let go before the files are removed, so that SQLite is not still working on
  // them.
  db.reset();
  if (!filled) RemoveLibraryFiles(path);
  return filled;
}

bool DescribeLibrary(const std::string& path, Json* description, std::string* error) {
  sqlite3* raw = nullptr;
  int status = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // sqlite3_open_v2 usually gives a handle even when it fails, and that handle must be closed too,
  // so db takes it before the status is examined. The error message is also read from it.
  Database db(raw);
  if (status != SQLITE_OK) {
    *error = photos_sqlite::LastError(raw);
    return false;
  }
  auto prepare = [&](const char* sql, Statement* statement) {
    *statement = Statement(db.get(), sql);
    if (!statement->ok()) *error = photos_sqlite::LastError(db.get());
    return statement->ok();
  };

  // The result is gathered here and moved to the caller at the very end, so a failed prepare
  // leaves the caller's description untouched.
  Json out = Json::object();
  Statement rows;
  if (!prepare("SELECT key, value FROM library ORDER BY key", &rows)) return false;
  Json library = Json::object();
  while (rows.step() == SQLITE_ROW) library[rows.text(0)] = TextOrNull(rows, 1);
  out["library"] = std::move(library);

  // In a library filled by CreateLibrary the rowid follows the order of insertion, so assets, and
  // memories below, come back in the order of their description.
  if (!prepare("SELECT local_identifier, on_device, resource_info, download_error, resource_path FROM assets "
               "ORDER BY rowid",
               &rows))
    return false;
  Json assets = Json::array();
  while (rows.step() == SQLITE_ROW) {
    Json asset = Json::object();
    asset["local_identifier"] = rows.text(0);
    // Any nonzero number reads as true, so a flag given as 2 comes back as true.
    asset["on_device"] = rows.integer(1) != 0;
    asset["resource_info"] = TextOrNull(rows, 2);
    asset["download_error"] = TextOrNull(rows, 3);
    asset["resource_path"] = TextOrNull(rows, 4);
    assets.push_back(std::move(asset));
  }
  out["assets"] = std::move(assets);

  if (!prepare("SELECT local_identifier, title, date_text, key_asset, favorite, rejected FROM memories ORDER BY rowid",
               &rows))
    return false;
  Json memories = Json::array();
  while (rows.step() == SQLITE_ROW) {
    Json memory = Json::object();
    memory["local_identifier"] = rows.text(0);
    memory["title"] = TextOrNull(rows, 1);
    memory["date_text"] = TextOrNull(rows, 2);
    memory["key_asset"] = TextOrNull(rows, 3);
    memory["favorite"] = rows.integer(4) != 0;
    memory["rejected"] = rows.integer(5) != 0;
    memories.push_back(std::move(memory));
  }
  out["memories"] = std::move(memories);

  if (!prepare("SELECT entry, memory FROM feed ORDER BY entry, position", &rows)) return false;
  Json feed = Json::array();
  bool first = true;
  long long current = 0;
  while (rows.step() == SQLITE_ROW) {
    // Rows arrive sorted by entry, so a changed number starts a new inner array. The first row
    // needs its own test: its entry is normally 0, equal to the initial current, and back() on an
    // empty feed would have no array to add to.
    if (first || rows.integer(0) != current) feed.push_back(Json::array());
    first = false;
    current = rows.integer(0);
    feed.back().push_back(rows.text(1));
  }
  out["feed"] = std::move(feed);
  *description = std::move(out);
  return true;
}
