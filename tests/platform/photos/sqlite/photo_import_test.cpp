// photo-library import: a library from a folder of photos made by the test, and brought up to
// date by a second import.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "platform/photos/sqlite/photo_import.h"
#include "tests/platform/photos/sqlite/photo_files.h"
#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/support/files.h"

using photos_sqlite::ImportPhotos;
using photos_sqlite::ImportReport;
using photos_sqlite::ImportSettings;
using ::testing::ElementsAre;

namespace {

// The name comes from the file's bytes alone, as the first 32 of the hash's 64 hex digits. Two
// copies of a photo share one identifier wherever they lie, and an edited file gets a new one.
std::string AssetOf(const std::string& bytes) {
  return "photo-" + Sha256(bytes).substr(0, 32);
}

// Takes the folder's path relative to photos_, with its parents, such as "Years/2024 Garden", and
// "." for the photo folder itself.
std::string MemoryOf(const std::string& folder) {
  return "memory-" + Sha256(folder).substr(0, 32);
}

// The seed colours the picture, so photos with different seeds differ in their bytes and hence in
// their identifiers: with seed 2 the pixel at (10, 5) is {20, 40, 2}. The green needs no modulo,
// as 29 * 8 is 232. An empty time leaves the EXIF field out.
std::string Photo(int seed, const std::string& dateTimeOriginal = "") {
  ExifFields fields;
  if (!dateTimeOriginal.empty()) fields.dateTimeOriginal = dateTimeOriginal;
  return JpegFile(MakeImage(40, 30,
                            [seed](int x, int y) {
                              return Rgb{(x * seed) % 256, y * 8, seed % 256};
                            }),
                  fields);
}

// Sets the access and the modification time to the same whole second. With AT_SYMLINK_NOFOLLOW a
// link would get the time itself and not the file it names.
void SetModified(const std::string& path, std::time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class PhotoImportTest : public ::testing::Test {
 protected:
  // Reads library_ and photos_ at the call, so a test can point the next import elsewhere by
  // assigning to them.
  bool import(ImportReport* report, std::string* error, const std::string& cloud = "") {
    ImportSettings settings;
    settings.library = library_;
    settings.folder = photos_;
    settings.cloudUrl = cloud;
    return ImportPhotos(settings, report, error);
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
  // report can't do. After a failed import the test goes on with the report as it stands.
  ImportReport importOk(const std::string& cloud = "") {
    ImportReport report;
    std::string error;
    EXPECT_TRUE(import(&report, &error, cloud)) << error;
    return report;
  }
  // The path is relative to photos_. The full path is returned for tests that go on to change the
  // file.
  std::string write(const std::string& path, const std::string& bytes) {
    WriteFile(photos_ + "/" + path, bytes);
    return photos_ + "/" + path;
  }

  // Must stay the first member: the initializers of photos_ and library_ use it, and members are
  // made in the order they are declared.
  TemporaryFolder temp_;
  std::string photos_ = temp_ / "Photos";
  std::string library_ = temp_ / "library.sqlite";
};

TEST_F(PhotoImportTest, OnlyVisibleRegularPhotoFilesAreRead) {
  std::string a = Photo(1, "2024:07:14 10:00:00");
  std::string b = PngFile(Quarters(20, 20), {.dateTimeOriginal = "2024:07:15 10:00:00"});
  write("a.jpg", a);
  write("Trip/b.png", b);
  write(".hidden/c.jpg", Photo(3));
  write("Trip/.d.jpg", Photo(4));
  write("Trip/notes.txt", "words");
  write("Trip/words.jpg", "not a photo at all");
  std::string corrupt = Photo(5);
  // Half of a JPEG still starts like one, so it is taken for a photo and fails later. That makes
  // it the one file reported as skipped, while words.jpg is passed over without a report.
  write("Trip/corrupt.jpg", corrupt.substr(0, corrupt.size() / 2));
  MakeSymlink(photos_ + "/a.jpg", photos_ + "/Trip/link.jpg");
  MakeSymlink(photos_ + "/Trip", photos_ + "/Linked folder");
  write("Elsewhere/e.jpg", Photo(6));
  MakeSymlink(photos_ + "/Elsewhere/e.jpg", temp_ / "outside.jpg");
  // The name would pass for a photo, so the file's type has to rule it out. Opening a FIFO for
  // reading normally blocks until a writer comes, and the import would hang here.
  ASSERT_EQ(mkfifo((photos_ + "/Trip/pipe.jpg").c_str(), 0600), 0);
  // Moves e.jpg out of the photo folder before the import, so it must not count among the photos.
  ASSERT_EQ(std::rename((photos_ + "/Elsewhere").c_str(), (temp_ / "Elsewhere").c_str()), 0);

  ImportReport report = importOk();
  // An assertion, because the next lines index the first element.
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, photos_ + "/Trip/corrupt.jpg");
  EXPECT_FALSE(report.skipped[0].reason.empty());
  EXPECT_EQ(report.photos, 2u);
  // SQLite compares these paths byte by byte, so "/Trip/b.png" comes before "/a.jpg": capitals
  // sort before small letters.
  EXPECT_EQ(Query(library_,
                  "SELECT local_identifier, on_device, resource_info, resource_path FROM assets "
                  "ORDER BY resource_path"),
            AssetOf(b) + "|1|{}|" + photos_ + "/Trip/b.png\n" + AssetOf(a) + "|1|{}|" + photos_ +
                "/a.jpg\n");
  // The photo folder itself makes a memory without a title, and SQLite sorts its NULL before
  // "Trip". No date text is stored for either memory.
  EXPECT_EQ(
      Query(library_,
            "SELECT local_identifier, title, date_text, key_asset FROM memories ORDER BY title"),
      MemoryOf(".") + "|NULL|NULL|" + AssetOf(a) + "\n" + MemoryOf("Trip") + "|Trip|NULL|" +
          AssetOf(b) + "\n");
  EXPECT_FALSE(report.cloudEnabled);
  EXPECT_EQ(Query(library_, "SELECT count(*) FROM library"), "0\n");
}

// The date cut off is a four-digit year, with a two-digit month and day if they follow, and the
// separator after it. A folder named by a date alone keeps it, and underscores become spaces.
// "2024-7-1 Odd" loses just the year, since 7 is no two-digit month, and "20245" is no year at
// all.
TEST_F(PhotoImportTest, TitlesLoseALeadingDate) {
  struct Case {
    const char* folder;
    const char* title;
  } cases[] = {
      {"2024-07-14 Summer at the sea", "Summer at the sea"},
      {"2024-07_Trip_to_Rome", "Trip to Rome"},
      {"2024-Party", "Party"},
      {"2024 Garden", "Garden"},
      {"Garden_2024", "Garden 2024"},
      {"2024", "2024"},
      {"2024-07-14", "2024-07-14"},
      {"20245 Things", "20245 Things"},
      {"2024-7-1 Odd", "7-1 Odd"},
  };
  int seed = 1;
  for (const Case& c : cases) write(std::string("Years/") + c.folder + "/p.jpg", Photo(seed++));
  importOk();
  for (const Case& c : cases) {
    // Looks the memory up by its folder and not by its title, so a wrong title shows up in the
    // failure message.
    EXPECT_EQ(Query(library_, "SELECT title FROM memories WHERE local_identifier = '" +
                                  MemoryOf(std::string("Years/") + c.folder) + "'"),
              std::string(c.title) + "\n")
        << c.folder;
  }
}

TEST_F(PhotoImportTest, DatesKeyPhotosAndTheFeedComeFromCaptureTimes) {
  // The files are written out of time order, so the key photo can't come from the order of
  // writing: a.jpg at 09:00 is Beach's key and start, c.jpg two days later its end.
  write("Beach/b.jpg", Photo(1, "2024:07:14 18:00:00"));
  std::string first = Photo(2, "2024:07:14 09:00:00");
  write("Beach/a.jpg", first);
  write("Beach/c.jpg", Photo(3, "2024:07:16 08:00:00"));
  // Same time: the file name decides.
  std::string early = Photo(4, "2023:05:01 12:00:00");
  write("Hike/y.jpg", Photo(5, "2023:05:01 12:00:00"));
  write("Hike/x.jpg", early);
  write("Snow/s.jpg", Photo(6, "2024:01:05 12:00:00"));
  // No EXIF time: the modification time in the local time zone.
  std::string plain = write("Garden/g.jpg", Photo(7));
  SetModified(plain, 1600000000);
  // This second falls in September 2020 in any time zone, so Garden's year is fixed. The exact
  // text depends on the zone and is therefore worked out here with localtime_r.
  std::time_t seconds = 1600000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &local);

  importOk();
  EXPECT_EQ(Query(library_, "SELECT title, start_date, end_date FROM memories ORDER BY title"),
            "Beach|2024-07-14T09:00:00|2024-07-16T08:00:00\n"
            "Garden|" +
                std::string(expected) + "|" + expected +
                "\n"
                "Hike|2023-05-01T12:00:00|2023-05-01T12:00:00\n"
                "Snow|2024-01-05T12:00:00|2024-01-05T12:00:00\n");
  EXPECT_EQ(Query(library_,
                  "SELECT key_asset FROM memories WHERE title IN ('Beach', 'Hike') ORDER BY title"),
            AssetOf(first) + "\n" + AssetOf(early) + "\n");
  // Newest year first; in a year, newest last date first.
  EXPECT_EQ(Query(library_,
                  "SELECT f.entry, f.position, m.title FROM feed AS f JOIN memories AS m "
                  "ON m.local_identifier = f.memory ORDER BY f.entry, f.position"),
            "0|0|Beach\n0|1|Snow\n1|0|Hike\n2|0|Garden\n");
}

TEST_F(PhotoImportTest, TheSamePhotoTwiceIsOneAssetNamedByItsFirstPath) {
  std::string same = Photo(1, "2024:07:14 10:00:00");
  write("b/copy.jpg", same);
  write("a/z.jpg", same);
  write("a/y.jpg", Photo(2, "2024:07:14 11:00:00"));
  ImportReport report = importOk();
  // Counts files and not assets: three files here, but two different photos.
  EXPECT_EQ(report.photos, 3u);
  // "a/z.jpg" gives the path because it sorts before "b/copy.jpg", though it was written later.
  EXPECT_EQ(
      Query(library_, "SELECT count(*), resource_path FROM assets WHERE local_identifier = '" +
                          AssetOf(same) + "'"),
      "1|" + photos_ + "/a/z.jpg\n");
  // The shared photo is the key of both folders: it is alone in b, and in a it was taken an hour
  // before y.jpg.
  EXPECT_EQ(
      Query(library_, "SELECT count(*) FROM memories WHERE key_asset = '" + AssetOf(same) + "'"),
      "2\n");
}

TEST_F(PhotoImportTest, ASecondImportReadsOnlyWhatChangedAndKeepsTheUsersChoices) {
  write("Beach/a.jpg", Photo(1, "2024:07:14 10:00:00"));
  std::string gone = Photo(2, "2024:05:01 10:00:00");
  write("Park/p.jpg", gone);
  write("Snow/s.jpg", Photo(3, "2024:01:05 12:00:00"));
  ImportReport first = importOk();
  EXPECT_EQ(first.read, 3u);
  std::string beach = MemoryOf("Beach"), snow = MemoryOf("Snow");
  // Written straight into the tables, in place of a user's choices made between two imports. The
  // second import has to update these rows without resetting the two columns.
  Sql(library_, "UPDATE memories SET rejected = 1 WHERE local_identifier = '" + snow +
                    "';"
                    "UPDATE memories SET favorite = 1 WHERE local_identifier = '" +
                    beach + "'");
  std::string thumbnails = library_ + ".cache/";
  // Shows that the thumbnail existed, so its absence after the second import means it was removed.
  // The three bytes are the start of a JPEG.
  ASSERT_EQ(ReadFile(thumbnails + AssetOf(gone) + ".thumb.jpg").substr(0, 3), "\xff\xd8\xff");

  ASSERT_EQ(std::remove((photos_ + "/Park/p.jpg").c_str()), 0);
  std::string added = Photo(4, "2024:07:20 10:00:00");
  write("Beach/b.jpg", added);
  ImportReport second = importOk();
  // read counts the files opened in this run, here just b.jpg. photos counts what the folder holds
  // now: a.jpg, b.jpg and s.jpg.
  EXPECT_EQ(second.read, 1u);
  EXPECT_EQ(second.photos, 3u);
  // The identifiers are hashes, so their order isn't plain from the names. The expected rows go
  // through SQLite too and are sorted the same way. Park has no row left, and Beach's end has
  // moved to the added photo's day.
  EXPECT_EQ(
      Query(library_,
            "SELECT local_identifier, favorite, rejected, end_date FROM memories ORDER BY "
            "local_identifier"),
      Query(library_, "SELECT '" + beach + "', 1, 0, '2024-07-20T10:00:00' UNION ALL SELECT '" +
                          snow + "', 0, 1, '2024-01-05T12:00:00' ORDER BY 1"));
  EXPECT_EQ(Query(library_, "SELECT count(*) FROM feed WHERE memory = '" + MemoryOf("Park") + "'"),
            "0\n");
  EXPECT_EQ(Query(library_,
                  "SELECT count(*) FROM assets WHERE local_identifier = '" + AssetOf(gone) + "'"),
            "0\n");
  EXPECT_EQ(ReadFile(thumbnails + AssetOf(gone) + ".thumb.jpg"), "");
  EXPECT_EQ(ReadFile(thumbnails + AssetOf(added) + ".thumb.jpg").substr(0, 3), "\xff\xd8\xff");
  // A changed file is read again: new bytes are a new asset.
  std::string changed = Photo(5, "2024:07:14 10:00:00");
  write("Beach/a.jpg", changed);
  EXPECT_EQ(importOk().read, 1u);
  EXPECT_EQ(Query(library_, "SELECT count(*) FROM assets WHERE local_identifier = '" +
                                AssetOf(changed) + "'"),
            "1\n");
}

TEST_F(PhotoImportTest, TheCloudKeepsThePhotosAndTheCardsShowAtOnce) {
  std::string bytes = Photo(1, "2024:07:14 10:00:00");
  write("Été 2024/a b+c.jpg", bytes);
  ImportReport report = importOk("http://127.0.0.1:9/photos/");
  EXPECT_TRUE(report.cloudEnabled);
  std::string cache = library_ + ".cache";
  // The URL keeps the slash between folder and file and percent-encodes the rest as UTF-8: É
  // becomes %C3%89, the space %20 and the plus %2B. With a cloud address the photo counts as not
  // on the device, and its path names a place in the cache, not the file that was read.
  EXPECT_EQ(Query(library_,
                  "SELECT on_device, resource_info, resource_url, resource_size, resource_sha256, "
                  "resource_path, thumbnail_path FROM assets"),
            "0|{}|http://127.0.0.1:9/photos/%C3%89t%C3%A9%202024/a%20b%2Bc.jpg|" +
                std::to_string(bytes.size()) + "|" + Sha256(bytes) + "|" + cache + "/" +
                AssetOf(bytes) + ".jpg|" + cache + "/" + AssetOf(bytes) + ".thumb.jpg\n");
  EXPECT_EQ(Query(library_, "SELECT value FROM library WHERE key = 'cloud_photo_library_enabled'"),
            "1\n");
  // The word struct is needed, because stat is also the name of the function called next.
  struct stat status {};
  ASSERT_EQ(stat(cache.c_str(), &status), 0);
  // The mask drops the file type bits from the mode. What remains lets the owner alone into the
  // cache.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(PhotoImportTest, TheCacheHoldsEachThumbnailWholeAndNoTemporaryFile) {
  std::string first = Photo(1);
  std::string second = Photo(2);
  write("a.jpg", first);
  write("b.jpg", second);
  importOk();
  std::string cache = library_ + ".cache";
  std::set<std::string> expected = {AssetOf(first) + ".thumb.jpg", AssetOf(second) + ".thumb.jpg"};
  // Compares the whole set of names, so a temporary file left behind fails the test as surely as a
  // missing thumbnail.
  ASSERT_EQ(FolderNames(cache), expected);
  for (const std::string& name : expected) {
    struct stat status {};
    ASSERT_EQ(stat((cache + "/" + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    std::string bytes = ReadFile(cache + "/" + name);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << name;
    // FF D9 ends a JPEG. A file cut off while being written would have the right start but not
    // this end.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << name;
  }
}

TEST_F(PhotoImportTest, AnImportThatCannotWriteChangesNothing) {
  write("a.jpg", Photo(1));
  importOk();
  // Taken after a good import. b.jpg then gives the next one something to add, so equal bytes mean
  // that it failed without writing.
  std::string before = ReadFile(library_);
  write("b.jpg", Photo(2));
  // The cache folder is a file now: found out before any photo is read.
  std::string cache = library_ + ".cache";
  ASSERT_EQ(system(("rm -rf '" + cache + "'").c_str()), 0);
  WriteFile(cache, "a file");
  ImportReport report;
  std::string error;
  EXPECT_FALSE(import(&report, &error));
  EXPECT_THAT(error, ::testing::HasSubstr(cache));
  EXPECT_EQ(ReadFile(library_), before);
  EXPECT_EQ(report.read, 0u);

  // A new library that cannot be made leaves nothing behind.
  library_ = temp_ / "missing/library.sqlite";
  EXPECT_FALSE(import(&report, &error));
  EXPECT_FALSE(error.empty());
  struct stat status {};
  EXPECT_NE(stat((temp_ / "missing").c_str(), &status), 0);
  // The library's folder exists again, so the missing photo folder is the one reason left to fail.
  // Neither the library nor its cache may have been made by then.
  library_ = temp_ / "other.sqlite";
  photos_ = temp_ / "no such folder";
  EXPECT_FALSE(import(&report, &error));
  EXPECT_NE(stat(library_.c_str(), &status), 0);
  EXPECT_NE(stat((library_ + ".cache").c_str(), &status), 0);
}

}  // namespace
