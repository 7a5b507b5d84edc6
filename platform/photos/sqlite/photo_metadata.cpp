/*
 * Picks the bytes that may hold EXIF data by the photo's signature, lets libexif parse them, and
 * turns the capture time and orientation into checked values. A JPEG is handed over as its leading
 * bytes, while a PNG's chunks are walked first to cut out the EXIF data. Both ways meet in one
 * load, after which the entries are looked up by tag. Bytes of neither kind leave an empty time
 * and orientation 1.
 */
#include "platform/photos/sqlite/photo_metadata.h"

#include <libexif/exif-data.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace photos_sqlite {

namespace {

// The EXIF segment lies among a JPEG's first markers; what follows is image data.
constexpr std::size_t kMaxJpegMetadataBytes = 1024 * 1024;
// An eXIf chunk larger than this is passed over.
constexpr std::uint32_t kMaxPngExifBytes = 1024 * 1024;

struct FreeExif {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};
using Exif = std::unique_ptr<ExifData, FreeExif>;

// The caller checks the length first, as at + count is not compared with the text's size; value is
// left untouched on false.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int* value) {
  int result = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // So February has 28 days in 1900 and 29 in 2000.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The TIFF data of a PNG's eXIf chunk, prefixed as libexif takes it; empty when there is none.
std::string PngExif(std::string_view png) {
  std::size_t at = 8;  // past the signature
  // Beyond its data a chunk takes 12 bytes: length, type and checksum, four each.
  while (at + 12 <= png.size()) {
    auto* header = reinterpret_cast<const unsigned char*>(png.data() + at);
    std::uint32_t length = BigEndian32(header);
    std::string_view type = png.substr(at + 4, 4);
    // The loop condition keeps this subtraction from wrapping; a chunk that claims more data than
    // is left ends the search.
    if (length > png.size() - at - 12) return {};
    if (type == "eXIf") {
      if (length > kMaxPngExifBytes) return {};
      // The count of 6 is needed because the prefix holds NUL bytes, at which a plain conversion
      // would stop.
      return std::string("Exif\0\0", 6) + std::string(png.substr(at + 8, length));
    }
    if (type == "IDAT" || type == "IEND") return {};  // eXIf comes before the image data
    at += 12 + std::size_t{length};
  }
  return {};
}

std::string EntryTime(ExifContent* content, ExifTag tag) {
  ExifEntry* entry = content ? exif_content_get_entry(content, tag) : nullptr;
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data) return {};
  return ExifTimeToIso(std::string_view(reinterpret_cast<const char*>(entry->data), entry->size));
}

int Orientation(ExifData* data) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2 ||
      !entry->data) {
    return 1;
  }
  // TIFF data names its own byte order, so the two bytes cannot be read directly.
  int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
  return value >= 1 && value <= 8 ? value : 1;
}

}  // namespace

std::string ExifTimeToIso(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return {};
  }
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || !Digits(text, 5, 2, &month) || !Digits(text, 8, 2, &day) ||
      !Digits(text, 11, 2, &hour) || !Digits(text, 14, 2, &minute) ||
      !Digits(text, 17, 2, &second)) {
    return {};
  }
  // Digits accepts no sign, so the time parts need only upper bounds. The month is checked before
  // DaysInMonth uses it as an index; 2023:02:29 is refused here.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return {};
  }
  std::string iso(text);
  iso[4] = '-';
  iso[7] = '-';
  iso[10] = 'T';
  return iso;
}

PhotoMetadata ReadPhotoMetadata(std::string_view photo) {
  PhotoMetadata metadata;
  std::string pngExif;
  // Only a view: pngExif is declared outside the branches so that its bytes outlive the load.
  std::string_view source;
  if (photo.size() >= 3 && std::memcmp(photo.data(), "\xff\xd8\xff", 3) == 0) {
    source = photo.substr(0, kMaxJpegMetadataBytes);
  } else if (photo.size() >= 8 && std::memcmp(photo.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    pngExif = PngExif(photo);
    source = pngExif;
  }
  if (source.empty()) return metadata;
  Exif data(exif_data_new());
  if (!data) return metadata;
  // libexif's fixing of the data would add a missing DateTime as the current time.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(source.data()),
                      static_cast<unsigned int>(source.size()));
  metadata.captureTime = EntryTime(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
  // An original time that is present but invalid, such as "0000:00:00 00:00:00", also falls back
  // to DateTime.
  if (metadata.captureTime.empty())
    metadata.captureTime = EntryTime(data->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME);
  metadata.orientation = Orientation(data.get());
  return metadata;
}

}  // namespace photos_sqlite
