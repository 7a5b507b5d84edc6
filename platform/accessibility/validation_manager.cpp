// The validation manager: runs a bundle's handlers, checks the members a safe category reads,
// and installs the category over its target class.
#include <algorithm>
#include <atomic>
#include <cstdarg>

#include "platform/accessibility.h"

namespace {

// Relaxed order is enough because the flag guards no other data. A pass takes its value from here
// only when no pre-validation handler is given.
std::atomic<bool> gPerformValidationChecks{true};

// The validation pass running on this thread: whether checks are on, and how many validations
// have failed in it. Categories installed during the pass are checked as it says.
struct ValidationPass {
  // Stays true until the pre-validation handler has answered, so a category installed from inside
  // that handler is still checked.
  bool checks = true;
  int failures = 0;
};
// Points at a pass on this thread's stack, null outside one. A validation made on another thread
// does not count in this pass.
thread_local ValidationPass* tCurrentPass = nullptr;

class PassScope {
 public:
  // Remembers the pass it displaces, so passes nest, and the destructor puts that one back even
  // when a handler throws.
  explicit PassScope(ValidationPass& pass) : outer_(tCurrentPass) { tCurrentPass = &pass; }
  ~PassScope() { tCurrentPass = outer_; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  ValidationPass* outer_;
};

// The type codes of a signature list, up to the null entry that ends it.
std::vector<std::string> TypeCodes(const char* first, va_list rest) {
  std::vector<std::string> codes;
  // A null first code gives an empty list without reading any argument. Otherwise the caller must
  // end the list with a null char pointer, or the loop reads past the arguments.
  for (const char* code = first; code != nullptr; code = va_arg(rest, const char*)) {
    codes.emplace_back(code);
  }
  return codes;
}

std::string Text(const Ref<NSString>& string) {
  return string ? string->UTF8String() : "(null)";
}

}  // namespace

bool AXPerformValidationChecks() {
  return gPerformValidationChecks.load(std::memory_order_relaxed);
}

void AXSetPerformValidationChecks(bool perform) {
  gPerformValidationChecks.store(perform, std::memory_order_relaxed);
}

AXValidationManager::AXValidationManager() = default;
AXValidationManager::~AXValidationManager() = default;

Ref<AXValidationManager> AXValidationManager::sharedInstance() {
  static const Ref<AXValidationManager> manager = std::make_shared<AXValidationManager>();
  return manager;
}

bool AXValidationManager::performValidations(
    AXValidationHandler validations, AXValidationHandler preValidationHandler,
    AXPostValidationHandler postValidationHandler,
    AXSafeCategoryInstallationHandler safeCategoryInstallationHandler) {
  auto self = std::static_pointer_cast<AXValidationManager>(shared_from_this());
  ValidationPass pass;
  PassScope scope(pass);

  pass.checks =
      preValidationHandler != nullptr ? preValidationHandler(self) : AXPerformValidationChecks();
  bool held = pass.checks;
  if (pass.checks && validations != nullptr) held = validations(self) && held;
  held = held && pass.failures == 0;
  if (postValidationHandler != nullptr) postValidationHandler(self, held);
  if (safeCategoryInstallationHandler != nullptr) safeCategoryInstallationHandler(self);
  return held && pass.failures == 0;
}

void AXValidationManager::setValidationTargetName(const Ref<NSString>& name) {
  std::lock_guard lock(mutex_);
  validationTargetName_ = copy(name);
}

void AXValidationManager::setOverrideProcessName(const Ref<NSString>& name) {
  std::lock_guard lock(mutex_);
  overrideProcessName_ = copy(name);
}

void AXValidationManager::setDebugBuild(bool debugBuild) {
  std::lock_guard lock(mutex_);
  debugBuild_ = debugBuild;
}

bool AXValidationManager::validateClass(const Ref<NSString>& className,
                                        const Ref<NSString>& methodName, const char* firstTypeCode,
                                        ...) {
  va_list codes;
  va_start(codes, firstTypeCode);
  std::vector<std::string> signature = TypeCodes(firstTypeCode, codes);
  va_end(codes);
  return validateClassMethod(className, methodName, signature);
}

bool AXValidationManager::validateClassMethod(const Ref<NSString>& className,
                                              const Ref<NSString>& methodName,
                                              const std::vector<std::string>& signature) {
  Class cls = className ? RTClassNamed(className->UTF8String()) : nullptr;
  const RTInstanceMethod* method =
      (cls && methodName) ? cls->instanceMethod(methodName->UTF8String()) : nullptr;
  // The codes must match one by one and in order. An empty signature never passes, even for a
  // method that exists.
  if (method != nullptr && !signature.empty() && method->signature == signature) return true;

  AXValidationFailure failure;
  failure.className = Text(className);
  failure.methodName = Text(methodName);
  // The codes are joined for the report only: "v", "@" and a single "v@" read the same here,
  // though the comparison above tells them apart.
  for (const std::string& code : signature) failure.signature += code;
  std::function<void(const AXValidationFailure&)> handler;
  {
    std::lock_guard lock(mutex_);
    failures_.push_back(failure);
    // Copied under the lock and called after it is released, so the handler can call back into the
    // manager, for instance to read the failures.
    handler = failureHandler_;
  }
  if (tCurrentPass != nullptr) ++tCurrentPass->failures;
  if (handler) handler(failure);
  return false;
}

bool AXValidationManager::installSafeCategory(const Ref<NSString>& categoryName,
                                              bool canInteractWithTargetClass) {
  Class category = categoryName ? RTClassNamed(categoryName->UTF8String()) : nullptr;
  if (!category) return false;
  auto targetName =
      As<NSString>(RTSendClassMessage(category, "safeCategoryTargetClassName").object);
  Class target = targetName ? RTClassNamed(targetName->UTF8String()) : nullptr;
  auto base = As<RTClass>(RTSendClassMessage(category, "safeCategoryBaseClass").object);
  const Class safeCategory = UIAccessibilitySafeCategoryClass();
  if (!target || !base || !safeCategory || base == category ||
      !base->isSubclassOfClass(*safeCategory) || !category->isSubclassOfClass(*base) ||
      target->isSubclassOfClass(*safeCategory)) {
    return false;
  }
  if (!canInteractWithTargetClass) return false;

  bool checks = tCurrentPass != nullptr ? tCurrentPass->checks : AXPerformValidationChecks();
  if (checks) {
    ValidationPass own;
    {
      PassScope scope(own);
      RTValue manager = RTValue::Object(shared_from_this());
      RTSendClassMessage(category, "_accessibilityPerformValidations:", RTArguments(&manager, 1));
    }
    if (tCurrentPass != nullptr) tCurrentPass->failures += own.failures;
    if (own.failures > 0) return false;
  }

  target->adoptInstanceMethods(*category, *base);
  std::lock_guard lock(mutex_);
  if (std::find(installed_.begin(), installed_.end(), category->name()) == installed_.end()) {
    installed_.push_back(category->name());
  }
  return true;
}

void AXValidationManager::setValidationFailureHandler(
    std::function<void(const AXValidationFailure&)> handler) {
  std::lock_guard lock(mutex_);
  // A validation that has already copied the earlier handler may still call it after this returns.
  failureHandler_ = std::move(handler);
}

std::vector<AXValidationFailure> AXValidationManager::validationFailures() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads add
  // failures.
  return failures_;
}

std::vector<std::string> AXValidationManager::installedCategories() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

Ref<NSString> AXValidationManager::validationTargetName() const {
  std::lock_guard lock(mutex_);
  // The caller's own reference keeps the string alive if a later set replaces it.
  return validationTargetName_;
}

Ref<NSString> AXValidationManager::overrideProcessName() const {
  std::lock_guard lock(mutex_);
  return overrideProcessName_;
}

bool AXValidationManager::debugBuild() const {
  std::lock_guard lock(mutex_);
  return debugBuild_;
}

// ---------------------------------------------------------------------------------------------
// Messages to a manager that may be null.

bool performValidations(const Ref<AXValidationManager>& manager, AXValidationHandler validations,
                        AXValidationHandler preValidationHandler,
                        AXPostValidationHandler postValidationHandler,
                        AXSafeCategoryInstallationHandler safeCategoryInstallationHandler) {
  return manager &&
         manager->performValidations(validations, preValidationHandler, postValidationHandler,
                                     safeCategoryInstallationHandler);
}

void setValidationTargetName(const Ref<AXValidationManager>& manager, const Ref<NSString>& name) {
  if (manager) manager->setValidationTargetName(name);
}

void setOverrideProcessName(const Ref<AXValidationManager>& manager, const Ref<NSString>& name) {
  if (manager) manager->setOverrideProcessName(name);
}

void setDebugBuild(const Ref<AXValidationManager>& manager, bool debugBuild) {
  if (manager) manager->setDebugBuild(debugBuild);
}

bool validateClass(const Ref<AXValidationManager>& manager, const Ref<NSString>& className,
                   const Ref<NSString>& methodName, const char* firstTypeCode, ...) {
  // A null manager leaves no trace of the failure: nothing is recorded, and the current pass does
  // not count it.
  if (!manager) return false;
  va_list codes;
  va_start(codes, firstTypeCode);
  std::vector<std::string> signature = TypeCodes(firstTypeCode, codes);
  va_end(codes);
  return manager->validateClassMethod(className, methodName, signature);
}

bool installSafeCategory(const Ref<AXValidationManager>& manager, const Ref<NSString>& categoryName,
                         bool canInteractWithTargetClass) {
  return manager && manager->installSafeCategory(categoryName, canInteractWithTargetClass);
}
