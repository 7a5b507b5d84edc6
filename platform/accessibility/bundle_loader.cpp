// Loads "NAME.axbundle" folders: Info.plist, the module NAME, its exports and its principal
// class, then the class's accessibilityInitializeBundle.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/accessibility.h"
#include "platform/foundation_locale.h"

namespace {

constexpr std::string_view kBundleSuffix = ".axbundle";

// The exports the loader requires of every module.
constexpr const char* kRequiredSymbols[] = {"_Failover", "accessibilityLocalizedString"};

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether two addresses lie in the same loaded module.
bool SameModule(const void* a, const void* b) {
  Dl_info first{};
  Dl_info second{};
  return a != nullptr && b != nullptr && dladdr(a, &first) != 0 && dladdr(b, &second) != 0 &&
         first.dli_fbase == second.dli_fbase;
}

Ref<AXBundle> Fail(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return nullptr;
}

}  // namespace

AXBundle::AXBundle(std::string path, std::string name, void* module, Class principalClass)
    : path_(std::move(path)), name_(std::move(name)), module_(module),
      principalClass_(std::move(principalClass)) {}

// The module is not closed: the classes it registered and the categories it installed point
// into it for the rest of the process.
AXBundle::~AXBundle() = default;

void* AXBundle::symbol(const char* symbolName) const {
  return dlsym(module_, symbolName);
}

Ref<AXBundle> AXLoadBundle(const std::string& path, std::string* reason) {
  std::string folder = WithoutTrailingSlashes(path);
  std::string folderName = LastComponent(folder);
  if (folderName.size() <= kBundleSuffix.size() ||
      folderName.compare(folderName.size() - kBundleSuffix.size(), kBundleSuffix.size(),
                         kBundleSuffix) != 0) {
    return Fail(reason, "not a bundle: the folder must be named NAME.axbundle");
  }
  if (!IsFolder(folder)) return Fail(reason, "no such bundle folder");
  std::string name = folderName.substr(0, folderName.size() - kBundleSuffix.size());

  std::string infoPath = folder + "/Info.plist";
  if (access(infoPath.c_str(), F_OK) != 0) return Fail(reason, "missing Info.plist");
  auto info = As<NSDictionary>(ReadPropertyListFileCached(infoPath));
  if (!info) return Fail(reason, "Info.plist is no property-list dictionary");
  auto principalName = As<NSString>(info->objectForKey("PrincipalClass"));
  if (length(principalName) == 0) return Fail(reason, "Info.plist names no PrincipalClass");

  std::string modulePath = folder + "/" + name;
  if (!IsFile(modulePath)) return Fail(reason, "missing module " + name);
  // Local, so that two bundles never see each other's exports; never unloaded, see above.
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    const char* error = dlerror();
    return Fail(reason, "cannot load module " + name + ": " + (error != nullptr ? error : "unknown error"));
  }
  auto failLoaded = [&](std::string text) {
    dlclose(module);  // RTLD_NODELETE keeps it mapped for the classes it registered
    return Fail(reason, std::move(text));
  };
  for (const char* symbolName : kRequiredSymbols) {
    if (dlsym(module, symbolName) == nullptr) {
      return failLoaded("module " + name + " lacks the symbol " + symbolName);
    }
  }

  const std::string& className = principalName->UTF8String();
  Class principal = RTClassNamed(className);
  if (!principal) return failLoaded("module " + name + " defines no principal class " + className);
  if (!SameModule(principal->definedIn(), dlsym(module, kRequiredSymbols[0]))) {
    return failLoaded("principal class " + className + " is defined outside module " + name);
  }
  if (principal->classMethod("accessibilityInitializeBundle") == nullptr) {
    return failLoaded("principal class " + className + " has no accessibilityInitializeBundle");
  }

  RTSendClassMessage(principal, "accessibilityInitializeBundle");
  return std::make_shared<AXBundle>(folder, name, module, principal);
}
