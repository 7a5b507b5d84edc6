/*
 * Gives NSObject its address-based description and hash, and lets callers use references that may
 * be null: the free functions test the reference, forward to the object's own method, and
 * otherwise answer null, zero, false or "(null)".
 */
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "platform/foundation.h"

std::string NSObject::description() const {
  char text[64];
  // The class name is joined outside the buffer, so a long one is not cut.
  std::snprintf(text, sizeof text, ": %p>", static_cast<const void*>(this));
  return "<" + className() + text;
}

std::size_t NSObject::hash() const {
  return std::hash<const void*>()(this);
}

void WipeMemory(void* p, std::size_t size) {
  if (p != nullptr && size > 0) {
    // Unlike a plain memset, this call is not optimised away when the memory is never read again.
    explicit_bzero(p, size);
  }
}

std::string description(const id& object) {
  return object ? object->description() : "(null)";
}

// Null equals nothing, not even another null.
bool isEqual(const id& a, const id& b) {
  return a && b && a->isEqual(*b);
}

NSUInteger length(const Ref<NSString>& string) {
  return string ? string->length() : 0;
}

bool isEqualToString(const Ref<NSString>& a, const Ref<NSString>& b) {
  return a && b && a->isEqualToString(*b);
}

bool isEqualToString(const Ref<NSString>& a, std::string_view b) {
  return a && a->UTF8String() == b;
}

Ref<NSString> absoluteString(const Ref<NSURL>& url) {
  return url ? url->absoluteString() : nullptr;
}

id objectForKey(const Ref<NSDictionary>& dictionary, std::string_view key) {
  return dictionary ? dictionary->objectForKey(key) : nullptr;
}

NSUInteger count(const Ref<NSArray>& array) {
  return array ? array->count() : 0;
}

id firstObject(const Ref<NSArray>& array) {
  return array ? array->firstObject() : nullptr;
}
