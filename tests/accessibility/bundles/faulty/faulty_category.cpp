// A bundle built on the real bootstrap whose safe category validates members the service's
// classes do not have, so it must never be installed.
#include "accessibility/common/bootstrap.h"

extern const BundleColumn kBundleColumn = {"AXFaultyGlue", "QorlFaultyPersonModuleAccessibility"};

namespace {

const char kDefinedHere = 0;

RTValue TargetClassName(const Class&, RTArguments) {
  return RTValue::Object(NSString::string("QorlPeoplePickerPersonModule"));
}

RTValue BaseClass(const Class&, RTArguments) {
  return RTValue::Object(UIAccessibilitySafeCategoryClass());
}

RTValue PerformValidations(const Class&, RTArguments arguments) {
  Ref<AXValidationManager> manager = As<AXValidationManager>(RTObjectArgument(arguments, 0));
  // No such member; the wrong type code; one that holds.
  validateClass(manager, NSString::string("TVPeoplePickerUser"), NSString::string("middleName"),
                "@", nullptr);
  validateClass(manager, NSString::string("QorlPeoplePickerPersonModule"),
                NSString::string("selected"), "@", nullptr);
  validateClass(manager, NSString::string("QorlPeoplePickerPersonModule"), NSString::string("user"),
                "@", nullptr);
  return {};
}

// What the module would say if the category were wrongly installed.
RTValue Label(const id&, RTArguments) {
  return RTValue::Object(NSString::string("installed although its validations failed"));
}

bool DefineCategory() {
  Class intermediate = RTDefineClass("__QorlFaultyPersonModuleAccessibility_super",
                                     UIAccessibilitySafeCategoryClass(), &kDefinedHere);
  Class category =
      RTDefineClass("QorlFaultyPersonModuleAccessibility", intermediate, &kDefinedHere);
  if (!intermediate || !category) return false;
  category->addClassMethod("safeCategoryTargetClassName", TargetClassName);
  category->addClassMethod("safeCategoryBaseClass", BaseClass);
  category->addClassMethod("_accessibilityPerformValidations:", PerformValidations);
  category->addInstanceMethod("accessibilityLabel", {"@"}, Label);
  return true;
}

[[maybe_unused]] const bool kDefined = DefineCategory();

}  // namespace
