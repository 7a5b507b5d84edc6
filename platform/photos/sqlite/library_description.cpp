#include "platform/photos/sqlite/library_description.h"

#include <climits>
#include <vector>

#include "platform/photos/sqlite/sqlite_database.h"

namespace photos_sqlite {

namespace {

using Json = nlohmann::ordered_json;

// A value of the description that a column takes: text, an integer, or NULL.
struct Column {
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

bool FlagColumn(const Json& object, const char* name, Column* column, std::string* error) {
  auto found = object.find(name);
  if (found == object.end()) return true;
  if (found->is_boolean()) {
    column->kind = Column::Integer;
    column->integer = found->get<bool>() ? 1 : 0;
  } else if (found->is_number_integer() &&
             !(found->is_number_unsigned() && found->get<unsigned long long>() > LLONG_MAX)) {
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
    column->kind = Column::Text;
    column->text = std::to_string(value.get<unsigned long long>());
  } else if (value.is_number_integer()) {
    column->kind = Column::Text;
    column->text = std::to_string(value.get<long long>());
  } else {
    return false;
  }
  return true;
}

const Json* ArrayMember(const Json& description, const char* name, std::string* error) {
  auto found = description.find(name);
  if (found == description.end()) return nullptr;
  if (!found->is_array()) *error = std::string("\"") + name + "\" must be an array";
  return found->is_array() ? &*found : nullptr;
}

bool Step(sqlite3* db, Statement& statement, const std::string& what, std::string* error) {
  if (statement.step() == SQLITE_DONE) return true;
  *error = what + ": " + LastError(db);
  return false;
}

// A table's column that a description's row may give: a text (or null), or a flag.
struct RowColumn {
  const char* name;
  bool isFlag;
};

const std::vector<RowColumn> kAssetColumns = {{"on_device", true},
                                              {"resource_info", false},
                                              {"download_error", false},
                                              {"resource_path", false}};
const std::vector<RowColumn> kMemoryColumns = {{"title", false},
                                               {"date_text", false},
                                               {"key_asset", false},
                                               {"favorite", true},
                                               {"rejected", true}};

bool AddLibraryValues(sqlite3* db, const Json& description, std::string* error) {
  auto found = description.find("library");
  if (found == description.end()) return true;
  if (!found->is_object()) {
    *error = "\"library\" must be an object";
    return false;
  }
  Statement insert(db, "INSERT INTO library (key, value) VALUES (?1, ?2)");
  for (auto entry = found->begin(); entry != found->end(); ++entry) {
    Column value;
    if (!LibraryValue(entry.value(), &value)) {
      *error =
          "library value \"" + entry.key() + "\" must be a string, an integer, a boolean or null";
      return false;
    }
    StatementUse use(insert);
    insert.bind(1, entry.key());
    Bind(insert, 2, value);
    if (!Step(db, insert, "library value \"" + entry.key() + "\"", error)) return false;
  }
  return true;
}

// The columns a row gives and their values, after its local_identifier (?1).
struct GivenColumns {
  std::string names = "local_identifier";
  std::string places = "?1";
  std::vector<Column> values;
};

// Left-out columns keep the table's defaults: each row names only the columns it gives.
bool ReadGivenColumns(const Json& row, const std::vector<RowColumn>& columns, GivenColumns* given,
                      std::string* error) {
  for (const RowColumn& wanted : columns) {
    Column column;
    bool read = wanted.isFlag ? FlagColumn(row, wanted.name, &column, error)
                              : TextColumn(row, wanted.name, &column, error);
    if (!read) return false;
    if (column.kind == Column::Absent) continue;
    given->values.push_back(column);
    given->names += std::string(", ") + wanted.name;
    given->places += ", ?" + std::to_string(given->values.size() + 1);
  }
  return true;
}

bool InsertRow(sqlite3* db, const char* table, const Json& row,
               const std::vector<RowColumn>& columns, std::string* error) {
  if (!row.is_object()) {
    *error = std::string("every entry of \"") + table + "\" must be an object";
    return false;
  }
  auto identifier = row.find("local_identifier");
  if (identifier == row.end() || !identifier->is_string()) {
    *error = std::string("an entry of \"") + table + "\" has no \"local_identifier\" string";
    return false;
  }
  GivenColumns given;
  if (!ReadGivenColumns(row, columns, &given, error)) return false;
  // Only fixed column names go into the SQL text; every value is a parameter.
  std::string sql =
      std::string("INSERT INTO ") + table + " (" + given.names + ") VALUES (" + given.places + ")";
  Statement insert(db, sql.c_str());
  if (!insert.ok()) {
    *error = LastError(db);
    return false;
  }
  insert.bind(1, identifier->get<std::string>());
  for (std::size_t i = 0; i < given.values.size(); ++i) {
    Bind(insert, static_cast<int>(i) + 2, given.values[i]);
  }
  return Step(db, insert, std::string(table) + " entry \"" + identifier->get<std::string>() + "\"",
              error);
}

bool AddRows(sqlite3* db, const Json& description, const char* table,
             const std::vector<RowColumn>& columns, std::string* error) {
  const Json* rows = ArrayMember(description, table, error);
  if (rows == nullptr) return error->empty();
  for (const Json& row : *rows) {
    if (!InsertRow(db, table, row, columns, error)) return false;
  }
  return true;
}

// One entry of the feed: its memories, each of which the memories table must hold.
bool AddFeedEntry(sqlite3* db, const Json& memories, std::size_t entry, Statement& insert,
                  Statement& known, std::string* error) {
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
      StatementUse use(known);
      known.bind(1, memory);
      if (known.step() != SQLITE_ROW) {
        *error = "the feed names an unknown memory \"" + memory + "\"";
        return false;
      }
    }
    StatementUse use(insert);
    insert.bindInt(1, static_cast<long long>(entry));
    insert.bindInt(2, static_cast<long long>(position));
    insert.bind(3, memory);
    if (!Step(db, insert, "feed entry", error)) return false;
  }
  return true;
}

bool AddFeed(sqlite3* db, const Json& description, std::string* error) {
  const Json* feed = ArrayMember(description, "feed", error);
  if (feed == nullptr) return error->empty();
  Statement insert(db, "INSERT INTO feed (entry, position, memory) VALUES (?1, ?2, ?3)");
  Statement known(db, "SELECT 1 FROM memories WHERE local_identifier = ?1");
  for (std::size_t entry = 0; entry < feed->size(); ++entry) {
    if (!AddFeedEntry(db, (*feed)[entry], entry, insert, known, error)) return false;
  }
  return true;
}

}  // namespace

bool FillFromDescription(sqlite3* db, const Json& description, std::string* error) {
  if (!description.is_object()) {
    *error = "the description must be a JSON object";
    return false;
  }
  return AddLibraryValues(db, description, error) &&
         AddRows(db, description, "assets", kAssetColumns, error) &&
         AddRows(db, description, "memories", kMemoryColumns, error) &&
         AddFeed(db, description, error);
}

}  // namespace photos_sqlite
