/*
 * Hands the opening to SQLitePhotoLibrary, so callers depend only on the PhotoLibrary interface.
 */
#include "platform/photos/sqlite/photo_library.h"

#include "platform/photos/sqlite/sqlite_photo_library.h"

namespace photos_sqlite {

Ref<PhotoLibrary> OpenPhotoLibrary(const std::string& path, std::string* error) {
  return SQLitePhotoLibrary::open(path, error);
}

}  // namespace photos_sqlite
