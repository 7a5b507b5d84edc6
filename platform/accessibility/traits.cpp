// The trait constants, the base class of safe categories, and what any object answers before a
// category is installed over its class.
#include "platform/accessibility.h"

const UIAccessibilityTraits UIAccessibilityTraitButton = UIAccessibilityTraits{1} << 0;
const UIAccessibilityTraits UIAccessibilityTraitSelected = UIAccessibilityTraits{1} << 3;

namespace {

// Any address inside this library: the classes defined here belong to it.
const char kDefinedHere = 0;

RTValue NoAnswer(const id&, RTArguments) {
  return {};
}

// An object's own answers: no label, no value, no traits.
bool AddOwnAnswers() {
  const Class& root = RTRootClass();
  root->addInstanceMethod("accessibilityLabel", {"@"}, NoAnswer);
  root->addInstanceMethod("accessibilityValue", {"@"}, NoAnswer);
  root->addInstanceMethod("accessibilityTraits", {"Q"}, NoAnswer);
  return true;
}

// Defined while the library loads, so that every bundle finds them.
[[maybe_unused]] const bool kOwnAnswersAdded = AddOwnAnswers();
[[maybe_unused]] const Class kSafeCategoryDefined = UIAccessibilitySafeCategoryClass();

}  // namespace

Class UIAccessibilitySafeCategoryClass() {
  static const Class cls =
      RTDefineClass("UIAccessibilitySafeCategory", RTRootClass(), &kDefinedHere);
  return cls;
}
