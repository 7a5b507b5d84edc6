// What a bundle's Info.plist tells the loader: its principal class. The bytes come from the
// bundle's folder, so they are outside bytes.
#include "platform/accessibility.h"
#include "platform/property_list.h"

std::string AXPrincipalClassFromInfoPlist(const void* bytes, std::size_t size,
                                          std::string* principalClass) {
  std::string error;
  auto info = As<NSDictionary>(PropertyListReadXML(bytes, size, &error));
  if (!info) return "Info.plist is no property-list dictionary";
  auto principalName = As<NSString>(info->objectForKey("PrincipalClass"));
  if (length(principalName) == 0) return "Info.plist names no PrincipalClass";
  *principalClass = principalName->UTF8String();
  return {};
}
