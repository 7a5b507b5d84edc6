// Fuzzes the argument loop and the option steps: the input is an argument vector, its
// arguments separated by NUL bytes. A request the loop accepted must survive being written and
// read back unchanged whenever the writer takes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskimage/vorn.h"
#include "platform/property_list.h"

namespace {

constexpr std::size_t kMaxArguments = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"vorn"};
  std::string current;
  for (std::size_t i = 0; i < size && words.size() < kMaxArguments; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && words.size() < kMaxArguments) words.push_back(current);

  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  vorn::Run run;
  int status = vorn::parse_arguments(static_cast<int>(words.size()), argv.data(), run);
  if (status == 0 && run.request != nullptr) {
    CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, run.request,
                                             kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (xml != nullptr) {
      std::string error;
      id back = PropertyListReadXML(CFDataGetBytePtr(xml),
                                    static_cast<std::size_t>(CFDataGetLength(xml)), &error);
      if (!isEqual(back, CFBridgingObject(run.request))) std::abort();
      CFRelease(xml);
    }
  }
  if (run.help) {
    CFRelease(run.request);
  } else {
    vorn::end_of_run(run, status);
  }
  return 0;
}
