// A module that passes for a bundle in all but one respect, chosen when it is built:
//   EXPORT_LOCALIZED_STRING  export accessibilityLocalizedString beside _Failover
//   GLUE_CLASS               register a glue class of that name
//   WITH_ENTRY               give the glue class its accessibilityInitializeBundle
// or that misbehaves while it loads:
//   MARK_ON_LOAD             create the file AXTEST_MARKER names when the module is loaded
//   CRASH_ON_LOAD            die of SIGSEGV when the module is loaded
//   HANG_ON_LOAD             sleep far past any time limit when the module is loaded, beside a
//                            process of its own whose id goes to the file AXTEST_PIDFILE names
//   EXIT_FROM_ENTRY          _exit(0) from accessibilityInitializeBundle
//   THROW_FROM_ENTRY         throw from accessibilityInitializeBundle
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/runtime.h"

namespace {

[[maybe_unused]] __attribute__((constructor)) void OnLoad() {
#ifdef MARK_ON_LOAD
  if (const char* marker = std::getenv("AXTEST_MARKER"))
    close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
#endif
#ifdef CRASH_ON_LOAD
  signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the signal into an exit
  raise(SIGSEGV);
#endif
#ifdef HANG_ON_LOAD
  pid_t helper = fork();
  if (helper == 0) {
    sleep(600);
    _exit(0);
  }
  if (const char* pidFile = std::getenv("AXTEST_PIDFILE")) {
    int fd = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string text = std::to_string(helper);
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  sleep(600);
#endif
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) id* Failover __asm__("_Failover") = nullptr;
}

#ifdef EXPORT_LOCALIZED_STRING
__attribute__((visibility("default"))) Ref<NSString> accessibilityLocalizedString(
    Ref<NSString> key) __asm__("accessibilityLocalizedString");
Ref<NSString> accessibilityLocalizedString(Ref<NSString> key) {
  return key;
}
#endif

#ifdef GLUE_CLASS
namespace {

const char kDefinedHere = 0;

#ifdef WITH_ENTRY
RTValue InitializeBundle(const Class& self, RTArguments) {
#ifdef EXIT_FROM_ENTRY
  _exit(0);
#endif
#ifdef THROW_FROM_ENTRY
  throw std::runtime_error("bundle entry failed");
#endif
  if (Failover == nullptr) Failover = new id(RTCreateInstance(self));
  return {};
}
#endif

bool DefineGlueClass() {
  Class cls = RTDefineClass(GLUE_CLASS, RTRootClass(), &kDefinedHere);
#ifdef WITH_ENTRY
  if (cls) cls->addClassMethod("accessibilityInitializeBundle", InitializeBundle);
#endif
  return static_cast<bool>(cls);
}

[[maybe_unused]] const bool kDefined = DefineGlueClass();

}  // namespace
#endif
