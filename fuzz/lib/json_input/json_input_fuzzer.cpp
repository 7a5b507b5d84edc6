// Any bytes as the JSON text of a request line, a body or a file: the reader answers without a
// fault; what it refuses has a reason of one line of printable ASCII, and what it accepts is one
// value with nothing after it but whitespace, which reads back equal from its own dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  std::string error;
  if (!ParseJson(text, &value, &error)) {
    if (error.empty()) std::abort();
    for (char c : error) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) std::abort();
  // The library's own strict reading must agree that nothing follows the value.
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
  nlohmann::json again;
  if (!ParseJson(value.dump(), &again, &error) || again != value) std::abort();
  return 0;
}
