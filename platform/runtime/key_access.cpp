// Key-based access to objects the caller does not know, and the bundle of a class.
#include "platform/runtime.h"

namespace {

// A getter answers by its return code; a method that takes arguments is no getter.
id GetterValue(const RTInstanceMethod& method, const RTObject& instance, const id& object) {
  if (method.signature.size() != 1) return nullptr;
  const std::string& code = method.signature.front();
  // A member's getter hands the member back as it is kept.
  if (!method.member.empty()) return instance.member(method.member);
  if (method.imp == nullptr) return nullptr;
  RTValue value = method.imp(object, {});
  if (code == "@") return value.object;
  if (code == "B") return NSNumber::numberWithBool(value.boolValue());
  if (code == "Q") return NSNumber::numberWithLongLong(static_cast<std::int64_t>(value.scalar));
  return nullptr;
}

}  // namespace

id safeValueForKey(const id& object, std::string_view key) {
  NSObject* target = object.get();
  if (const auto* instance = dynamic_cast<const RTObject*>(target)) {
    if (const RTInstanceMethod* method = instance->isa()->instanceMethod(key)) {
      return GetterValue(*method, *instance, object);
    }
    return instance->member(key);
  }
  if (const auto* dictionary = dynamic_cast<const NSDictionary*>(target)) {
    return dictionary->objectForKey(key);
  }
  return nullptr;
}

bool safeBoolForKey(const id& object, std::string_view key) {
  auto number = As<NSNumber>(safeValueForKey(object, key));
  return number && number->boolValue();
}

Ref<NSString> safeStringForKey(const id& object, std::string_view key) {
  return As<NSString>(safeValueForKey(object, key));
}

Ref<NSBundle> bundleForClass(const Class& cls) {
  return cls ? cls->bundle() : nullptr;
}
