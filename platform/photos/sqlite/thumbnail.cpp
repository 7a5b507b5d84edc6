/*
 * Turns the bytes of a JPEG or PNG photo into a small upright JPEG. MakeThumbnail tells the format
 * by the leading bytes, has the matching decoder fill a Pixels, works out the fitted size, then
 * shrinks, turns and encodes. Shrinking is done in the stored orientation and turning comes after
 * it, so sizes are swapped back and forth for orientations 5 to 8. Calls share no state, since
 * each makes its own codec handles and buffers. A failing step returns false with a reason in
 * *error and leaves the thumbnail untouched.
 */
#include "platform/photos/sqlite/thumbnail.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace photos_sqlite {

namespace {

// Bounds on what is decoded, whatever the file claims: a PNG is decoded whole.
constexpr long long kMaxJpegPixels = 400LL * 1000 * 1000;
// At three bytes a pixel this holds the RGB buffer to 120,000,000 bytes.
constexpr long long kMaxPngPixels = 40LL * 1000 * 1000;

// Rows are packed with no padding, top row first. The codecs are therefore given a pitch or stride
// of 0, and pixel (x, y) starts at (y * width + x) * 3.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
};

struct FreeTurbo {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Turbo = std::unique_ptr<void, FreeTurbo>;

// Orientations 5 to 8 exchange rows and columns, so the upright width is the stored height.
bool SwapsSides(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

// The size of the upright thumbnail of a stored width x height image.
void FittedSize(int width, int height, int orientation, int side, int* fittedWidth,
                int* fittedHeight) {
  int uprightWidth = SwapsSides(orientation) ? height : width;
  int uprightHeight = SwapsSides(orientation) ? width : height;
  if (uprightWidth <= side && uprightHeight <= side) {
    *fittedWidth = uprightWidth;
    *fittedHeight = uprightHeight;
    return;
  }
  // The longer side becomes side and the other is scaled to the nearest integer. A stored 4000 x
  // 3000 with orientation 6 is 3000 x 4000 upright, and for side 640 the width is (2 * 3000 * 640
  // + 4000) / 8000 = 480. The floor of 1 keeps a very thin image, such as 10000 x 2, from getting
  // a height of 0.
  if (uprightWidth >= uprightHeight) {
    *fittedWidth = side;
    *fittedHeight = static_cast<int>(
        std::max<long long>(1, (2LL * uprightHeight * side + uprightWidth) / (2LL * uprightWidth)));
  } else {
    *fittedHeight = side;
    *fittedWidth = static_cast<int>(std::max<long long>(
        1, (2LL * uprightWidth * side + uprightHeight) / (2LL * uprightHeight)));
  }
}

// Copies the text into a string, because the handle that holds it is destroyed when the caller
// returns.
std::string TurboError(void* handle) {
  return tjGetErrorStr2(handle);
}

bool DecodeJpeg(std::string_view photo, int orientation, int side, Pixels* pixels,
                std::string* error) {
  Turbo handle(tjInitDecompress());
  if (!handle) {
    *error = "cannot start the JPEG decoder";
    return false;
  }
  auto* bytes = reinterpret_cast<const unsigned char*>(photo.data());
  auto size = static_cast<unsigned long>(photo.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Only the header is read here, so the size can be checked before pixel memory is allocated.
  if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace) !=
      0) {
    *error = TurboError(handle.get());
    return false;
  }
  // The product is taken in 64 bits: 65535 x 65535 would overflow an int.
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxJpegPixels) {
    *error = "too large";
    return false;
  }
  int fittedWidth = 0, fittedHeight = 0;
  FittedSize(width, height, orientation, side, &fittedWidth, &fittedHeight);
  // The decoder scales the image as stored, so the upright size is swapped back: 480 x 640 upright
  // needs 640 x 480 here.
  int neededWidth = SwapsSides(orientation) ? fittedHeight : fittedWidth;
  int neededHeight = SwapsSides(orientation) ? fittedWidth : fittedHeight;
  // The smallest of the decoder's scales that still gives at least the thumbnail's pixels.
  int count = 0;
  tjscalingfactor* factors = tjGetScalingFactors(&count);
  // Full size is the fallback when no smaller scale is large enough.
  tjscalingfactor chosen{1, 1};
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor& factor = factors[i];
    if (factor.num > factor.denom) continue;
    int scaledWidth = TJSCALED(width, factor);
    int scaledHeight = TJSCALED(height, factor);
    if (scaledWidth < neededWidth || scaledHeight < neededHeight) continue;
    // Keeps the smallest scale that fits, whatever the table's order. For 4000 x 3000 needing 640
    // x 480, 1/4 gives 1000 x 750 and fits, while 1/8 gives 500 x 375 and is skipped.
    if (scaledWidth < TJSCALED(width, chosen)) chosen = factor;
  }
  pixels->width = TJSCALED(width, chosen);
  pixels->height = TJSCALED(height, chosen);
  pixels->rgb.resize(static_cast<std::size_t>(pixels->width) * pixels->height * 3);
  // A truncated or damaged photo fails instead of giving a grey part.
  if (tjDecompress2(handle.get(), bytes, size, pixels->rgb.data(), pixels->width, 0, pixels->height,
                    TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
    *error = TurboError(handle.get());
    return false;
  }
  return true;
}

bool DecodePng(std::string_view photo, Pixels* pixels, std::string* error) {
  png_image image;
  // libpng's simplified API wants the struct zeroed, with the version set, before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, photo.data(), photo.size())) {
    *error = image.message;
    return false;
  }
  if (image.width == 0 || image.height == 0 ||
      static_cast<long long>(image.width) * image.height > kMaxPngPixels) {
    // The begun read holds libpng memory, which must be released when giving up before the
    // finishing call.
    png_image_free(&image);
    *error = "too large";
    return false;
  }
  // Asks for 8-bit RGB whatever the file stores. It must be set before PNG_IMAGE_SIZE, which
  // computes from it.
  image.format = PNG_FORMAT_RGB;
  pixels->width = static_cast<int>(image.width);
  pixels->height = static_cast<int>(image.height);
  pixels->rgb.resize(PNG_IMAGE_SIZE(image));
  // Transparency is shown on white, as a page shows it.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, pixels->rgb.data(), 0, nullptr)) {
    *error = image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

// Each output pixel is the mean of the source pixels its area covers; never enlarges.
Pixels Shrink(const Pixels& source, int width, int height) {
  if (width == source.width && height == source.height) return source;
  Pixels out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  // Column x covers the source from xStart[x] up to xStart[x + 1]. Shrinking 1000 to 640 starts 0,
  // 1, 3, so output 1 averages columns 1 and 2. The last entry equals source.width, which keeps
  // reads inside the row.
  std::vector<int> xStart(width + 1);
  for (int x = 0; x <= width; ++x)
    xStart[x] = static_cast<int>(static_cast<long long>(x) * source.width / width);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    int top = static_cast<int>(static_cast<long long>(y) * source.height / height);
    int bottom =
        std::max(top + 1, static_cast<int>(static_cast<long long>(y + 1) * source.height / height));
    std::fill(sums.begin(), sums.end(), 0);
    for (int sy = top; sy < bottom; ++sy) {
      const unsigned char* row =
          source.rgb.data() + static_cast<std::size_t>(sy) * source.width * 3;
      for (int x = 0; x < width; ++x) {
        int right = std::max(xStart[x] + 1, xStart[x + 1]);
        for (int sx = xStart[x]; sx < right; ++sx) {
          sums[x * 3] += row[sx * 3];
          sums[x * 3 + 1] += row[sx * 3 + 1];
          sums[x * 3 + 2] += row[sx * 3 + 2];
        }
      }
    }
    unsigned char* outRow = out.rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      // The area is at least 1, since each span is at least one row and one column. Adding half of
      // it rounds to nearest: a sum of 301 over 2 pixels gives 151.
      std::uint32_t area = static_cast<std::uint32_t>(
          (bottom - top) * (std::max(xStart[x] + 1, xStart[x + 1]) - xStart[x]));
      for (int c = 0; c < 3; ++c)
        outRow[x * 3 + c] = static_cast<unsigned char>((sums[x * 3 + c] + area / 2) / area);
    }
  }
  return out;
}

// The stored image turned as its EXIF orientation says, so that it stands upright.
Pixels Upright(const Pixels& stored, int orientation) {
  if (orientation < 2 || orientation > 8) return stored;
  int w = stored.width, h = stored.height;
  Pixels out;
  out.width = SwapsSides(orientation) ? h : w;
  out.height = SwapsSides(orientation) ? w : h;
  out.rgb.resize(stored.rgb.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Works backwards: for each output pixel, finds the stored pixel (sx, sy) it comes from, so
      // no output pixel is left unfilled.
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;
        // From here on the output is h wide and w high, so y indexes stored columns and x stored
        // rows.
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          // A clockwise quarter turn: the output's top left comes from the stored bottom left, (0,
          // h - 1).
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default: break;
      }
      std::memcpy(&out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3],
                  &stored.rgb[(static_cast<std::size_t>(sy) * w + sx) * 3], 3);
    }
  }
  return out;
}

bool EncodeJpeg(const Pixels& pixels, Thumbnail* thumbnail, std::string* error) {
  Turbo handle(tjInitCompress());
  if (!handle) {
    *error = "cannot start the JPEG encoder";
    return false;
  }
  // A null buffer makes the encoder allocate one, so it has to go back through tjFree on both
  // paths below.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), pixels.rgb.data(), pixels.width, 0, pixels.height, TJPF_RGB, &jpeg,
                  &size, TJSAMP_420, kThumbnailQuality, 0) != 0) {
    *error = TurboError(handle.get());
    tjFree(jpeg);
    return false;
  }
  thumbnail->jpeg.assign(reinterpret_cast<const char*>(jpeg), size);
  thumbnail->width = pixels.width;
  thumbnail->height = pixels.height;
  tjFree(jpeg);
  return true;
}

}  // namespace

bool MakeThumbnail(std::string_view photo, int orientation, Thumbnail* thumbnail,
                   std::string* error, int side) {
  Pixels stored;
  // The length is tested first so that memcmp never reads past a short input.
  bool jpeg = photo.size() >= 3 && std::memcmp(photo.data(), "\xff\xd8\xff", 3) == 0;
  bool png = photo.size() >= 8 && std::memcmp(photo.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
  if (jpeg) {
    if (!DecodeJpeg(photo, orientation, side, &stored, error)) return false;
  } else if (png) {
    if (!DecodePng(photo, &stored, error)) return false;
  } else {
    *error = "not a JPEG or PNG image";
    return false;
  }
  int fittedWidth = 0, fittedHeight = 0;
  // Measured from the decoded size, since a JPEG may already have been scaled down by its decoder.
  FittedSize(stored.width, stored.height, orientation, side, &fittedWidth, &fittedHeight);
  int storedWidth = SwapsSides(orientation) ? fittedHeight : fittedWidth;
  int storedHeight = SwapsSides(orientation) ? fittedWidth : fittedHeight;
  // Shrinking first means the turn moves only the thumbnail's pixels, not the whole decoded image.
  return EncodeJpeg(Upright(Shrink(stored, storedWidth, storedHeight), orientation), thumbnail,
                    error);
}

}  // namespace photos_sqlite
