// Any bytes as an XML property list (the attach request the root-run backend reads, defaults,
// string tables, Info.plist): the reader answers without a fault, and what it accepts the
// writer writes out again into a document the reader accepts once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  id value = PropertyListReadXML(data, size, &error);
  if (!value) {
    if (error.empty()) std::abort();
    return 0;
  }
  WipedBytes written;
  if (!PropertyListWriteXML(*value, written, &error)) std::abort();
  std::string again;
  if (!PropertyListReadXML(written.data(), written.size(), &again)) std::abort();
  return 0;
}
