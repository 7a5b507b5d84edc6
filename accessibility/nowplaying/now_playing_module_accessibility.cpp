// The now-playing module is a button with a localized title, whose value is the controller's
// title and secondary texts, joined by the runtime.
#include "accessibility/common/bootstrap.h"

namespace {

// Any address inside this module.
const char kDefinedHere = 0;

RTValue SafeCategoryTargetClassName(const Class&, RTArguments) {
  static const Ref<NSString> kTargetClassName = NSString::string("QorlNowPlayingModule");
  return RTValue::Object(kTargetClassName);
}

RTValue SafeCategoryBaseClass(const Class&, RTArguments) {
  return RTValue::Object(UIAccessibilitySafeCategoryClass());
}

// The three members the category reads, each a getter without arguments.
RTValue PerformValidations(const Class&, RTArguments arguments) {
  Ref<AXValidationManager> manager = As<AXValidationManager>(RTObjectArgument(arguments, 0));
  Ref<NSString> controller = NSString::string("QorlButtonViewController");
  validateClass(manager, NSString::string("QorlNowPlayingModule"),
                NSString::string("buttonViewController"), "@", nullptr);
  validateClass(manager, controller, NSString::string("titleText"), "@", nullptr);
  validateClass(manager, controller, NSString::string("secondaryText"), "@", nullptr);
  return {};
}

// The same title for every module; the module is not read.
RTValue AccessibilityLabel(const id&, RTArguments) {
  static const Ref<NSString> kTitleKey = NSString::string("now.playing.module.title");
  return RTValue::Object(accessibilityLocalizedString(kTitleKey));
}

RTValue AccessibilityTraits(const id&, RTArguments) {
  return RTValue::Unsigned(UIAccessibilityTraitButton);
}

// Title first, secondary text second, then the sentinel that ends the list; the joiner decides
// what to do with empty or missing texts.
RTValue AccessibilityValue(const id& self, RTArguments) {
  static const Ref<NSString> kSentinel = NSString::string("__AXStringForVariablesSentinel");
  id controller = safeValueForKey(self, "buttonViewController");
  Ref<NSString> title = safeStringForKey(controller, "titleText");
  Ref<NSString> secondaryText = safeStringForKey(controller, "secondaryText");
  return RTValue::Object(UIAXStringForVariables(title.get(), secondaryText.get(), kSentinel.get()));
}

bool DefineCategory() {
  Class intermediate = RTDefineClass("__QorlNowPlayingModuleAccessibility_super",
                                     UIAccessibilitySafeCategoryClass(), &kDefinedHere);
  Class category = RTDefineClass("QorlNowPlayingModuleAccessibility", intermediate, &kDefinedHere);
  if (!intermediate || !category) return false;
  category->addClassMethod("safeCategoryTargetClassName", SafeCategoryTargetClassName);
  category->addClassMethod("safeCategoryBaseClass", SafeCategoryBaseClass);
  category->addClassMethod("_accessibilityPerformValidations:", PerformValidations);
  category->addInstanceMethod("accessibilityLabel", {"@"}, AccessibilityLabel);
  category->addInstanceMethod("accessibilityTraits", {"Q"}, AccessibilityTraits);
  category->addInstanceMethod("accessibilityValue", {"@"}, AccessibilityValue);
  return true;
}

// Registered while the module loads; installed later by the runtime.
[[maybe_unused]] const bool kCategoryDefined = DefineCategory();

}  // namespace
