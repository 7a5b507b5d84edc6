// A bundle's Info.plist, any bytes: the loader gets a principal class or a reason, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/accessibility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string principalClass;
  std::string problem = AXPrincipalClassFromInfoPlist(data, size, &principalClass);
  // Exactly one of the two: a class name, or why there is none.
  if (problem.empty() == principalClass.empty()) std::abort();
  return 0;
}
