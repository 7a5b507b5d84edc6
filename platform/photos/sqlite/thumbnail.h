// A photo's thumbnail: the JPEG or PNG decoded at the smallest scale that still fills the card
// (libjpeg-turbo's scaled decoding, so a large photo is never decoded whole), fitted into a
// square (aspect kept, never enlarged), turned upright by its EXIF orientation and written as a
// JPEG.
#pragma once

#include <string>
#include <string_view>

namespace photos_sqlite {

constexpr int kThumbnailSide = 640;
constexpr int kThumbnailQuality = 85;

struct Thumbnail {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// False with a reason when the bytes are no JPEG or PNG that can be decoded, or too large.
// orientation is EXIF's, 1 to 8.
bool MakeThumbnail(std::string_view photo, int orientation, Thumbnail* thumbnail,
                   std::string* error, int side = kThumbnailSide);

}  // namespace photos_sqlite
