// The folder import's own bounds and names; what the tools call of it is in library_file.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/photos/sqlite/library_file.h"

namespace photos_sqlite {

// Bounds of one import.
constexpr std::size_t kMaxImportPhotoBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxImportPhotos = 1000000;
// Regular files of any kind the walk lists before it gives up.
constexpr std::size_t kMaxImportFiles = 4 * kMaxImportPhotos;

// The cache folder of a library: the library's path with ".cache" after it.
std::string CacheFolderOf(const std::string& library);

}  // namespace photos_sqlite
