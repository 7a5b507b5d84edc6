// What photo-library show prints: a library's contents as a description of the form that
// photo-library create takes.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/photos/sqlite/library_file.h"

nlohmann::ordered_json LibraryJson(const photos_sqlite::LibraryContents& contents);
