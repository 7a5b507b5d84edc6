// What an import reads of a photo besides its pixels: the capture time and orientation its EXIF
// data holds (libexif), for JPEG and for PNG (an eXIf chunk).
#pragma once

#include <string>
#include <string_view>

namespace photos_sqlite {

struct PhotoMetadata {
  // DateTimeOriginal, else DateTime, as "YYYY-MM-DDTHH:MM:SS"; empty when neither is a valid time.
  std::string captureTime;
  // EXIF orientation, 1 to 8; 1 when missing or out of range.
  int orientation = 1;
};

// Any bytes: a file that holds no EXIF data, or malformed data, yields the defaults.
PhotoMetadata ReadPhotoMetadata(std::string_view photo);

// "YYYY:MM:DD HH:MM:SS" (EXIF's form, optionally NUL-terminated) as "YYYY-MM-DDTHH:MM:SS"; empty
// when it is no valid time.
std::string ExifTimeToIso(std::string_view exifTime);

}  // namespace photos_sqlite
