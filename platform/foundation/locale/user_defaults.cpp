/*
 * Answers settings lookups from a property list file, with one process-wide instance guarded by a
 * mutex. A lookup runs from boolForKey through objectForKey to contents, which goes to the cached
 * file reader on each call; an empty path or a null dictionary ends as null, and so as false.
 */
#include <strings.h>
#include <mutex>

#include "platform/foundation_locale.h"

namespace {

std::mutex& PathMutex() {
  static std::mutex mutex;
  return mutex;
}

// The standard defaults object, made anew only when the host names another file.
Ref<NSUserDefaults>& StandardDefaults() {
  static Ref<NSUserDefaults> defaults = std::make_shared<NSUserDefaults>(std::string());
  return defaults;
}

bool StringReadsTrue(const std::string& text) {
  return strcasecmp(text.c_str(), "YES") == 0 || strcasecmp(text.c_str(), "true") == 0 ||
         text == "1";
}

}  // namespace

NSUserDefaults::NSUserDefaults(std::string path) : path_(std::move(path)) {
  memo_.path = path_;
}

Ref<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
  std::lock_guard<std::mutex> lock(PathMutex());
  // The Ref is copied out while the lock is held, so a caller's object stays alive after
  // setStandardUserDefaultsPath puts another in its place.
  return StandardDefaults();
}

void NSUserDefaults::setStandardUserDefaultsPath(std::string path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  StandardDefaults() = std::make_shared<NSUserDefaults>(std::move(path));
}

Ref<NSDictionary> NSUserDefaults::contents() const {
  if (path_.empty()) return nullptr;
  return As<NSDictionary>(ReadPropertyListFileCached(memo_));
}

id NSUserDefaults::objectForKey(std::string_view key) const {
  Ref<NSDictionary> dictionary = contents();
  return dictionary ? dictionary->objectForKey(key) : nullptr;
}

bool NSUserDefaults::boolForKey(std::string_view key) const {
  id value = objectForKey(key);
  if (auto number = As<NSNumber>(value)) {
    // A real number reads false whatever its value, 1.0 included; other kinds are true unless
    // zero.
    return number->kind() != NSNumber::Kind::Real && number->longLongValue() != 0;
  }
  if (auto string = As<NSString>(value)) return StringReadsTrue(string->UTF8String());
  return false;
}

bool boolForKey(const Ref<NSUserDefaults>& defaults, std::string_view key) {
  return defaults && defaults->boolForKey(key);
}
