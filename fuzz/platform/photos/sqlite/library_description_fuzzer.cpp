// Any bytes as the description photo-library create reads: the library is made whole or not at
// all. A refused description has a reason and leaves no file behind; an accepted one reads back
// with every row it gave.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json_input.h"
#include "platform/photos/sqlite/library_file.h"

namespace {

using Json = nlohmann::ordered_json;

const char* const kFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// One folder for the run, in memory where the system has it.
const std::string& LibraryPath() {
  static const std::string path = [] {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    pattern += "/library-description-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::string folder = pattern;
    std::atexit([] { rmdir(folder.c_str()); });
    return folder + "/library.sqlite";
  }();
  return path;
}

void RemoveLibrary(const std::string& path) {
  for (const char* suffix : kFileSuffixes) unlink((path + suffix).c_str());
}

std::size_t MembersOf(const Json& description, const char* name) {
  auto found = description.find(name);
  return found == description.end() ? 0 : found->size();
}

// The feed read back as it was given: empty entries leave no trace, the others keep their order.
bool FeedReadsBack(const Json& description, const photos_sqlite::LibraryContents& contents) {
  auto given = description.find("feed");
  std::size_t entry = 0;
  if (given != description.end()) {
    for (const Json& memories : *given) {
      if (memories.empty()) continue;
      if (entry >= contents.feed.size() || contents.feed[entry].size() != memories.size()) {
        return false;
      }
      for (std::size_t i = 0; i < memories.size(); ++i) {
        if (contents.feed[entry][i] != memories[i].get<std::string>()) return false;
      }
      ++entry;
    }
  }
  return entry == contents.feed.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json description;
  std::string error;
  if (!ParseJson(text, &description, &error)) return 0;
  const std::string& path = LibraryPath();
  if (!photos_sqlite::CreateLibraryFile(path, description, &error)) {
    if (error.empty()) std::abort();
    for (const char* suffix : kFileSuffixes) {
      if (access((path + suffix).c_str(), F_OK) == 0) std::abort();
    }
    return 0;
  }
  photos_sqlite::LibraryContents contents;
  if (!photos_sqlite::ReadLibraryContents(path, &contents, &error)) std::abort();
  if (contents.library.size() != MembersOf(description, "library") ||
      contents.assets.size() != MembersOf(description, "assets") ||
      contents.memories.size() != MembersOf(description, "memories") ||
      !FeedReadsBack(description, contents)) {
    std::abort();
  }
  RemoveLibrary(path);
  return 0;
}
