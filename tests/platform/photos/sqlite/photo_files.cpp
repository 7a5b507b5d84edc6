/*
 * Makes small photos in memory for the tests, reads JPEGs back into pixels and computes checksums.
 * An Image holds its pixels as rows of RGB bytes; JpegFile and PngFile compress it and, when a
 * field is set, splice in the metadata block that ExifTiff builds. That block is a little-endian
 * TIFF put together by hand from Entry records, while the lengths around it in JPEG and PNG are
 * big-endian, hence the separate writers.
 */
#include "tests/platform/photos/sqlite/photo_files.h"

#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

Rgb Image::at(int x, int y) const {
  // Rows lie one after another without padding, three bytes a pixel: in an image 4 wide, pixel (1,
  // 2) starts at (2 * 4 + 1) * 3 = 27. The position is not checked, so x and y must lie inside the
  // image.
  const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

Image MakeImage(int width, int height, const std::function<Rgb(int x, int y)>& pixel) {
  Image image{width, height,
              std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c = pixel(x, y);
      unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Each colour is cut down to one byte, so the callback should stay within 0 to 255; 256
      // would become 0.
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  return image;
}

Image Quarters(int width, int height) {
  return MakeImage(width, height, [&](int x, int y) {
    // Four different colours make any turn or mirroring visible. With an odd size the right and
    // bottom parts get the extra pixel: of width 5, columns 0 and 1 are left.
    bool right = x >= width / 2, bottom = y >= height / 2;
    if (!right && !bottom) return Rgb{255, 0, 0};
    if (right && !bottom) return Rgb{0, 255, 0};
    if (!right) return Rgb{0, 0, 255};
    return Rgb{255, 255, 255};
  });
}

namespace {

// Low byte first, as the "II" at the start of the TIFF announces: 0x8769 is written as 69 87.
void Put16(std::string* out, unsigned value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string* out, std::uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

void PutBig32(std::string* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((value >> shift) & 0xff));
}

struct Entry {
  unsigned tag;
  unsigned type;  // 2 ASCII, 3 SHORT, 4 LONG
  std::uint32_t count;
  std::uint32_t value;  // SHORT, LONG
  std::string data;     // ASCII, kept after the IFDs
};

// One IFD at `offset`, its ASCII values after it; answers the offset after everything.
std::string Ifd(const std::vector<Entry>& entries, std::uint32_t offset) {
  std::string ifd, data;
  // Text starts after the two-byte count, twelve bytes per entry and the four-byte link to a next
  // IFD. One entry at offset 8 puts it at 8 + 2 + 12 + 4 = 26.
  std::uint32_t dataOffset = offset + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
  Put16(&ifd, static_cast<unsigned>(entries.size()));
  for (const Entry& entry : entries) {
    Put16(&ifd, entry.tag);
    Put16(&ifd, entry.type);
    Put32(&ifd, entry.count);
    if (entry.type == 2) {
      // The entry holds the place of the text, counted from the start of the TIFF. The format does
      // this for values over four bytes, such as a date of 19 characters and its NUL.
      Put32(&ifd, dataOffset + static_cast<std::uint32_t>(data.size()));
      data += entry.data;
    } else if (entry.type == 3) {
      Put16(&ifd, entry.value);
      // A SHORT fills half of the four-byte value field; the padding keeps the entry at twelve
      // bytes.
      Put16(&ifd, 0);
    } else {
      Put32(&ifd, entry.value);
    }
  }
  // Zero says that no further IFD is chained to this one.
  Put32(&ifd, 0);
  return ifd + data;
}

Entry Ascii(unsigned tag, const std::string& text) {
  // The closing NUL belongs to an ASCII value and is included in its count.
  std::string data = text + std::string(1, '\0');
  return {tag, 2, static_cast<std::uint32_t>(data.size()), 0, data};
}

}  // namespace

std::string ExifTiff(const ExifFields& fields) {
  std::vector<Entry> ifd0;
  if (fields.orientation)
    ifd0.push_back({0x0112, 3, 1, static_cast<std::uint32_t>(*fields.orientation), {}});
  if (fields.dateTime) ifd0.push_back(Ascii(0x0132, *fields.dateTime));
  std::vector<Entry> exif;
  if (fields.dateTimeOriginal) exif.push_back(Ascii(0x9003, *fields.dateTimeOriginal));
  std::string tiff = "II";
  Put16(&tiff, 42);
  Put32(&tiff, 8);
  // Added last, which keeps the tags in the ascending order TIFF asks for and lets back() find
  // this entry below.
  if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, 0, {}});
  // The EXIF IFD's place is known once IFD0 is laid out.
  std::string first = Ifd(ifd0, 8);
  if (!exif.empty()) {
    auto exifOffset = static_cast<std::uint32_t>(8 + first.size());
    // The first layout had a zero here, but its length does not depend on the value, so the second
    // comes out equally long. With a capture time alone, IFD0 takes 18 bytes and the EXIF IFD
    // starts at 26.
    ifd0.back().value = exifOffset;
    first = Ifd(ifd0, 8) + Ifd(exif, exifOffset);
  }
  return tiff + first;
}

std::string JpegFile(const Image& image, const ExifFields& fields) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With a null buffer TurboJPEG allocates the output itself, so it is copied and then given back
  // with tjFree. Quality 95 without chroma subsampling keeps colours close to the source.
  tjCompress2(handle, image.rgb.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &size,
              TJSAMP_444, 95, 0);
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  if (!fields.orientation && !fields.dateTime && !fields.dateTimeOriginal) return bytes;
  // The length is given because the literal contains NULs, at which the string would otherwise
  // end.
  std::string payload = std::string("Exif\0\0", 6) + ExifTiff(fields);
  std::string segment = "\xff\xe1";
  // A JPEG segment's length counts its own two bytes but not the marker, and has to fit into 16
  // bits.
  std::size_t length = payload.size() + 2;
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xff));
  // The segment goes right behind the two-byte start-of-image marker.
  return bytes.substr(0, 2) + segment + payload + bytes.substr(2);
}

std::string PngFile(const Image& image, const ExifFields& fields) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // Without a buffer this call only finds out the size needed; the second call writes the file.
  png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr);
  bytes.resize(size);
  if (!fields.orientation && !fields.dateTime && !fields.dateTimeOriginal) return bytes;
  // An eXIf chunk right after IHDR (8 bytes of signature, 25 of IHDR).
  std::string data = ExifTiff(fields);
  std::string chunk;
  // A PNG chunk's length covers the data alone, whereas its CRC covers the type and the data,
  // which is why the two are joined first.
  PutBig32(&chunk, static_cast<std::uint32_t>(data.size()));
  std::string typed = "eXIf" + data;
  chunk += typed;
  PutBig32(&chunk, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                    static_cast<uInt>(typed.size()))));
  return bytes.substr(0, 33) + chunk + bytes.substr(33);
}

Image DecodeJpegFile(const std::string& bytes) {
  Image image;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The header is read first because the pixel buffer has to be sized from it. If that fails, the
  // image is returned without pixels.
  if (tjDecompressHeader3(handle, data, bytes.size(), &image.width, &image.height, &subsampling,
                          &colorspace) == 0) {
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    if (tjDecompress2(handle, data, bytes.size(), image.rgb.data(), image.width, 0, image.height,
                      TJPF_RGB, 0) != 0) {
      // A failed decode drops the size and the pixels, so a half-decoded picture is not taken for
      // a result.
      image = {};
    }
  }
  tjDestroy(handle);
  return image;
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    // High half first, so 0xa5 becomes "a5" and the whole digest 64 lower-case digits.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}
