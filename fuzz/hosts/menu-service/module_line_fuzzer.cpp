// Any bytes as one line of menu-service --serve: a module and its announcement line, or one
// error; never an exception or a crash, and every answer one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/menu-service/modules_file.h"
#include "hosts/menu-service/screen_reader.h"
#include "hosts/menu-service/service_classes.h"
#include "lib/json_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterServiceClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string error;
  Ref<RTObject> module = ParseModuleLine(line, &error);
  if (!module) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (!error.empty()) std::abort();
  Announcement announcement = AskModule(module);
  std::string answer = AnnouncementLine(announcement);
  nlohmann::json parsed;
  if (answer.find('\n') != std::string::npos || !ParseJson(answer, &parsed, &error)) std::abort();
  // The words hold only what the announcement holds.
  std::string words = SpokenWords(announcement, TraitNamesFor("de"));
  if (words.size() > line.size() + 64) std::abort();
  return 0;
}
