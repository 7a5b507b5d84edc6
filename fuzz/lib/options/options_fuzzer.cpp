// Any arguments (the input's NUL-separated words) against a table with letters, values and
// names that begin other names: the parser answers without a fault, the same way twice; a
// refusal is one line of printable ASCII, and what it accepts names only options of the table,
// with a value exactly where the table takes one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/options.h"

namespace {

const std::vector<OptionRow> kTable = {
    {"port", 'p', "N", "a value and a letter"},
    {"photo-library", 0, "PATH", "a value"},
    {"speak", 0, nullptr, "a flag that begins another name"},
    {"speak-to", 0, "FILE", "a value"},
    {"verbose", 'v', nullptr, "a flag and a letter"},
    {"help", 0, nullptr, "a flag"},
};

const OptionRow* Row(const std::string& name) {
  for (const OptionRow& entry : kTable) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size && words.size() <= 64; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  CommandLine line;
  std::string error;
  bool accepted = ParseCommandLine(kTable, words, &line, &error);
  CommandLine again;
  std::string errorAgain;
  if (ParseCommandLine(kTable, words, &again, &errorAgain) != accepted) std::abort();
  if (!accepted) {
    if (error.empty() || error != errorAgain) std::abort();
    for (char c : error) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
    return 0;
  }
  if (line.operands.size() > words.size()) std::abort();
  if (again.operands != line.operands || again.options.size() != line.options.size()) std::abort();
  for (const GivenOption& option : line.options) {
    const OptionRow* entry = Row(option.name);
    if (entry == nullptr) std::abort();
    if (entry->value == nullptr && !option.value.empty()) std::abort();
  }
  return 0;
}
