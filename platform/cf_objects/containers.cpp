// Dictionaries with string keys and arrays, both retaining what they hold.
#include <algorithm>

#include "platform/cf_objects/boxes.h"

// Dictionaries and arrays here are boxes around the object library's own containers, and they keep
// both objects and handles. A call that stores a value puts its object into the container and then
// calls KeepBoxFor, so that a later Get can return the same handle through BoxHeldBy. Handles from
// Get calls belong to the container, and the caller must not release them, while the Create calls
// return boxes the caller owns. The callback tables exist only to be passed in: the Create calls
// never read them.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

CFTypeID CFDictionaryGetTypeID() {
  return cf::kDictionaryType;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new cf::Dictionary(NSMutableDictionary::dictionary(), cf::kDictionaryType);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, CFStringRef key, CFTypeRef value) {
  auto held = cf::Held<NSMutableDictionary>(dictionary);
  auto name = cf::Held<NSString>(key);
  // A missing dictionary, key or value makes the call do nothing, and the caller gets no sign of
  // it.
  if (!held || !name || value == nullptr || !value->object) return;
  // The key goes in as a copy, so that a mutable string changed later by the caller does not
  // disturb the entry.
  held->setObject(value->object, name->copy());
  cf::KeepBoxFor(dictionary, value);
}

// Only the entry goes. The handle kept in the dictionary's cache stays there, so one returned by
// an earlier Get remains usable until the dictionary itself is destroyed.
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, CFStringRef key) {
  auto held = cf::Held<NSMutableDictionary>(dictionary);
  auto name = cf::Held<NSString>(key);
  if (held && name) held->removeObjectForKey(name->UTF8String());
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFStringRef key) {
  auto held = cf::Held<NSDictionary>(dictionary);
  auto name = cf::Held<NSString>(key);
  if (!held || !name) return nullptr;
  // An absent key needs no test here, because BoxHeldBy answers null for a null object.
  return cf::BoxHeldBy(dictionary, held->objectForKey(*name));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  auto held = cf::Held<NSDictionary>(dictionary);
  return held ? static_cast<CFIndex>(held->count()) : 0;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const CFTypeRef* values, CFIndex count,
                         const CFArrayCallBacks*) {
  std::vector<id> objects;
  for (CFIndex i = 0; values != nullptr && i < count; ++i) {
    if (values[i] != nullptr && values[i]->object) objects.push_back(values[i]->object);
  }
  auto* array = new cf::Array(NSArray::arrayWithObjects(std::move(objects)), cf::kArrayType);
  for (CFIndex i = 0; values != nullptr && i < count; ++i) cf::KeepBoxFor(array, values[i]);
  return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*) {
  return new cf::Array(
      NSMutableArray::arrayWithCapacity(static_cast<NSUInteger>(std::max<CFIndex>(capacity, 0))),
      cf::kArrayType);
}

void CFArrayAppendValue(CFMutableArrayRef array, CFTypeRef value) {
  auto held = cf::Held<NSMutableArray>(array);
  if (!held || value == nullptr || !value->object) return;
  held->addObject(value->object);
  cf::KeepBoxFor(array, value);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return static_cast<CFIndex>(count(cf::Held<NSArray>(array)));
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  auto held = cf::Held<NSArray>(array);
  // A negative index must be stopped before the cast makes it a large unsigned one.
  if (!held || index < 0) return nullptr;
  return cf::BoxHeldBy(array, held->objectAtIndex(static_cast<NSUInteger>(index)));
}

void CFArraySortValues(CFMutableArrayRef array, CFRange range, CFComparatorFunction comparator,
                       void* context) {
  auto held = cf::Held<NSMutableArray>(array);
  if (!held || comparator == nullptr || range.location < 0 || range.length < 0 ||
      range.location + range.length > static_cast<CFIndex>(held->count())) {
    return;
  }
  std::vector<CFTypeRef> boxes;
  for (const id& object : held->objects()) boxes.push_back(cf::BoxHeldBy(array, object));
  auto first = boxes.begin() + range.location;
  std::stable_sort(first, first + range.length, [&](CFTypeRef a, CFTypeRef b) {
    return comparator(a, b, context) == kCFCompareLessThan;
  });
  held->removeAllObjects();
  for (CFTypeRef box : boxes) held->addObject(box->object);
}
