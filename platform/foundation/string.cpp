/*
 * Builds strings that keep UTF-8 text beside its length in UTF-16 units. Text from outside is
 * checked on the way in: string and stringWithOwnedText replace invalid sequences, while
 * stringWithBytes refuses them with null. Text and length must change together, so the edits of
 * NSMutableString go through replaceText. Comparison, equality and hashing work on the UTF-8
 * bytes.
 */
#include <cstring>

#include "platform/foundation.h"
#include "platform/foundation/utf8.h"

namespace {

// Length in UTF-16 code units of valid UTF-8: one per sequence, two for a 4-byte one.
NSUInteger Utf16Length(std::string_view utf8) {
  std::size_t ascii = AsciiPrefixLength(utf8);
  NSUInteger units = ascii;
  utf8.remove_prefix(ascii);
  for (unsigned char c : utf8) {
    // Continuation bytes (0x80 to 0xBF) add nothing, a lead byte adds one, and a lead of 0xF0 or
    // more adds two. So "a€😀" is 8 bytes but 1 + 1 + 2 = 4 units.
    units += static_cast<NSUInteger>((c & 0xC0) != 0x80) + static_cast<NSUInteger>(c >= 0xF0);
  }
  return units;
}

// The UTF-16 length of `utf8` when it is valid UTF-8, counted in the walk that checks it.
bool ValidUtf16Length(std::string_view utf8, NSUInteger* units) {
  std::size_t i = AsciiPrefixLength(utf8);
  NSUInteger counted = i;
  while (i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      ++counted;
      continue;
    }
    Utf8Sequence sequence = ReadUtf8Sequence(utf8, i);
    // The caller's count is left unwritten on failure.
    if (!sequence.valid) return false;
    counted += sequence.length == 4 ? 2 : 1;  // a surrogate pair past U+FFFF
    i += sequence.length;
  }
  *units = counted;
  return true;
}

// Room made at once for a formatted string, so that most grow no further.
constexpr std::size_t kFormattedRoom = 128;

// Folds A to Z only, whatever the C locale; bytes of longer sequences pass unchanged, so "É" and
// "é" stay different.
unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// Members are initialised in the order of their declaration, so utf8_ must be declared before
// length_, which is counted from it.
NSString::NSString(Made, std::string validUtf8)
    : utf8_(std::move(validUtf8)), length_(Utf16Length(utf8_)) {}

void NSString::replaceText(std::string utf8) {
  utf8_ = std::move(utf8);
  length_ = Utf16Length(utf8_);
}

Ref<NSString> NSString::string(std::string_view utf8) {
  NSUInteger length = 0;
  if (ValidUtf16Length(utf8, &length)) {
    return std::make_shared<NSString>(Made(), std::string(utf8), length);
  }
  return std::make_shared<NSString>(Made(), ReplaceInvalidUtf8(utf8));
}

Ref<NSString> NSString::stringWithOwnedText(std::string utf8) {
  NSUInteger length = 0;
  // The text is moved only once it has proved valid; otherwise it is still whole for the repair
  // below.
  if (ValidUtf16Length(utf8, &length))
    return std::make_shared<NSString>(Made(), std::move(utf8), length);
  return std::make_shared<NSString>(Made(), ReplaceInvalidUtf8(utf8));
}

Ref<NSString> NSString::stringByJoining(std::string_view asciiBefore, const NSString& middle,
                                        std::string_view asciiAfter) {
  std::string text;
  text.reserve(asciiBefore.size() + middle.utf8_.size() + asciiAfter.size());
  text.append(asciiBefore).append(middle.utf8_).append(asciiAfter);
  // Adding up lengths holds only when both ends are ASCII, one unit per byte; other ends take the
  // full check. "<" + "é" + ">" is 4 bytes, yet 1 + 1 + 1 = 3 units.
  if (AsciiPrefixLength(asciiBefore) != asciiBefore.size() ||
      AsciiPrefixLength(asciiAfter) != asciiAfter.size()) {
    return stringWithOwnedText(std::move(text));
  }
  const NSUInteger length = asciiBefore.size() + middle.length_ + asciiAfter.size();
  return std::make_shared<NSString>(Made(), std::move(text), length);
}

Ref<NSString> NSString::stringWithBytes(const void* bytes, std::size_t length,
                                        NSStringEncoding encoding) {
  // Null with length 0 is accepted and gives an empty string.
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
  return std::make_shared<NSString>(Made(), std::string(text));
}

Ref<NSString> NSString::stringWithFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text;
  text.reserve(kFormattedRoom);
  bool formatted = FormatStringV(text, format, arguments);
  va_end(arguments);
  if (!formatted) return nullptr;
  return stringWithOwnedText(std::move(text));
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
    // Bytes are compared unsigned, which in UTF-8 is code point order: "z" (0x7A) comes before "é"
    // (first byte 0xC3).
    if (x != y) return x < y ? NSOrderedAscending : NSOrderedDescending;
  }
  // One text starts the other here, so the shorter sorts first: "ab" before "abc".
  if (a.size() == b.size()) return NSOrderedSame;
  return a.size() < b.size() ? NSOrderedAscending : NSOrderedDescending;
}

bool NSString::hasPrefix(std::string_view prefix) const {
  // A prefix longer than the text is no error: compare clamps to the text's end and finds them
  // unequal.
  return utf8_.compare(0, prefix.size(), prefix) == 0;
}

Ref<NSString> NSString::copy() const {
  // A subclass made outside a Ref (on the stack, say) has no owner to share: copy its text.
  std::shared_ptr<const NSObject> self = weak_from_this().lock();
  if (!self) return std::make_shared<NSString>(Made(), utf8_);
  return std::static_pointer_cast<NSString>(std::const_pointer_cast<NSObject>(self));
}

bool NSString::isEqual(const NSObject& other) const {
  auto* string = dynamic_cast<const NSString*>(&other);
  return string != nullptr && string->utf8_ == utf8_;
}

std::size_t NSString::hash() const {
  return std::hash<std::string>()(utf8_);
}

void NSMutableString::appendString(const NSString& other) {
  // The sum is a new string, built before the old text is replaced, so a string can be appended to
  // itself.
  replaceText(UTF8String() + other.UTF8String());
}

void NSMutableString::appendUTF8(std::string_view utf8) {
  replaceText(UTF8String() + NSString::string(utf8)->UTF8String());
}

void NSMutableString::appendFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Formatting goes to a separate buffer, so arguments may point into this string's own text, and
  // a failed format leaves the string as it was.
  std::string text;
  text.reserve(kFormattedRoom);
  bool formatted = FormatStringV(text, format, arguments);
  va_end(arguments);
  if (formatted) appendUTF8(text);
}

void NSMutableString::setString(const NSString& other) {
  replaceText(other.UTF8String());
}

Ref<NSMutableString> NSMutableString::stringWithUTF8String(std::string_view utf8) {
  auto text = string();
  text->appendUTF8(utf8);
  return text;
}

// Makes a new immutable string instead of sharing this object as NSString::copy does, since later
// edits here would otherwise show in the copy.
Ref<NSString> NSMutableString::copy() const {
  return std::make_shared<NSString>(Made(), UTF8String());
}
