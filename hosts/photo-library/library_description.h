// A photo library described as JSON, written into a new SQLite library file or read back from
// one:
//   {"library":{"cloud_photo_library_enabled":"1", ...},
//    "assets":[{"local_identifier":"A1","on_device":true,"resource_info":"{}",
//               "download_error":null,"resource_path":null}, ...],
//    "memories":[{"local_identifier":"M1","title":"...","date_text":"...","key_asset":"A1",
//                 "favorite":false,"rejected":false}, ...],
//    "feed":[["M1","M2"],["M3"]]}
// Every member may be left out; a left-out column takes its default.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Creates the library file at path from the description, all or nothing. False with a reason
// when the file exists, the description is malformed or the file cannot be written; a file
// that could not be completed is removed.
bool CreateLibrary(const std::string& path, const nlohmann::ordered_json& description, std::string* error);

// The description of the library at path, in the form CreateLibrary takes.
bool DescribeLibrary(const std::string& path, nlohmann::ordered_json* description, std::string* error);
