// The person picker's module speaks the person's name and reports whether it is selected.
#include "platform/accessibility.h"

namespace {

// Any address inside this module.
const char kDefinedHere = 0;

RTValue SafeCategoryTargetClassName(const Class&, RTArguments) {
  static const Ref<NSString> kTargetClassName = NSString::string("QorlPeoplePickerPersonModule");
  return RTValue::Object(kTargetClassName);
}

RTValue SafeCategoryBaseClass(const Class&, RTArguments) {
  return RTValue::Object(UIAccessibilitySafeCategoryClass());
}

// The four members the category reads, each a getter without arguments.
RTValue PerformValidations(const Class&, RTArguments arguments) {
  Ref<AXValidationManager> manager = As<AXValidationManager>(RTObjectArgument(arguments, 0));
  Ref<NSString> module = NSString::string("QorlPeoplePickerPersonModule");
  Ref<NSString> user = NSString::string("TVPeoplePickerUser");
  validateClass(manager, module, NSString::string("selected"), "B", nullptr);
  validateClass(manager, module, NSString::string("user"), "@", nullptr);
  validateClass(manager, user, NSString::string("firstName"), "@", nullptr);
  validateClass(manager, user, NSString::string("lastName"), "@", nullptr);
  return {};
}

// First name and one space, then last name; a part is left out when it is empty.
RTValue AccessibilityLabel(const id& self, RTArguments) {
  id user = safeValueForKey(self, "user");
  Ref<NSMutableString> label = NSMutableString::string();
  id firstName = safeValueForKey(user, "firstName");
  if (length(As<NSString>(firstName)) > 0) label->appendFormat("%@ ", firstName.get());
  id lastName = safeValueForKey(user, "lastName");
  if (length(As<NSString>(lastName)) > 0) label->appendString(*As<NSString>(lastName));
  return RTValue::Object(label);
}

RTValue AccessibilityTraits(const id& self, RTArguments) {
  return RTValue::Unsigned(safeBoolForKey(self, "selected") ? UIAccessibilityTraitSelected : 0);
}

bool DefineCategory() {
  Class intermediate = RTDefineClass("__QorlPeoplePickerPersonModuleAccessibility_super",
                                     UIAccessibilitySafeCategoryClass(), &kDefinedHere);
  Class category =
      RTDefineClass("QorlPeoplePickerPersonModuleAccessibility", intermediate, &kDefinedHere);
  if (!intermediate || !category) return false;
  category->addClassMethod("safeCategoryTargetClassName", SafeCategoryTargetClassName);
  category->addClassMethod("safeCategoryBaseClass", SafeCategoryBaseClass);
  category->addClassMethod("_accessibilityPerformValidations:", PerformValidations);
  category->addInstanceMethod("accessibilityLabel", {"@"}, AccessibilityLabel);
  category->addInstanceMethod("accessibilityTraits", {"Q"}, AccessibilityTraits);
  return true;
}

// Registered while the module loads; installed later by the runtime.
[[maybe_unused]] const bool kCategoryDefined = DefineCategory();

}  // namespace
