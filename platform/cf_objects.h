// C-style object calls over the object library: reference-counted handles to strings, numbers,
// booleans, data, dictionaries, arrays, URLs and UUIDs, the property-list writer, and the run
// loop's sources. The disk-image tool is written against these calls.
//
// A handle (CFTypeRef, CFStringRef...) points to a box that holds one object of the object
// library and a reference count. The Create and Copy calls hand back a handle the caller owns
// and gives back with CFRelease; the Get calls hand back one owned by the container or object
// it came from. Containers retain what is put into them. Calls take null handles where the
// object library's free functions do and answer null, false or 0 for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/cf_base.h"
#include "platform/foundation.h"
#include "platform/property_list.h"

using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;
using Boolean = bool;

// What a run-loop source runs when its run loop serves it.
struct CFRunLoopSourceContext {
  CFIndex version;
  void* info;
  void (*perform)(void* info);
};

namespace cf {
// The box behind every handle. One kind per type, so that a handle can be cast to its type's
// handle once CFGetTypeID has said what it is.
struct Object {
  explicit Object(id held, CFTypeID typeID, bool isImmortal = false);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  id object;
  CFTypeID type;
  bool immortal;  // constants: CFSTR strings and the two booleans
  mutable std::atomic<long> retainCount{1};
  // Handles that Get calls gave out for the objects held inside (container values), kept while
  // this box lives so that they stay valid for the caller.
  struct Cache;
  mutable Cache* cache = nullptr;
};
struct String : Object {
  using Object::Object;
};
struct Number : Object {
  using Object::Object;
};
struct BooleanBox : Object {
  using Object::Object;
};
struct Data : Object {
  using Object::Object;
};
struct Dictionary : Object {
  using Object::Object;
};
struct Array : Object {
  using Object::Object;
};
struct URL : Object {
  using Object::Object;
};
struct UUID : Object {
  using Object::Object;
};
struct Error : Object {
  using Object::Object;
};
struct RunLoopSource : Object {
  RunLoopSource(CFTypeID typeID, const CFRunLoopSourceContext& sourceContext)
      : Object(nullptr, typeID), context(sourceContext) {}
  CFRunLoopSourceContext context;
};
struct RunLoop;
}  // namespace cf

using CFTypeRef = const cf::Object*;
using CFStringRef = const cf::String*;
using CFMutableStringRef = cf::String*;
using CFNumberRef = const cf::Number*;
using CFBooleanRef = const cf::BooleanBox*;
using CFDataRef = const cf::Data*;
using CFMutableDataRef = cf::Data*;
using CFDictionaryRef = const cf::Dictionary*;
using CFMutableDictionaryRef = cf::Dictionary*;
using CFArrayRef = const cf::Array*;
using CFMutableArrayRef = cf::Array*;
using CFURLRef = const cf::URL*;
using CFUUIDRef = const cf::UUID*;
using CFPropertyListRef = CFTypeRef;
using CFRunLoopSourceRef = cf::RunLoopSource*;  // released with CFRelease
using CFRunLoopRef = cf::RunLoop*;
using CFRunLoopMode = CFStringRef;

inline constexpr CFIndex kCFNotFound = -1;

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  return CFRange{location, length};
}

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};
inline constexpr CFOptionFlags kCFCompareCaseInsensitive = 1;

inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// ---------------------------------------------------------------------------------------------
// Every object

CFTypeID CFGetTypeID(CFTypeRef object);  // 0 for null
CFTypeRef CFRetain(CFTypeRef object);    // the same handle; null stays null
void CFRelease(CFTypeRef object);        // null is ignored
CFIndex CFGetRetainCount(CFTypeRef object);
// Value equality of the objects held (strings by text, numbers by value...); false with a null.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Between handles and the object library: a new owned handle for an object (null for null),
// and the object a handle holds.
CFTypeRef CFBridgingRetain(const id& object);
id CFBridgingObject(CFTypeRef handle);

// ---------------------------------------------------------------------------------------------
// Strings: text held as UTF-8; lengths count UTF-16 code units.

CFTypeID CFStringGetTypeID();
// A string that lives as long as the process, one per text: for keys and other literals.
CFStringRef CFSTR(const char* literal);
// Null when the bytes are not valid in the encoding (ASCII or UTF-8).
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const std::uint8_t* bytes,
                                    CFIndex length, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding);
// The data's bytes read in the encoding; null when they are not valid in it.
CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef allocator, CFDataRef data,
                                                     CFStringEncoding encoding);
// printf-style, with %@ taking a CFTypeRef (its object's description; "(null)" for null); null
// for a format the object library's formatter refuses.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef allocator, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...);
CFIndex CFStringGetLength(CFStringRef string);
// The most bytes a string of that many UTF-16 units can take in the encoding, without a NUL;
// kCFNotFound when the figure would overflow or the encoding is unknown.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Writes the text and a NUL. False, with the buffer's contents unspecified, when a character
// has no form in the encoding or the text and its NUL do not fit in bufferSize bytes.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// The text as UTF-8, or null; valid as long as the string lives.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// Literal comparison of the characters, or ignoring case with kCFCompareCaseInsensitive.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// ---------------------------------------------------------------------------------------------
// Numbers and booleans

enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberDoubleType = 13,
};

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);

// ---------------------------------------------------------------------------------------------
// Data: the bytes are wiped when the last handle goes, since data values may hold keys.

CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

// ---------------------------------------------------------------------------------------------
// Dictionaries (string keys) and arrays. The only callbacks there are retain their values.

struct CFDictionaryKeyCallBacks {
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};
struct CFArrayCallBacks {
  int version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFDictionaryGetTypeID();
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// Replaces an earlier value under the key. A null key or value is ignored.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, CFStringRef key, CFTypeRef value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, CFStringRef key);
// The value, owned by the dictionary (valid until it is replaced or the dictionary goes), or null.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFStringRef key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);

using CFComparatorFunction = CFComparisonResult (*)(CFTypeRef a, CFTypeRef b, void* context);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const CFTypeRef* values, CFIndex count,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value);
CFIndex CFArrayGetCount(CFArrayRef array);
// Owned by the array; null past the end.
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
// Sorts the values in the range (a stable sort) by the comparator.
void CFArraySortValues(CFMutableArrayRef array, CFRange range, CFComparatorFunction comparator,
                       void* context);

// ---------------------------------------------------------------------------------------------
// URLs and UUIDs

// Null when the text is no well-formed URL reference (nothing is escaped first), and when a
// base is given: nothing here resolves against one.
CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef text, CFURLRef baseURL);
// As written, case kept; null when the URL has none.
CFStringRef CFURLCopyScheme(CFURLRef url);
// The URL's path with percent escapes decoded and a NUL, for the file system. False when it has
// no path, the path holds a NUL, or the path and its NUL do not fit in maxBufLen bytes.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                         std::uint8_t* buffer, CFIndex maxBufLen);

// A new random UUID; null when the system gives no random bytes.
CFUUIDRef CFUUIDCreate(CFAllocatorRef allocator);
// The 36-character RFC 4122 text.
CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid);

// ---------------------------------------------------------------------------------------------
// Property lists

using CFErrorRef = cf::Error*;

// The value as an XML property list, version 1.0 (kCFPropertyListXMLFormat_v1_0, the only
// format); null when it holds something no element carries or a string XML cannot carry, or the
// format is another. Nothing is written to *error. The bytes are wiped when released.
CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags options,
                                   CFErrorRef* error);

// ---------------------------------------------------------------------------------------------
// Run loop: one per thread, holding sources by mode. Nothing here runs it.

extern const CFRunLoopMode kCFRunLoopDefaultMode;

CFRunLoopRef CFRunLoopGetCurrent();
// A source owned by the caller (CFRelease) that runs perform(info) when the run loop serves it.
// A run loop retains the sources added to it.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                         const CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source,
                                CFRunLoopMode mode);
