// Any request line parts for photo-cloud (method, path, Range, split at the first two NULs): the
// answer comes without a fault, never reaches outside the served folder, and a range it grants
// lies within the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/photo-cloud/cloud_files.h"

namespace {

std::string& Folder() {
  static std::string folder;
  return folder;
}

// The folder goes when the fuzzer ends, so that runs leave nothing behind.
void RemoveFolder() {
  const std::string& base = Folder();
  for (const char* name : {"/a.jpg", "/.hidden", "/link"}) unlink((base + name).c_str());
  rmdir(base.c_str());
}

// A small folder of its own, made once under TMPDIR: a photo, a hidden file and a link out.
int Root() {
  static int root = [] {
    const char* parent = std::getenv("TMPDIR");
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/cloud-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    Folder() = pattern;
    std::atexit(RemoveFolder);
    const std::string& base = Folder();
    int photo = open((base + "/a.jpg").c_str(), O_WRONLY | O_CREAT, 0600);
    if (write(photo,
              "\xff\xd8\xff"
              "0123456789",
              13) != 13)
      std::abort();
    close(photo);
    close(open((base + "/.hidden").c_str(), O_WRONLY | O_CREAT, 0600));
    if (symlink("/etc/passwd", (base + "/link").c_str()) != 0) std::abort();
    return open(base.c_str(), O_RDONLY | O_DIRECTORY);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t first = input.find('\0');
  std::size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
  std::string method = first == std::string::npos ? "GET" : input.substr(0, first);
  std::string path =
      first == std::string::npos ? input : input.substr(first + 1, second - first - 1);
  std::string range = second == std::string::npos ? "" : input.substr(second + 1);
  CloudAnswer answer = AnswerCloudRequest(Root(), method, path, range);
  if (answer.file) {
    // Only the one photo is there to be served.
    if (lseek(answer.file->fd, 0, SEEK_END) != 13) std::abort();
    if (answer.offset < 0 || answer.length < 0 || answer.offset + answer.length > 13) std::abort();
    if (answer.status == 206 && answer.length == 0) std::abort();
  }
  long long offset = 0, length = 0;
  bool unsatisfiable = false;
  if (ParseByteRange(range, 100, &offset, &length, &unsatisfiable) &&
      (offset < 0 || length < 1 || offset + length > 100)) {
    std::abort();
  }
  return 0;
}
