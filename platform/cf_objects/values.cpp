// Numbers, booleans, data, URLs, UUIDs and the property-list writer.
#include <cstring>
#include <limits>

#include "platform/cf_objects/boxes.h"

namespace {

// Puts Foundation values into CF boxes and takes them out again. The creating functions build the
// Foundation object and return a new box, or null for arguments they refuse. The reading functions
// go through cf::Held and allow for an empty result, while the property-list writer takes the
// object from the box directly. The two boolean boxes are the only state kept here.
cf::BooleanBox trueBox(NSNumber::numberWithBool(true), cf::kBooleanType, true);
cf::BooleanBox falseBox(NSNumber::numberWithBool(false), cf::kBooleanType, true);

}  // namespace

const CFBooleanRef kCFBooleanTrue = &trueBox;
const CFBooleanRef kCFBooleanFalse = &falseBox;

// The type decides how many bytes are read from valuePtr: four for SInt32, eight for SInt64 and
// double. The caller must point at a value of that width; memcpy lets it lie at any alignment.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  Ref<NSNumber> number;
  switch (type) {
    case kCFNumberSInt32Type: {
      std::int32_t value;
      std::memcpy(&value, valuePtr, sizeof value);
      // Widening keeps the sign, so both integer types end in the same kind of number: a 32-bit -1
      // is stored as a 64-bit -1.
      number = NSNumber::numberWithLongLong(value);
      break;
    }
    case kCFNumberSInt64Type: {
      std::int64_t value;
      std::memcpy(&value, valuePtr, sizeof value);
      number = NSNumber::numberWithLongLong(value);
      break;
    }
    case kCFNumberDoubleType: {
      double value;
      std::memcpy(&value, valuePtr, sizeof value);
      number = NSNumber::numberWithDouble(value);
      break;
    }
    default: return nullptr;
  }
  return new cf::Number(number, cf::kNumberType);
}

CFTypeID CFDataGetTypeID() {
  return cf::kDataType;
}

CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length) {
  // Null bytes with length zero are allowed and make an empty data object; a negative length must
  // be stopped before the cast turns it into a huge size.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return new cf::Data(NSData::dataWithBytes(bytes, static_cast<std::size_t>(length)),
                      cf::kDataType);
}

// The local reference ends on return, so the bytes stay valid only while the caller keeps data
// alive.
const std::uint8_t* CFDataGetBytePtr(CFDataRef data) {
  Ref<NSData> held = cf::Held<NSData>(data);
  return held ? held->bytes() : nullptr;
}

CFIndex CFDataGetLength(CFDataRef data) {
  Ref<NSData> held = cf::Held<NSData>(data);
  return held ? static_cast<CFIndex>(held->length()) : 0;
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef text, CFURLRef baseURL) {
  Ref<NSString> held = cf::Held<NSString>(text);
  // Nothing resolves against a base: a call that gives one gets no URL rather than a wrong one.
  if (!held || baseURL != nullptr) return nullptr;
  Ref<NSURL> url = NSURL::URLWithString(*held);
  return url ? new cf::URL(url, cf::kURLType) : nullptr;
}

// Null means either that there is no URL or that the URL has no scheme.
CFStringRef CFURLCopyScheme(CFURLRef url) {
  Ref<NSURL> held = cf::Held<NSURL>(url);
  Ref<NSString> scheme = held ? held->scheme() : nullptr;
  return scheme ? new cf::String(scheme, cf::kStringType) : nullptr;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, std::uint8_t* buffer,
                                         CFIndex maxBufLen) {
  Ref<NSURL> held = cf::Held<NSURL>(url);
  // The path's own bytes, UTF-8 or not: they name a file.
  std::string text = held ? held->fileSystemPath() : std::string();
  if (text.empty() || buffer == nullptr || maxBufLen <= 0) return false;
  // A zero byte inside the path would make a C reader stop early and name another file. The size
  // test leaves room for the terminator: a 1023-byte path needs maxBufLen of 1024.
  if (text.find('\0') != std::string::npos || text.size() >= static_cast<std::size_t>(maxBufLen))
    return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  Ref<NSUUID> uuid = NSUUID::UUID();
  return uuid ? new cf::UUID(uuid, cf::kUUIDType) : nullptr;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  Ref<NSUUID> held = cf::Held<NSUUID>(uuid);
  return held ? new cf::String(held->UUIDString(), cf::kStringType) : nullptr;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef*) {
  // The null test must come first, since the object is read straight from the box. The error
  // argument is not filled in, so failure shows only as a null result.
  if (propertyList == nullptr || format != kCFPropertyListXMLFormat_v1_0) return nullptr;
  Ref<NSData> data = PropertyListCreateXMLData(propertyList->object, nullptr);
  return data ? new cf::Data(data, cf::kDataType) : nullptr;
}
