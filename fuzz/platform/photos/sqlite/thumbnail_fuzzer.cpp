// Any bytes as a photo, its first byte choosing the orientation: the thumbnailer answers without
// a fault, and a thumbnail it makes fits the square and is a JPEG.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/photos/sqlite/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int orientation = data[0] % 10;  // 0 and 9 are out of range on purpose
  std::string_view photo(reinterpret_cast<const char*>(data + 1), size - 1);
  photos_sqlite::Thumbnail thumbnail;
  std::string error;
  // A small square keeps each run fast; the arithmetic is the same.
  if (!photos_sqlite::MakeThumbnail(photo, orientation, &thumbnail, &error, 64)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (thumbnail.width < 1 || thumbnail.height < 1 || thumbnail.width > 64 || thumbnail.height > 64)
    std::abort();
  if (thumbnail.jpeg.compare(0, 3, "\xff\xd8\xff") != 0) std::abort();
  return 0;
}
