#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation.h"

namespace {

// Fills the buffer from the kernel's random source; false when it cannot.
bool RandomBytes(std::uint8_t* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may give fewer bytes than asked, so the next turn asks for the rest.
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

NSUUID::NSUUID(const std::uint8_t bytes[16]) {
  std::memcpy(bytes_, bytes, sizeof bytes_);
}

Ref<NSUUID> NSUUID::UUID() {
  std::uint8_t bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return nullptr;
  // Only the upper four bits change: 0xAB becomes 0x4B, so the text's third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return std::make_shared<NSUUID>(bytes);
}

Ref<NSString> NSUUID::UUIDString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0xF];
  }
  return NSString::string(text);
}

std::string NSUUID::description() const {
  return UUIDString()->UTF8String();
}

bool NSUUID::isEqual(const NSObject& other) const {
  auto* uuid = dynamic_cast<const NSUUID*>(&other);
  return uuid != nullptr && std::memcmp(uuid->bytes_, bytes_, sizeof bytes_) == 0;
}

std::size_t NSUUID::hash() const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes_), sizeof bytes_));
}
