// photo_bench [PHOTOS] [DOWNLOAD_MIB]
// One run of: the import of PHOTOS (2,000) generated 12-megapixel JPEGs, against reading the
// same files' bytes (cat > /dev/null) and against djpeg -scale 1/8 of each on all cores; and a
// download of DOWNLOAD_MIB (64, at most the import's bound of 64) from photo-cloud through the
// library's download service, against curl -o of the same URL. Files stay in the page cache for
// every contender.
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/photos/sqlite/library_file.h"
#include "platform/photos/sqlite/photo_library.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Folds the wait status from system() into one number: the command's own exit code when it ended
// normally, and 128 when a signal ended it or system() itself failed with -1.
int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Goes through Shell, so the time includes starting the shell and every process of the pipeline. A
// non-zero exit ends the benchmark, so a returned time belongs to a command that succeeded.
double Timed(const std::string& command) {
  auto start = Clock::now();
  if (Shell(command) != 0) {
    std::fprintf(stderr, "photo_bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
  return Seconds(start);
}

// A photo-like picture: smooth light with fine grain, so that it compresses as photos do.
std::string Picture(int width, int height, unsigned seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  // The noise starts from the seed alone, so the same seed and size give the same pixels on every
  // run. Unsigned arithmetic wraps by definition, which the generator relies on.
  unsigned state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // Five bits of the state's top byte give 0 to 31, shifted to a grain of -16 to 15.
      int grain = static_cast<int>((state >> 24) & 31) - 16;
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red climbs from left to right and green from top to bottom, while blue is one level for
      // the whole picture. At x = 2000 of 4000 red is 127 before grain. Seed 7 gives blue 259 %
      // 256 = 3, and a grain of -16 would take it to -13, which the clamp makes 0 instead of
      // letting the cast wrap to 243.
      p[0] = static_cast<unsigned char>(std::clamp((x * 255) / width + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp((y * 255) / height + grain, 0, 255));
      p[2] = static_cast<unsigned char>(
          std::clamp(static_cast<int>((seed * 37) % 256) + grain, 0, 255));
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
  // The bytes are copied out first because the JPEG buffer is allocated by TurboJPEG and must go
  // back through tjFree.
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers a file that did not open as well as a failed write, since both leave the
  // stream in a failed state.
  if (!out) {
    std::fprintf(stderr, "photo_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Distinct photos of the same cost: a few pictures, each copy told apart by a comment segment.
void MakePhotos(const std::string& folder, int count) {
  constexpr int kPictures = 16;
  // Sized before the threads start: each maker assigns only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> pictures(kPictures);
  std::vector<std::thread> makers;
  for (int i = 0; i < kPictures; ++i)
    makers.emplace_back([&, i] { pictures[i] = Picture(4000, 3000, i + 1); });
  for (std::thread& maker : makers) maker.join();
  for (int i = 0; i < count; ++i) {
    // Month and album repeat together every 120 photos, the least common multiple of 12 and 40.
    // Photos 5 and 125 both land in "2024-6 Album 5", and their numbers keep the file names apart.
    std::string sub =
        folder + "/2024-" + std::to_string(1 + i % 12) + " Album " + std::to_string(i % 40);
    // Runs for each photo; -p makes it succeed when the folder is already there. The quotes hold
    // the spaces in the name together.
    Shell("mkdir -p '" + sub + "'");
    std::string comment = "photo " + std::to_string(i);
    std::string segment = "\xff\xfe";
    // A JPEG segment's length is big-endian and counts its own two bytes but not the marker.
    // "photo 7" has 7 characters, so the length is 9, stored as 00 09.
    segment.push_back(static_cast<char>((comment.size() + 2) >> 8));
    segment.push_back(static_cast<char>((comment.size() + 2) & 0xff));
    const std::string& picture = pictures[i % kPictures];
    // The segment goes in right after the two-byte start-of-image marker, so the picture data
    // behind it stays untouched.
    Write(sub + "/IMG_" + std::to_string(i) + ".jpg",
          picture.substr(0, 2) + segment + comment + picture.substr(2));
  }
}

void ImportFigures(const std::string& work, int count) {
  std::string photos = work + "/photos";
  std::printf("making %d photos of 4000x3000 ...\n", count);
  MakePhotos(photos, count);
  // Names end in a null byte, matched by xargs -0, because the album folders have spaces in their
  // names.
  std::string all = "find '" + photos + "' -type f -name '*.jpg' -print0";
  Timed(all + " | xargs -0 cat > /dev/null");  // into the page cache for everyone
  double cat = Timed(all + " | xargs -0 cat > /dev/null");
  // With -n 1 each photo gets a djpeg process of its own, so this figure includes one process
  // start per photo.
  double djpeg =
      Timed(all + " | xargs -0 -n 1 -P " + std::to_string(std::thread::hardware_concurrency()) +
            " djpeg -scale 1/8 -outfile /dev/null");
  double import = Timed(std::string(PHOTO_LIBRARY_EXECUTABLE) + " import '" + work +
                        "/library.sqlite' '" + photos + "' > /dev/null");
  // Uses the library the first import has just filled, with the folder unchanged, so it must come
  // after that one.
  double again = Timed(std::string(PHOTO_LIBRARY_EXECUTABLE) + " import '" + work +
                       "/library.sqlite' '" + photos + "' > /dev/null");
  std::printf("import of %d photos:        %8.2f s\n", count, import);
  std::printf("cat > /dev/null:             %8.2f s   import / cat   = %.1f\n", cat, import / cat);
  std::printf("djpeg -scale 1/8, %2u cores:  %8.2f s   import / djpeg = %.2f\n",
              std::thread::hardware_concurrency(), djpeg, import / djpeg);
  std::printf("a second import, no change:  %8.2f s\n", again);
}

void DownloadFigures(const std::string& work, int mib) {
  std::string served = work + "/cloud";
  Shell("mkdir -p '" + served + "'");
  // A small photo and noise after its end: the import reads it as a photo, the download moves
  // every byte.
  std::string bytes = Picture(640, 480, 99);
  // The default of 64 MiB comes to 67,108,864 bytes. A picture already that long or longer gets no
  // noise.
  std::size_t size = static_cast<std::size_t>(mib) * 1024 * 1024;
  unsigned state = 7;
  while (bytes.size() < size) {
    bytes += static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  }
  Write(served + "/big.jpg", bytes);
  std::string urlFile = work + "/cloud.url";
  // The child inherits a copy of unwritten stdio output, and its freopen would flush that copy,
  // printing the import figures twice.
  std::fflush(stdout);
  pid_t cloud = fork();
  if (cloud == 0) {
    // The server's standard output becomes a file, from which the parent reads the URL.
    freopen(urlFile.c_str(), "w", stdout);
    execl(PHOTO_CLOUD_EXECUTABLE, PHOTO_CLOUD_EXECUTABLE, served.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers copied from the
    // parent.
    _exit(127);
  }
  std::string url;
  // Waits at most 100 times 50 ms, about 5 seconds. Until the file exists and holds a line,
  // getline leaves the URL empty and the loop goes on.
  for (int i = 0; i < 100 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(urlFile);
    std::getline(in, url);
  }
  // The name is joined straight onto the URL, so the server's line has to end with a slash.
  double curl = Timed("curl -s -o '" + work + "/curl.jpg' '" + url + "big.jpg'");

  // The library of the cloud's one photo, imported as a person imports theirs.
  photos_sqlite::ImportSettings settings;
  settings.library = work + "/download.sqlite";
  settings.folder = served;
  settings.cloudUrl = url;
  photos_sqlite::ImportReport report;
  photos_sqlite::LibraryContents contents;
  std::string error;
  // The conditions run in order: the contents are read only after an import that found exactly one
  // photo, which is the asset taken below.
  if (!photos_sqlite::ImportPhotos(settings, &report, &error) || report.photos != 1 ||
      !photos_sqlite::ReadLibraryContents(settings.library, &contents, &error)) {
    std::fprintf(stderr, "photo_bench: the cloud library was not made: %s\n", error.c_str());
    std::exit(1);
  }
  auto library = photos_sqlite::OpenPhotoLibrary(settings.library, &error);
  Ref<NSString> asset = NSString::string(contents.assets.at(0).localIdentifier);
  // The completion handler sets this through a reference. It starts false, so a download that
  // never reports success is printed as FAILED.
  bool ok = false;
  // Started after the library is made and opened, so neither counts towards the download's time.
  auto start = Clock::now();
  auto request =
      PHResourceDownloadRequest::initWithAsset(std::make_shared<PHAsset>(asset, library), 2);
  request->downloadRequiredResourcesWithOptions(
      PHResourceDownloadRequestOptions::init(),
      [&](bool success, bool, Ref<NSDictionary>, Ref<NSError>) { ok = success; });
  library->waitForDownloads(std::chrono::minutes(5));
  double ours = Seconds(start);
  // The server is stopped once both downloads are timed, and waitpid then reaps it so that no
  // zombie remains.
  kill(cloud, SIGTERM);
  waitpid(cloud, nullptr, 0);
  std::printf("download of %d MiB:          %8.2f s   (%s; checked, synced, renamed)\n", mib, ours,
              ok ? "ok" : "FAILED");
  std::printf("curl -o:                     %8.2f s   download / curl = %.2f\n", curl, ours / curl);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int mib = argc > 2 ? std::atoi(argv[2]) : 64;
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char folder[] = "/tmp/photo-bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::string work = folder;
  ImportFigures(work, count);
  DownloadFigures(work, mib);
  // PHOTO_BENCH_KEEP=1 keeps the files, for a profiler.
  if (const char* keep = std::getenv("PHOTO_BENCH_KEEP"); keep && *keep == '1') {
    std::printf("kept in %s\n", work.c_str());
  } else {
    Shell("rm -rf '" + work + "'");
  }
  return 0;
}
