// Photos made by the tests: JPEG and PNG files of given pixels, with EXIF data written here
// (orientation, DateTime, DateTimeOriginal), and the decoding of a thumbnail to check it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const;
};

struct ExifFields {
  std::optional<int> orientation = {};
  std::optional<std::string> dateTime = {};          // EXIF's "YYYY:MM:DD HH:MM:SS"
  std::optional<std::string> dateTimeOriginal = {};  // the same
};

Image MakeImage(int width, int height, const std::function<Rgb(int x, int y)>& pixel);
// Red, green, blue and white quarters: top left, top right, bottom left, bottom right.
Image Quarters(int width, int height);

// The TIFF data of an EXIF block holding the fields (little-endian).
std::string ExifTiff(const ExifFields& fields);
std::string JpegFile(const Image& image, const ExifFields& fields = {});
std::string PngFile(const Image& image, const ExifFields& fields = {});
// SHA-256 in lower-case hex, computed here apart from the code under test.
std::string Sha256(const std::string& bytes);
// The decoded JPEG; an empty image when it is none.
Image DecodeJpegFile(const std::string& bytes);
