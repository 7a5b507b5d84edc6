// Strings: made from bytes in an encoding or from a format, measured, converted back to bytes
// and compared.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/cf_objects/boxes.h"

namespace {

// Wraps NSString objects in CF boxes and reads them back through cf::Held. Creation from a C
// string or from data ends in CFStringCreateWithBytes, while the formatted variant expands its
// text first and boxes the result. ASCII and UTF-8 are the only encodings accepted; with another
// one, creation and conversion fail. The only shared state is the table of literals in CFSTR,
// guarded by its own mutex.
bool ToNSEncoding(CFStringEncoding encoding, NSStringEncoding& out) {
  switch (encoding) {
    case kCFStringEncodingASCII: out = NSASCIIStringEncoding; return true;
    case kCFStringEncodingUTF8: out = NSUTF8StringEncoding; return true;
    default: return false;
  }
}

bool IsASCII(const std::string& text) {
  // Reading the bytes as unsigned matters: where char is signed, 0xC3 would be negative and pass
  // the test below.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// %@ of the C-style calls takes a handle.
std::string_view DescribeHandle(const void* handle, std::string& room) {
  room = description(CFBridgingObject(static_cast<CFTypeRef>(handle)));
  return room;
}

}  // namespace

CFTypeID CFStringGetTypeID() {
  return cf::kStringType;
}

// Equal texts give the same pointer; literal must not be null. Lookup and insertion happen under
// one lock, so two threads that meet a new literal together cannot make two boxes for it.
CFStringRef CFSTR(const char* literal) {
  static std::mutex lock;
  // Never destroyed: the strings live as long as the process.
  static auto* table = new std::map<std::string, CFStringRef, std::less<>>;
  std::lock_guard<std::mutex> guard(lock);
  auto found = table->find(std::string_view(literal));
  if (found != table->end()) return found->second;
  auto* box = new cf::String(NSString::string(literal), cf::kStringType, true);
  table->emplace(literal, box);
  return box;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  NSStringEncoding nsEncoding;
  // Null bytes are accepted when the length is zero. ToNSEncoding runs last and its success is
  // required, so nsEncoding is not read unset further down.
  if (length < 0 || (bytes == nullptr && length > 0) || !ToNSEncoding(encoding, nsEncoding))
    return nullptr;
  Ref<NSString> string =
      NSString::stringWithBytes(bytes, static_cast<std::size_t>(length), nsEncoding);
  return string ? new cf::String(string, cf::kStringType) : nullptr;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding) {
  if (cString == nullptr) return nullptr;
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const std::uint8_t*>(cString),
                                 static_cast<CFIndex>(std::strlen(cString)), encoding, false);
}

CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef allocator, CFDataRef data,
                                                     CFStringEncoding encoding) {
  if (data == nullptr) return nullptr;
  return CFStringCreateWithBytes(allocator, CFDataGetBytePtr(data), CFDataGetLength(data), encoding,
                                 true);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
  const char* text = CFStringGetCStringPtr(format, kCFStringEncodingUTF8);
  if (text == nullptr) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  std::string out;
  // The result is kept rather than returned at once, so that va_end runs on failure too.
  bool formatted = FormatStringWithDescriber(out, text, arguments, &DescribeHandle);
  va_end(arguments);
  if (!formatted) return nullptr;
  return new cf::String(NSString::stringWithOwnedText(std::move(out)), cf::kStringType);
}

CFIndex CFStringGetLength(CFStringRef string) {
  return static_cast<CFIndex>(length(cf::Held<NSString>(string)));
}

// Ten units give at most 30 bytes in UTF-8. The terminator that CFStringGetCString adds is not
// counted, so a buffer for it needs one byte more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  switch (encoding) {
    case kCFStringEncodingASCII: return length;
    case kCFStringEncodingUTF8:
      // A UTF-16 unit takes at most three bytes (a surrogate pair, two units, takes four).
      return length > LONG_MAX / 3 ? kCFNotFound : length * 3;
    default: return kCFNotFound;
  }
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  Ref<NSString> held = cf::Held<NSString>(string);
  NSStringEncoding nsEncoding;
  if (!held || buffer == nullptr || bufferSize <= 0 || !ToNSEncoding(encoding, nsEncoding))
    return false;
  const std::string& text = held->UTF8String();
  if (nsEncoding == NSASCIIStringEncoding && !IsASCII(text)) return false;
  // One byte is reserved for the terminator: five bytes of text need a bufferSize of at least 6.
  // Text that does not fit is refused whole, leaving the buffer untouched.
  if (text.size() >= static_cast<std::size_t>(bufferSize)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// The caller gets no copy of its own, so the pointer must not be used once the string is gone.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  Ref<NSString> held = cf::Held<NSString>(string);
  if (!held) return nullptr;
  if (encoding == kCFStringEncodingUTF8) return held->UTF8String().c_str();
  if (encoding == kCFStringEncodingASCII && IsASCII(held->UTF8String()))
    return held->UTF8String().c_str();
  return nullptr;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options) {
  Ref<NSString> x = cf::Held<NSString>(a);
  Ref<NSString> y = cf::Held<NSString>(b);
  if (!x || !y) return kCFCompareEqualTo;
  NSStringCompareOptions nsOptions =
      (options & kCFCompareCaseInsensitive) ? NSCaseInsensitiveSearch : NSLiteralSearch;
  return static_cast<CFComparisonResult>(x->compare(*y, nsOptions));
}
