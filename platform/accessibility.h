// The accessibility runtime: the validation manager that checks what a bundle's safe category
// reads and installs the category over its target class, the base class of safe categories,
// the trait constants, the string joiner, and the loader of "*.axbundle" folders.
//
// It shares one library with the object runtime (platform/runtime.h).
#pragma once

#pragma GCC visibility push(default)

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime.h"

// ---------------------------------------------------------------------------------------------
// Traits

using UIAccessibilityTraits = std::uint64_t;

extern const UIAccessibilityTraits UIAccessibilityTraitButton;
extern const UIAccessibilityTraits UIAccessibilityTraitSelected;

// The platform base class of safe categories, registered as "UIAccessibilitySafeCategory".
Class UIAccessibilitySafeCategoryClass();

// Joins the non-null, non-empty strings among first and the strings after it with ", ";
// null when none is left. The list after first ends with a string whose text is
// "__AXStringForVariablesSentinel"; null entries before it are skipped.
Ref<NSString> UIAXStringForVariables(NSString* first, ...) __asm__("__UIAXStringForVariables");

// ---------------------------------------------------------------------------------------------
// Validation

class AXValidationManager;

// The handlers a bundle hands over. Plain functions: they capture nothing.
using AXValidationHandler = bool (*)(const Ref<AXValidationManager>& manager);
using AXPostValidationHandler = void (*)(const Ref<AXValidationManager>& manager, bool allHeld);
using AXSafeCategoryInstallationHandler = void (*)(const Ref<AXValidationManager>& manager);

struct AXValidationFailure {
  std::string className;
  std::string methodName;
  std::string signature;  // the type codes run together, return type first ("B", "@")
};

class AXValidationManager : public NSObject {
 public:
  AXValidationManager();
  ~AXValidationManager() override;

  // The process's manager.
  static Ref<AXValidationManager> sharedInstance();

  // One bundle's pass: the pre-validation handler; when it answers true, the validations
  // handler, and each category installed during the pass runs its own validations; then the
  // post-validation handler, when given, with whether every validation held; then the
  // installation handler. Without checks, categories are installed unchecked. Answers whether
  // checks ran and every validation held.
  virtual bool performValidations(
      AXValidationHandler validations, AXValidationHandler preValidationHandler,
      AXPostValidationHandler postValidationHandler,
      AXSafeCategoryInstallationHandler safeCategoryInstallationHandler);

  virtual void setValidationTargetName(const Ref<NSString>& name);
  virtual void setOverrideProcessName(const Ref<NSString>& name);
  virtual void setDebugBuild(bool debugBuild);

  // Checks that the class is registered and answers an instance method of that name whose
  // signature is exactly the codes given: the return type's, then one per argument, the list
  // ended by a null entry. A failure is kept and handed to the failure handler.
  bool validateClass(const Ref<NSString>& className, const Ref<NSString>& methodName,
                     const char* firstTypeCode, ...) __attribute__((sentinel));
  virtual bool validateClassMethod(const Ref<NSString>& className, const Ref<NSString>& methodName,
                                   const std::vector<std::string>& signature);

  // Finds the category class by name, asks it for its target class name and base class (which
  // must be UIAccessibilitySafeCategory or below it, and above the category), runs its class-level
  // _accessibilityPerformValidations: with this manager when checks are on, and, when every
  // validation held and canInteractWithTargetClass is true, makes its instance methods answer
  // for objects of the target class. Answers whether it installed the category.
  virtual bool installSafeCategory(const Ref<NSString>& categoryName,
                                   bool canInteractWithTargetClass);

  // What the host sees.
  void setValidationFailureHandler(std::function<void(const AXValidationFailure&)> handler);
  std::vector<AXValidationFailure> validationFailures() const;
  std::vector<std::string> installedCategories() const;
  Ref<NSString> validationTargetName() const;
  Ref<NSString> overrideProcessName() const;
  bool debugBuild() const;

  std::string className() const override { return "AXValidationManager"; }

 private:
  mutable std::mutex mutex_;
  Ref<NSString> validationTargetName_;
  Ref<NSString> overrideProcessName_;
  bool debugBuild_ = false;
  std::vector<AXValidationFailure> failures_;
  std::vector<std::string> installed_;
  std::function<void(const AXValidationFailure&)> failureHandler_;
};

// Whether validation checks run in this process; true unless the host said otherwise.
bool AXPerformValidationChecks();
void AXSetPerformValidationChecks(bool perform);

// The same operations as messages that a null manager ignores, answering false.
bool performValidations(const Ref<AXValidationManager>& manager, AXValidationHandler validations,
                        AXValidationHandler preValidationHandler,
                        AXPostValidationHandler postValidationHandler,
                        AXSafeCategoryInstallationHandler safeCategoryInstallationHandler);
void setValidationTargetName(const Ref<AXValidationManager>& manager, const Ref<NSString>& name);
void setOverrideProcessName(const Ref<AXValidationManager>& manager, const Ref<NSString>& name);
void setDebugBuild(const Ref<AXValidationManager>& manager, bool debugBuild);
bool validateClass(const Ref<AXValidationManager>& manager, const Ref<NSString>& className,
                   const Ref<NSString>& methodName, const char* firstTypeCode, ...)
    __attribute__((sentinel));
bool installSafeCategory(const Ref<AXValidationManager>& manager, const Ref<NSString>& categoryName,
                         bool canInteractWithTargetClass);

// ---------------------------------------------------------------------------------------------
// Bundles

// A loaded "NAME.axbundle" folder. Its module stays loaded for the life of the process: the
// classes it registered point into it.
class AXBundle : public NSObject {
 public:
  AXBundle(std::string path, std::string name, void* module, Class principalClass);
  ~AXBundle() override;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const Class& principalClass() const { return principalClass_; }
  // An exported symbol of the module, null when it has none.
  void* symbol(const char* symbolName) const;

  std::string className() const override { return "AXBundle"; }

 private:
  std::string path_;
  std::string name_;
  void* module_;
  Class principalClass_;
};

// Loads a bundle folder: its Info.plist and PrincipalClass, its module NAME (the folder's name
// without ".axbundle"), the exports "_Failover" and "accessibilityLocalizedString", the principal
// class defined by that module, and calls the class's accessibilityInitializeBundle. On failure
// gives null and, in *reason, what was missing.
//
// A bundle is code the process will run, so nothing of it is opened for loading unless the
// bundles folder (the folder the bundle lies in), every folder above it, the bundle folder, its
// Info.plist and its module, each resolved through its links, are owned by root or by the
// effective user and writable by neither group nor others (a root-owned sticky folder above,
// such as /tmp, is allowed). The module is opened once, checked against what was checked, and
// loaded through its descriptor, which stays open. Classes the module registers while it loads
// are taken out of the runtime again when the bundle is refused. One bundle loads at a time.
Ref<AXBundle> AXLoadBundle(const std::string& path, std::string* reason);

// Why the Info.plist bytes name no principal class ("Info.plist is no property-list
// dictionary", "Info.plist names no PrincipalClass"), or "" with *principalClass set.
std::string AXPrincipalClassFromInfoPlist(const void* bytes, std::size_t size,
                                          std::string* principalClass);

// The reason given for a bundle whose entry threw.
inline constexpr const char* kAXThrewWhileLoading = "threw while loading";

// How long a trial load may take.
constexpr int kAXTrialLoadSeconds = 5;

// Loads and initializes the bundle once in a child process, so that a module that crashes,
// exits, throws or hangs while it loads takes only the child down. Fork only while the process
// has one thread. The child's stdout and stderr are /dev/null; whatever it started is killed
// when it ends. Answers "" when the bundle may now be loaded here (it loaded in the child, or
// the loader refused it there and will say why here), else the reason: "crashed while loading
// (SIGSEGV)", "exited while loading (status N)", "threw while loading", "did not finish loading
// within 5 s", or why the child could not be started.
std::string AXTrialLoadBundle(const std::string& path, int timeoutSeconds = kAXTrialLoadSeconds);

#pragma GCC visibility pop
