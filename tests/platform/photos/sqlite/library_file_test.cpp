// The backend's face to the tools: the key-photo lookup the preview and the home screen use, on
// library files made by hand as a person with sqlite3 would.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/photos/sqlite/library_file.h"
#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/support/files.h"

namespace {

TEST(KeyPhotoLookupTest, AThumbnailThatIsAPlainFileComesBeforeTheResource) {
  TemporaryFolder folder;
  std::string photo = folder.write("photo.jpg", "\xff\xd8\xff photo");
  std::string thumbnail = folder.write("photo.thumb.jpg", "\xff\xd8\xff thumbnail");
  // The link leads to a good thumbnail, so falling back to the photo can only come from its being
  // a link.
  MakeSymlink(thumbnail, folder / "linked.thumb.jpg");
  MakeDirs(folder / "folder.thumb.jpg");

  // A library of the plain tables alone has no thumbnails; one the host opened has the column.
  std::string plain = folder / "plain.sqlite";
  Sql(plain, kLibraryTablesSql +
                 "INSERT INTO assets (local_identifier, resource_path) VALUES "
                 "('A1', '" +
                 photo + "'), ('A-none', NULL);");
  std::string thumbs = folder / "thumbs.sqlite";
  // Puts the resource and the thumbnail into the SQL unquoted, so that a row can hold NULL or a
  // blob as well. Paths go through text() first, which adds the quotes.
  auto row = [&](const char* asset, const std::string& resource, const std::string& thumb) {
    return std::string("('") + asset + "', " + resource + ", " + thumb + ")";
  };
  auto text = [](const std::string& path) { return "'" + path + "'"; };
  // The blob X'2F' is the single byte of a slash. Read as text it would pass for a path, so T-blob
  // shows that the column's type is checked.
  Sql(thumbs, kLibraryTablesSql +
                  "ALTER TABLE assets ADD COLUMN thumbnail_path TEXT;"
                  "INSERT INTO assets (local_identifier, resource_path, thumbnail_path) VALUES " +
                  row("T-file", text(photo), text(thumbnail)) + ", " +
                  row("T-link", text(photo), text(folder / "linked.thumb.jpg")) + ", " +
                  row("T-folder", text(photo), text(folder / "folder.thumb.jpg")) + ", " +
                  row("T-gone", text(photo), text(folder / "gone.jpg")) + ", " +
                  row("T-only", "NULL", text(thumbnail)) + ", " + row("T-blob", "X'2F'", "NULL") +
                  ";");
  struct Case {
    const char* name;
    // A reference to one of the two path strings above, which outlive the table.
    const std::string& library;
    const char* asset;
    std::optional<std::string> path;
  };
  // A thumbnail that is a link, a folder or missing gives way to the resource; a thumbnail without
  // any resource is still enough. An asset that is unknown or has neither gives no path.
  const Case cases[] = {
      {"no thumbnail column", plain, "A1", photo},
      {"no resource", plain, "A-none", std::nullopt},
      {"unknown asset", plain, "A9", std::nullopt},
      {"thumbnail file", thumbs, "T-file", thumbnail},
      {"thumbnail through a link", thumbs, "T-link", photo},
      {"thumbnail a folder", thumbs, "T-folder", photo},
      {"thumbnail gone", thumbs, "T-gone", photo},
      {"thumbnail only", thumbs, "T-only", thumbnail},
      {"resource no text", thumbs, "T-blob", std::nullopt},
  };
  for (const Case& c : cases) {
    photos_sqlite::KeyPhotoLookup lookup = photos_sqlite::OpenKeyPhotoLookup(c.library);
    // An empty lookup must end the test here, since calling it would throw.
    ASSERT_TRUE(lookup) << c.name;
    EXPECT_EQ(lookup(c.asset), c.path) << c.name;
  }
}

TEST(KeyPhotoLookupTest, WhatIsNoLibraryGivesNoLookupOrNoPhotos) {
  TemporaryFolder folder;
  // A missing file gives an empty function, which the caller can test before use.
  EXPECT_FALSE(photos_sqlite::OpenKeyPhotoLookup(folder / "missing.sqlite"));
  // A database without an assets table opens, and knows no photo.
  std::string other = folder / "other.sqlite";
  Sql(other, "CREATE TABLE other (x);");
  photos_sqlite::KeyPhotoLookup lookup = photos_sqlite::OpenKeyPhotoLookup(other);
  ASSERT_TRUE(lookup);
  // Here the lookup exists, and the missing table shows up as an asset without a photo, not as a
  // failure to open.
  EXPECT_EQ(lookup("A1"), std::nullopt);
}

}  // namespace
