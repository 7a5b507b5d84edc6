#include <uuid/uuid.h>

#include <cstring>

#include "platform/foundation.h"

NSUUID::NSUUID(const std::uint8_t bytes[16]) {
  std::memcpy(bytes_, bytes, sizeof bytes_);
}

Ref<NSUUID> NSUUID::UUID() {
  uuid_t bytes;
  // uuid_generate_random reads the kernel's random source; it cannot fail once that is there.
  uuid_generate_random(bytes);
  return std::make_shared<NSUUID>(bytes);
}

Ref<NSString> NSUUID::UUIDString() const {
  char text[37];
  uuid_unparse_upper(bytes_, text);
  return NSString::string(text);
}

std::string NSUUID::description() const {
  return UUIDString()->UTF8String();
}

bool NSUUID::isEqual(const NSObject& other) const {
  auto* uuid = dynamic_cast<const NSUUID*>(&other);
  return uuid != nullptr && std::memcmp(uuid->bytes_, bytes_, sizeof bytes_) == 0;
}
