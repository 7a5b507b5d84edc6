// Any bytes as a bundle's string table, read the way a component reads it: through the bundle,
// the file cache and the reader. Looking a key up never faults, and always gives a string.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation_locale.h"

namespace {

std::string bundleFolder;

void RemoveBundle() {
  for (const char* file :
       {"/Resources/en.lproj/Localizable.strings", "/Resources/en.lproj/Localizable.strings.new"}) {
    unlink((bundleFolder + file).c_str());
  }
  for (const char* folder : {"/Resources/en.lproj", "/Resources", ""})
    rmdir((bundleFolder + folder).c_str());
}

// A bundle folder of the fuzzer's own, removed when it ends.
std::string MakeBundle() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary && *temporary ? temporary : "/tmp") + "/string-table-fuzzer-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  bundleFolder = pattern;
  for (const char* folder : {"/Resources", "/Resources/en.lproj"}) {
    if (mkdir((bundleFolder + folder).c_str(), 0700) != 0) std::abort();
  }
  std::atexit(RemoveBundle);
  return bundleFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string bundlePath = MakeBundle();
  static const Ref<NSBundle> bundle = NSBundle::bundleWithPath(bundlePath);
  const std::string table = bundlePath + "/Resources/en.lproj/Localizable.strings";
  const std::string temporary = table + ".new";
  // A new file each time (written beside the table, then renamed), as an update would come.
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), table.c_str()) != 0) std::abort();

  for (const char* key : {"PHOTOS_TOP_SHELF_PRIMARY_BUTTON_TEXT", "", "missing"}) {
    Ref<NSString> text = localizedStringForKey(bundle, NSString::string(key), nullptr, nullptr);
    if (!text) std::abort();
  }
  Ref<NSString> fallback = localizedStringForKey(bundle, NSString::string("k"),
                                                 NSString::string("v"), NSString::string("Other"));
  if (!fallback || fallback->UTF8String() != "v") std::abort();
  return 0;
}
