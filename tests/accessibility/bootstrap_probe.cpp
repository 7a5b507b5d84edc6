// Loads one bundle module into a fresh process and drives its bootstrap against a recording
// validation manager, printing every call the bundle makes of the platform, one per line.
//
//   bootstrap_probe --module FILE --glue CLASS [--checks true|false]
//                   [--manager run-all|run-none|skip-install] [--calls N] [--threads N]
//                   [--localize KEY|--localize-null]... [--service-classes]
//                   [--value TITLE|- SECONDARY|-]... [--watch-failover]
//
// A bundle is initialized once per process, so every scenario needs its own process. The
// platform calls the bundle makes are caught by defining them here: this program exports its
// symbols, and a module's references bind to the program's definitions before the runtime
// library's.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/menu-service/service_classes.h"
#include "platform/accessibility.h"

namespace {

// Held for one whole line, so lines printed by the --threads workers do not mix.
std::mutex gPrintMutex;

void Print(const std::string& line) {
  std::lock_guard lock(gPrintMutex);
  std::printf("%s\n", line.c_str());
  // Flushed per line because stdout is usually a pipe here: what was printed before a crash still
  // reaches the reader.
  std::fflush(stdout);
}

// A null string prints without quotes, which keeps it apart from a string whose text is (null),
// printed as "(null)" in quotes.
std::string Quoted(const NSString* text) {
  return text != nullptr ? "\"" + text->UTF8String() + "\"" : "(null)";
}

std::string Quoted(const Ref<NSString>& text) {
  return Quoted(text.get());
}

std::string Given(bool handler) {
  return handler ? "given" : "null";
}

// The class of what the bundle handed over: a string, not a class object.
std::string KindOf(const Ref<NSString>& text) {
  return text ? text->className() : "(null)";
}

enum class Mode { RunAll, RunNone, SkipInstall };

bool gChecksAnswer = true;
// Follows --service-classes. When false, installSafeCategory records the request and answers false
// without calling the base class.
bool gInstallForReal = false;
bool gSlowManager = false;
// The bundle's slot, looked at while the pass runs when --watch-failover is given.
id** gFailover = nullptr;
bool gWatchFailover = false;

// Silent unless --watch-failover was given, so the extra lines do not disturb scenarios that
// compare the full output.
void PrintFailoverDuringPass(const char* when) {
  if (!gWatchFailover || gFailover == nullptr) return;
  Print(std::string("_Failover ") + when + ": " + (*gFailover == nullptr ? "empty" : "filled"));
}
// Set while the runtime's own code runs on behalf of the recorder: its calls are not the
// bundle's and are not printed.
thread_local bool tInsideRuntime = false;

// Plays the shared manager: prints what the bundle hands over, then runs the handlers itself in
// the order pre-validation, validations, installation. The setters and validateClassMethod still
// pass on to the base class, so its state stays what the handlers expect.
class RecordingManager : public AXValidationManager {
 public:
  explicit RecordingManager(Mode mode) : mode_(mode) {}

  bool performValidations(
      AXValidationHandler validations, AXValidationHandler preValidationHandler,
      AXPostValidationHandler postValidationHandler,
      AXSafeCategoryInstallationHandler safeCategoryInstallationHandler) override {
    Print("performValidations validations=" + Given(validations != nullptr) +
          " pre=" + Given(preValidationHandler != nullptr) +
          " post=" + Given(postValidationHandler != nullptr) +
          " installation=" + Given(safeCategoryInstallationHandler != nullptr));
    // Widens the window in which overlapping calls would show.
    if (gSlowManager) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PrintFailoverDuringPass("as the pass starts");
    // Leaves after the hand-over has been printed but before any handler runs, and reports the
    // pass as failed.
    if (mode_ == Mode::RunNone) return false;
    // shared_from_this needs an object already owned by a shared_ptr, which is why main builds the
    // recorder with make_shared. This extra reference ends with the pass, before printState
    // counts.
    auto self = std::static_pointer_cast<AXValidationManager>(shared_from_this());
    if (preValidationHandler != nullptr) {
      // The answer is printed but not acted on: after false, the validations and installation
      // handlers still run. That lets a scenario with --checks false see the whole bootstrap.
      bool answer = preValidationHandler(self);
      Print(std::string("pre-validation handler -> ") + (answer ? "true" : "false"));
    }
    if (validations != nullptr) {
      bool answer = validations(self);
      Print(std::string("validations handler -> ") + (answer ? "true" : "false"));
      PrintFailoverDuringPass("after the validations handler");
    }
    // SkipInstall differs from RunAll at this step alone; the two earlier handlers have run and
    // the pass still returns true.
    if (mode_ != Mode::SkipInstall && safeCategoryInstallationHandler != nullptr) {
      safeCategoryInstallationHandler(self);
      Print("installation handler returned");
    }
    PrintFailoverDuringPass("as the pass ends");
    return true;
  }

  void setValidationTargetName(const Ref<NSString>& name) override {
    Print("setValidationTargetName " + KindOf(name) + " " + Quoted(name));
    AXValidationManager::setValidationTargetName(name);
  }

  void setOverrideProcessName(const Ref<NSString>& name) override {
    Print("setOverrideProcessName " + KindOf(name) + " " + Quoted(name));
    AXValidationManager::setOverrideProcessName(name);
  }

  void setDebugBuild(bool debugBuild) override {
    Print(std::string("setDebugBuild ") + (debugBuild ? "true" : "false"));
    AXValidationManager::setDebugBuild(debugBuild);
  }

  bool validateClassMethod(const Ref<NSString>& className, const Ref<NSString>& methodName,
                           const std::vector<std::string>& signature) override {
    if (!tInsideRuntime) Print("validateClass " + Quoted(className) + " " + Quoted(methodName));
    return AXValidationManager::validateClassMethod(className, methodName, signature);
  }

  bool installSafeCategory(const Ref<NSString>& categoryName,
                           bool canInteractWithTargetClass) override {
    Print("installSafeCategory " + KindOf(categoryName) + " " + Quoted(categoryName) + " " +
          (canInteractWithTargetClass ? "true" : "false"));
    if (!gInstallForReal) return false;
    // The flag is per thread, so calls that other threads make during a real installation are
    // still printed.
    tInsideRuntime = true;
    bool installed =
        AXValidationManager::installSafeCategory(categoryName, canInteractWithTargetClass);
    tInsideRuntime = false;
    return installed;
  }

 private:
  Mode mode_;
};

Ref<RecordingManager> gRecorder;

std::string ClassNameOf(const id& object) {
  Class cls = RTClassOf(object);
  return cls ? cls->name() : "(none)";
}

RTValue SendClass(const Class& cls, const char* selector) {
  return RTSendClassMessage(cls, selector);
}

// Serves bad options and a module that cannot be used alike. The message goes to stderr and the
// status is 2, so a test that expects status 0 fails with the reason at hand.
[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "bootstrap_probe: %s\n", problem);
  std::exit(2);
}

// A lone dash stands for a null string, so a text that is really "-" cannot be given. An empty
// argument stays an empty string and is not null.
Ref<NSString> TextArgument(const std::string& argument) {
  return argument == "-" ? nullptr : NSString::string(argument);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The platform as the bundle sees it.

Ref<AXValidationManager> AXValidationManager::sharedInstance() {
  // Returns a new reference to the recorder. If the bundle stored it, the use count would stay
  // raised and printState would report it as kept.
  Print("sharedInstance");
  return gRecorder;
}

bool AXPerformValidationChecks() {
  if (!tInsideRuntime)
    Print(std::string("AXPerformValidationChecks -> ") + (gChecksAnswer ? "true" : "false"));
  return gChecksAnswer;
}

Ref<NSString> localizedStringForKey(const Ref<NSBundle>& bundle, const Ref<NSString>& key,
                                    const Ref<NSString>& value, const Ref<NSString>& table) {
  // Keeps the last path component, so a path ending in /Selvane.axbundle prints as
  // Selvane.axbundle. Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole path is
  // printed.
  std::string bundleName =
      bundle ? bundle->bundlePath().substr(bundle->bundlePath().rfind('/') + 1) : "(null)";
  Print("localizedStringForKey bundle=" + bundleName + " key=" + Quoted(key) +
        " value=" + Quoted(value) + " table=" + Quoted(table));
  return bundle ? bundle->localizedStringForKey(key, value, table) : nullptr;
}

Ref<NSString> UIAXStringForVariables(NSString* first, ...) {
  std::string line = "__UIAXStringForVariables " + Quoted(first);
  va_list rest;
  va_start(rest, first);
  // Up to the sentinel; a bounded walk, so that a list without one cannot run away.
  for (int i = 0; i < 8; ++i) {
    // Variadic arguments carry neither type nor count, so each one read here must have been passed
    // as a raw NSString pointer.
    NSString* next = va_arg(rest, NSString*);
    line += " " + Quoted(next);
    // Null is an ordinary argument in this list and cannot end it, so the end is found by the
    // sentinel's text. For a title "Song" without secondary text the walk reads null, prints
    // (null), then reads the sentinel and stops.
    if (next != nullptr && next->UTF8String() == "__AXStringForVariablesSentinel") break;
  }
  va_end(rest);
  Print(line);
  // A fixed text that no title or secondary text contributes to: if it comes back as the
  // accessibility value, the bundle returned the joiner's answer.
  return NSString::string("(joined by the recorder)");
}

// ---------------------------------------------------------------------------------------------

int main(int argc, char** argv) {
  std::string modulePath;
  std::string glueName;
  Mode mode = Mode::RunAll;
  int calls = 1;
  int threads = 0;
  bool serviceClasses = false;
  std::vector<std::pair<bool, std::string>> lookups;  // (has key, key)
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Moves i past the value, so the loop does not take it for an option. An option at the end of
    // the line without its value ends the program through Usage.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (option == "--module") {
      modulePath = next();
    } else if (option == "--glue") {
      glueName = next();
    } else if (option == "--checks") {
      // Anything but the exact word "true" counts as false.
      gChecksAnswer = next() == "true";
    } else if (option == "--manager") {
      std::string value = next();
      // An unknown name is not rejected; it selects RunAll, just as "run-all" does.
      mode = value == "run-none"       ? Mode::RunNone
             : value == "skip-install" ? Mode::SkipInstall
                                       : Mode::RunAll;
    } else if (option == "--calls") {
      // Text that is no number becomes 0, and the bootstrap is then not called at all.
      calls = std::atoi(next().c_str());
    } else if (option == "--threads") {
      threads = std::atoi(next().c_str());
    } else if (option == "--localize") {
      lookups.emplace_back(true, next());
    } else if (option == "--localize-null") {
      lookups.emplace_back(false, "");
    } else if (option == "--watch-failover") {
      gWatchFailover = true;
    } else if (option == "--service-classes") {
      serviceClasses = true;
    } else if (option == "--value") {
      std::string title = next();
      // The second value is read in its own statement after the title. Two next() calls as
      // arguments of one call could run in either order and swap the texts.
      values.emplace_back(title, next());
    } else {
      Usage("unknown option");
    }
  }
  if (modulePath.empty() || glueName.empty()) Usage("--module and --glue are required");

  // The real runtime answers the same as the recorder wherever it asks itself.
  AXSetPerformValidationChecks(gChecksAnswer);
  // Has to exist before the bundle is driven, since sharedInstance hands out this pointer and
  // would otherwise return null.
  gRecorder = std::make_shared<RecordingManager>(mode);
  gInstallForReal = serviceClasses;
  gSlowManager = threads > 1;
  if (serviceClasses) RegisterServiceClasses();

  // RTLD_NOW resolves the module's functions at load time, so a missing one is reported here and
  // not in the middle of a scenario. RTLD_LOCAL keeps the module's symbols out of the global
  // scope, so they are fetched through the handle below.
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) Usage(dlerror());
  // dlsym gives the address of the variable, one level above its content: *failover is what the
  // slot holds, null while empty, and **failover is the object itself.
  auto* failover = static_cast<id**>(dlsym(module, "_Failover"));
  using LocalizedString = Ref<NSString> (*)(Ref<NSString>);
  // dlsym checks no types, so the alias above must match the module's function exactly, including
  // Ref passed and returned by value.
  auto localize = reinterpret_cast<LocalizedString>(dlsym(module, "accessibilityLocalizedString"));
  Class glue = RTClassNamed(glueName);
  if (failover == nullptr || localize == nullptr || !glue) Usage("the module is no bundle module");
  gFailover = failover;

  auto printState = [&] {
    Print(std::string("_Failover: ") +
          (*failover == nullptr ? "empty" : "holds an object of class " + ClassNameOf(**failover)));
    Print("glue instances: " + std::to_string(glue->instancesCreated()));
    // The probe's own reference is the only one left once a pass is over.
    Print("manager references kept: " + std::to_string(gRecorder.use_count() - 1));
  };
  auto printBundles = [&] {
    RTValue answer = SendClass(glue, "accessibilityBundles");
    Print(std::string("accessibilityBundles -> ") +
          (answer.object ? description(answer.object) : "null"));
  };

  for (const auto& [hasKey, key] : lookups) {
    // The flag in the pair lets --localize-null pass a true null, which an empty key string could
    // not express.
    Ref<NSString> result = localize(hasKey ? NSString::string(key) : nullptr);
    Print("accessibilityLocalizedString -> " + Quoted(result));
  }
  // Ends before the bootstrap is ever sent, so lookups are seen on an uninitialized bundle. Other
  // options such as --calls, --threads and --value have no effect in such a run.
  if (!lookups.empty()) return 0;

  printBundles();
  // A positive --threads takes the place of --calls: each worker sends the bootstrap once.
  if (threads > 0) {
    Print("threads " + std::to_string(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // A starting line: each worker reports in, then yields until all have. With 8 threads the
        // first seven wait until the eighth raises ready to 8, so the calls begin close together
        // and not one per thread start.
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        SendClass(glue, "accessibilityInitializeBundle");
      });
    }
    // Joined before the state is printed, so the counts are final, and before ready goes out of
    // scope, since the workers hold it by reference.
    for (std::thread& worker : workers) worker.join();
  } else {
    for (int call = 1; call <= calls; ++call) {
      Print("call " + std::to_string(call));
      SendClass(glue, "accessibilityInitializeBundle");
    }
  }
  printState();
  printBundles();

  // Comes after the bootstrap, so an installed category is in place by the time accessibilityValue
  // is asked. Each pair gets fresh objects, so no text carries over from the pair before.
  for (const auto& [title, secondary] : values) {
    Ref<RTObject> controller = RTCreateInstance(RTClassNamed("QorlButtonViewController"));
    if (controller) {
      controller->setMember("titleText", TextArgument(title));
      controller->setMember("secondaryText", TextArgument(secondary));
    }
    Ref<RTObject> moduleObject = RTCreateInstance(RTClassNamed("QorlNowPlayingModule"));
    if (moduleObject) moduleObject->setMember("buttonViewController", controller);
    auto value = As<NSString>(RTSendMessage(moduleObject, "accessibilityValue").object);
    Print("accessibilityValue -> " + Quoted(value));
  }
  return 0;
}
