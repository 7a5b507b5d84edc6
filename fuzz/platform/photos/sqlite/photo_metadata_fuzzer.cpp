// Any bytes as a photo's file: the EXIF reading answers without a fault, and what it answers
// holds together: a capture time in the library's form, an orientation of EXIF's eight.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/photos/sqlite/photo_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  photos_sqlite::PhotoMetadata metadata = photos_sqlite::ReadPhotoMetadata(bytes);
  if (metadata.orientation < 1 || metadata.orientation > 8) std::abort();
  const std::string& time = metadata.captureTime;
  if (!time.empty() && (time.size() != 19 || time[4] != '-' || time[10] != 'T')) std::abort();
  // The time text alone, as EXIF holds it.
  std::string iso = photos_sqlite::ExifTimeToIso(bytes);
  if (!iso.empty() && iso.size() != 19) std::abort();
  return 0;
}
