/*
 * Defines the table's classes in the runtime and builds their instances from JSON, letting the
 * table, not the JSON, decide which members are set and of what type. Registration has to run
 * before the first object is made.
 */
#include "hosts/menu-service/service_classes.h"

#include <mutex>

namespace {

// Any address inside the service itself: its classes belong to the main bundle.
const char kDefinedHere = 0;

}  // namespace

void RegisterServiceClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const ServiceClass& description : ServiceClasses()) {
      Class cls = RTDefineClass(description.name, RTRootClass(), &kDefinedHere);
      if (!cls) continue;
      for (const ServiceMember& member : description.members)
        cls->addMember(member.name, member.typeCode);
    }
  });
}

Ref<RTObject> MakeServiceObject(const std::string& className, const nlohmann::json& description) {
  const ServiceClass* known = FindServiceClass(className);
  // The table is asked first, so a description cannot instantiate any other class the runtime
  // knows.
  Ref<RTObject> object = known != nullptr ? RTCreateInstance(RTClassNamed(className)) : nullptr;
  if (!object || !description.is_object()) return object;
  for (const ServiceMember& member : known->members) {
    auto found = description.find(member.name);
    if (found == description.end()) continue;
    const nlohmann::json& value = *found;
    // The string_view makes this compare characters; == on two char pointers would compare
    // addresses.
    if (std::string_view(member.typeCode) == "B") {
      if (value.is_boolean())
        object->setMember(member.name, NSNumber::numberWithBool(value.get<bool>()));
    } else if (member.objectClass != nullptr) {
      // The nested class comes from the table, so {"user": {"firstName": "A"}} needs no "class"
      // inside "user".
      if (value.is_object())
        object->setMember(member.name, MakeServiceObject(member.objectClass, value));
    } else if (value.is_string()) {
      object->setMember(member.name, NSString::string(value.get<std::string>()));
    }
  }
  return object;
}
