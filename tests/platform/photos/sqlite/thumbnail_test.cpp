// Thumbnails and what an import reads of a photo's EXIF data, on photos made by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/photos/sqlite/photo_metadata.h"
#include "platform/photos/sqlite/thumbnail.h"
#include "tests/platform/photos/sqlite/photo_files.h"

using photos_sqlite::MakeThumbnail;
using photos_sqlite::ReadPhotoMetadata;
using photos_sqlite::Thumbnail;

namespace {

// Compares each channel with a strict tolerance of 48, because JPEG is lossy: 255 against 208
// passes, 255 against 207 does not. The test colours differ by 255 in at least one channel, so the
// tolerance cannot confuse two of them.
bool Near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

std::string Name(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

}  // namespace

// A stored image of red, green, blue and white quarters, turned upright by each orientation:
// the colours found at the thumbnail's top left, top right, bottom left and bottom right.
TEST(ThumbnailTest, EveryOrientationStandsUpright) {
  // One row gives the corner colours after turning. For orientation 6 the stored image turns a
  // quarter clockwise: the stored bottom left, blue, moves to the top left, and the stored top
  // left, red, moves to the top right.
  struct Case {
    int orientation;
    Rgb topLeft, topRight, bottomLeft, bottomRight;
  } cases[] = {
      {1, kRed, kGreen, kBlue, kWhite}, {2, kGreen, kRed, kWhite, kBlue},
      {3, kWhite, kBlue, kGreen, kRed}, {4, kBlue, kWhite, kRed, kGreen},
      {5, kRed, kBlue, kGreen, kWhite}, {6, kBlue, kRed, kWhite, kGreen},
      {7, kWhite, kGreen, kBlue, kRed}, {8, kGreen, kWhite, kRed, kBlue},
  };
  // Twice as wide as high, so a quarter turn shows in the size as well as in the colours.
  Image stored = Quarters(1280, 640);
  for (bool png : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((png ? "PNG, orientation " : "JPEG, orientation ") +
                   std::to_string(c.orientation));
      std::string file = png ? PngFile(stored, {.orientation = c.orientation})
                             : JpegFile(stored, {.orientation = c.orientation});
      photos_sqlite::PhotoMetadata metadata = ReadPhotoMetadata(file);
      EXPECT_EQ(metadata.orientation, c.orientation);
      Thumbnail thumbnail;
      std::string error;
      ASSERT_TRUE(MakeThumbnail(file, metadata.orientation, &thumbnail, &error)) << error;
      Image out = DecodeJpegFile(thumbnail.jpeg);
      // Orientations 5 to 8 swap the axes. The 1280x640 source is halved to 640x320, which then
      // stands as 320x640.
      bool turned = c.orientation >= 5;
      EXPECT_EQ(out.width, turned ? 320 : 640);
      EXPECT_EQ(out.height, turned ? 640 : 320);
      // The reported width must agree with the decoded JPEG; the test stops here if it does not.
      ASSERT_EQ(out.width, thumbnail.width);
      // Samples lie eight pixels in from the edges, well inside each quarter. The inset also keeps
      // the coordinates valid, as out.width itself would lie one past the last column.
      int inset = 8;
      EXPECT_TRUE(Near(out.at(inset, inset), c.topLeft)) << Name(out.at(inset, inset));
      EXPECT_TRUE(Near(out.at(out.width - inset, inset), c.topRight))
          << Name(out.at(out.width - inset, inset));
      EXPECT_TRUE(Near(out.at(inset, out.height - inset), c.bottomLeft));
      EXPECT_TRUE(Near(out.at(out.width - inset, out.height - inset), c.bottomRight));
    }
  }
}

TEST(ThumbnailTest, FitsTheSquareKeepingTheAspectAndNeverEnlarges) {
  // The longer side is brought down to 640 and the other is rounded: 4000 * 640 / 6000 is 426.67,
  // giving 427, and 20 * 640 / 5000 is 2.56, giving 3. Images already within 640x640 keep their
  // size.
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  } cases[] = {
      {6000, 4000, 640, 427},  // a 24-megapixel photo, decoded at an eighth
      {4000, 6000, 427, 640}, {641, 640, 640, 639}, {640, 640, 640, 640},
      {300, 200, 300, 200},   {5000, 20, 640, 3},   {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Image image = MakeImage(c.width, c.height, [](int x, int) { return Rgb{x % 256, 128, 0}; });
    // PNG is decoded whole; the large cases are for the JPEG decoder's scales.
    std::vector<std::string> files{JpegFile(image)};
    // 641x640 has 410,240 pixels and is tried as PNG too; 6000x4000 has 24 million and is tried
    // only as JPEG.
    if (c.width * c.height <= 1000 * 1000) files.push_back(PngFile(image));
    for (const std::string& file : files) {
      Thumbnail thumbnail;
      std::string error;
      ASSERT_TRUE(MakeThumbnail(file, 1, &thumbnail, &error)) << error;
      Image out = DecodeJpegFile(thumbnail.jpeg);
      EXPECT_EQ(out.width, c.expectedWidth);
      EXPECT_EQ(out.height, c.expectedHeight);
    }
  }
}

TEST(ThumbnailTest, DamagedPhotosFailWithAReason) {
  std::string jpeg = JpegFile(Quarters(200, 100));
  std::string png = PngFile(Quarters(200, 100));
  // Cuts fall at different depths. Dropping 20 bytes from the PNG removes the 12-byte closing IEND
  // chunk and the last 8 bytes of the chunk before it, while 8 bytes keep the signature alone.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
      {"JPEG header only", jpeg.substr(0, 3)},
      {"truncated PNG", png.substr(0, png.size() - 20)},
      {"PNG signature only", png.substr(0, 8)},
      {"no image", "just words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thumbnail thumbnail;
    std::string error;
    EXPECT_FALSE(MakeThumbnail(c.bytes, 1, &thumbnail, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(PhotoMetadataTest, CaptureTimeIsTheOriginalTimeElseTheFileTime) {
  // An empty expected string means that no capture time is found. The fallback to dateTime also
  // applies when the original is all zeros, and a date that the calendar lacks, such as 29
  // February 2023, gives no time.
  struct Case {
    const char* name;
    ExifFields fields;
    std::string expected;
  } cases[] = {
      {"both",
       {.dateTime = "2020:01:02 03:04:05", .dateTimeOriginal = "2019:12:31 23:59:58"},
       "2019-12-31T23:59:58"},
      {"only DateTime", {.dateTime = "2020:01:02 03:04:05"}, "2020-01-02T03:04:05"},
      {"an unset original",
       {.dateTime = "2020:01:02 03:04:05", .dateTimeOriginal = "0000:00:00 00:00:00"},
       "2020-01-02T03:04:05"},
      {"no such day", {.dateTimeOriginal = "2023:02:29 12:00:00"}, ""},
      {"a leap day", {.dateTimeOriginal = "2024:02:29 12:00:00"}, "2024-02-29T12:00:00"},
      {"another form", {.dateTimeOriginal = "2024-07-14 12:00:00"}, ""},
      {"only an orientation", {.orientation = 3}, ""},
  };
  Image image = Quarters(16, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fields go through both containers, so the JPEG and PNG paths must agree on the
    // time.
    EXPECT_EQ(ReadPhotoMetadata(JpegFile(image, c.fields)).captureTime, c.expected);
    EXPECT_EQ(ReadPhotoMetadata(PngFile(image, c.fields)).captureTime, c.expected);
  }
  // Orientation 1, upright, is the answer both when there is no EXIF data and when the value lies
  // outside 1 to 8, as 9 does.
  EXPECT_EQ(ReadPhotoMetadata(JpegFile(image)).orientation, 1);
  EXPECT_EQ(ReadPhotoMetadata(JpegFile(image, {.orientation = 9})).orientation, 1);
}
