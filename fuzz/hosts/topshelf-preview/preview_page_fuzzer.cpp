// Any bytes as the answer line topshelf-preview turns into a page: reading it never faults, and
// whatever it holds, the page gains no markup from it (every text of the answer is escaped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/topshelf-preview/preview_page.h"
#include "lib/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json answer;
  std::string error;
  if (!ParseJson(text, &answer, &error)) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  // Every asset has a photo file, and none of them is an image.
  AssetImageLookup images = [](const std::string&) -> std::optional<std::string> {
    return "/dev/null";
  };
  std::string page = RenderPreviewPage(answer, images, "");
  if (page.find("<script") != std::string::npos || page.find("<a ") != std::string::npos)
    std::abort();
  if (page.find("<img") != std::string::npos) std::abort();
  return 0;
}
