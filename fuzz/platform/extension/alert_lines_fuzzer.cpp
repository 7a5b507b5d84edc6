// The lines an alert waits on: whatever the input holds, the alert line written for its texts is
// one line of valid JSON, an answer is one of the four responses, and a line that is no answer
// comes back unchanged as the next request's line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/extension/request_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t newline = input.find('\n', start);
    if (newline == std::string::npos) newline = input.size();
    lines.push_back(input.substr(start, newline - start));
    start = newline + 1;
  }
  std::size_t next = 1;
  RequestLines requests([&](std::string* line, bool* tooLong) {
    if (next >= lines.size()) return false;
    *tooLong = lines[next].size() > 64;
    *line = *tooLong ? std::string() : lines[next];
    ++next;
    return true;
  });
  std::string written;
  JsonLinesAlertChannel channel(&requests, [&](const std::string& line) {
    written = line;
    return true;
  });

  // The first line is the alert's texts, as a string table might hold them.
  UserNotificationTexts texts;
  texts.header = lines[0];
  texts.message = lines[0].substr(0, lines[0].size() / 2);
  texts.otherButton = lines[0].substr(lines[0].size() / 2);
  if (!channel.post(texts) || written.empty() || written.back() != '\n' ||
      written.find('\n') != written.size() - 1 || !nlohmann::json::accept(written)) {
    std::abort();
  }

  while (next < lines.size()) {
    std::size_t before = next;
    std::optional<CFOptionFlags> response = channel.receive();
    if (response) {
      if (*response > kCFUserNotificationCancelResponse) std::abort();
      continue;
    }
    if (next == before) break;
    // The line given back is the last one read, exactly.
    std::string line;
    bool tooLong = false;
    if (!requests.next(&line, &tooLong)) break;
    const std::string& original = lines[next - 1];
    if (tooLong != (original.size() > 64) || (!tooLong && line != original)) std::abort();
  }
  return 0;
}
