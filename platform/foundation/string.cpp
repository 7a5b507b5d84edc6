#include <cstdint>
#include <cstring>

#include "platform/foundation.h"

namespace {

// Length in UTF-16 code units of valid UTF-8: one per sequence, two for a 4-byte one.
// Eight bytes at a time while they are ASCII, as most text is.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::size_t AsciiPrefixLength(std::string_view text) {
  std::size_t i = 0;
  for (std::uint64_t bytes; i + 8 <= text.size(); i += 8) {
    std::memcpy(&bytes, text.data() + i, sizeof bytes);
    if (bytes & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

NSUInteger Utf16Length(std::string_view utf8) {
  std::size_t ascii = AsciiPrefixLength(utf8);
  NSUInteger units = ascii;
  utf8.remove_prefix(ascii);
  for (unsigned char c : utf8) {
    units += static_cast<NSUInteger>((c & 0xC0) != 0x80) + static_cast<NSUInteger>(c >= 0xF0);
  }
  return units;
}

// Length of the valid UTF-8 sequence at text[0], or 0 when it is not one (overlong forms,
// surrogates and values past U+10FFFF are refused).
std::size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = AsciiPrefixLength(text);
  while (i < text.size()) {
    std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

NSString::NSString(std::string utf8) : utf8_(std::move(utf8)), length_(Utf16Length(utf8_)) {}

void NSString::replaceText(std::string utf8) {
  utf8_ = std::move(utf8);
  length_ = Utf16Length(utf8_);
}

Ref<NSString> NSString::string(std::string_view utf8) {
  if (IsValidUtf8(utf8)) {
    return std::make_shared<NSString>(std::string(utf8));
  }
  return std::make_shared<NSString>(ReplaceInvalidUtf8(utf8));
}

Ref<NSString> NSString::stringWithBytes(const void* bytes, std::size_t length,
                                        NSStringEncoding encoding) {
  if (bytes == nullptr && length > 0) return nullptr;
  std::string_view text(static_cast<const char*>(bytes), length);
  if (encoding == NSASCIIStringEncoding) {
    for (unsigned char c : text) {
      if (c >= 0x80) return nullptr;
    }
  } else if (encoding == NSUTF8StringEncoding) {
    if (!IsValidUtf8(text)) return nullptr;
  } else {
    return nullptr;
  }
  return std::make_shared<NSString>(std::string(text));
}

Ref<NSString> NSString::stringWithFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatStringV(format, arguments);
  va_end(arguments);
  return string(text);
}

NSComparisonResult NSString::compare(const NSString& other, NSStringCompareOptions options) const {
  const std::string& a = utf8_;
  const std::string& b = other.utf8_;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (options & NSCaseInsensitiveSearch) {
      x = FoldAscii(x);
      y = FoldAscii(y);
    }
    if (x != y) return x < y ? NSOrderedAscending : NSOrderedDescending;
  }
  if (a.size() == b.size()) return NSOrderedSame;
  return a.size() < b.size() ? NSOrderedAscending : NSOrderedDescending;
}

bool NSString::hasPrefix(std::string_view prefix) const {
  return utf8_.compare(0, prefix.size(), prefix) == 0;
}

Ref<NSString> NSString::copy() const {
  return std::static_pointer_cast<NSString>(std::const_pointer_cast<NSObject>(shared_from_this()));
}

bool NSString::isEqual(const NSObject& other) const {
  auto* string = dynamic_cast<const NSString*>(&other);
  return string != nullptr && string->utf8_ == utf8_;
}

std::size_t NSString::hash() const {
  return std::hash<std::string>()(utf8_);
}

void NSMutableString::appendString(const NSString& other) {
  replaceText(UTF8String() + other.UTF8String());
}

void NSMutableString::appendUTF8(std::string_view utf8) {
  replaceText(UTF8String() + NSString::string(utf8)->UTF8String());
}

void NSMutableString::appendFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatStringV(format, arguments);
  va_end(arguments);
  appendUTF8(text);
}

void NSMutableString::setString(const NSString& other) {
  replaceText(other.UTF8String());
}

Ref<NSString> NSMutableString::copy() const {
  return std::make_shared<NSString>(UTF8String());
}
