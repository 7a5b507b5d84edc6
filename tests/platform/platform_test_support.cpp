/*
 * Builds small inputs and readable outputs for tests: a settings file replaced in one step, log
 * lines flattened to text, and strings that may be null.
 */
#include "tests/platform/platform_test_support.h"

#include <filesystem>
#include <fstream>

void WriteDefaults(const std::string& path, const std::map<std::string, bool>& settings) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : settings) {
    text += "\t<key>" + key + "</key>\n\t" + (value ? "<true/>" : "<false/>") + "\n";
  }
  text += "</dict>\n</plist>\n";
  // Written beside the target and renamed over it, so a reader finds the old file or the complete
  // new one.
  std::string temporary = path + ".new";
  {
    // The enclosing block closes the stream, flushing the text before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temporary, path);
}

std::string LevelName(LogLevel level) {
  return LogLevelName(level);
}

std::vector<std::string> LogLines(const MemoryLogSink& sink) {
  std::vector<std::string> lines;
  for (const MemoryLogSink::Line& line : sink.lines())
    lines.push_back(LevelName(line.level) + ": " + line.message);
  return lines;
}

Ref<NSString> S(const char* text) {
  return text ? NSString::string(text) : nullptr;
}
