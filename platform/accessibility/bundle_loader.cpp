// Loads "NAME.axbundle" folders: Info.plist, the module NAME, its exports and its principal
// class, then the class's accessibilityInitializeBundle. Nothing of a bundle is opened for
// loading before its files and every folder above them are known to be in trusted hands.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/accessibility.h"
#include "platform/foundation_locale.h"

namespace {

constexpr std::string_view kBundleSuffix = ".axbundle";

// The exports the loader requires of every module.
constexpr const char* kRequiredSymbols[] = {"_Failover", "accessibilityLocalizedString"};

// An Info.plist larger than this is no bundle's.
constexpr off_t kMaxInfoPlistSize = 16 * 1024 * 1024;

// One module at a time: the classes it registers are provisional until it is accepted.
std::mutex gLoadMutex;

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

// "" when the entry may be trusted: owned by root or by us, and writable by neither group nor
// others, except that a folder above may be a root-owned sticky one (no one can take another's
// entry out of it).
std::string Untrusted(const std::string& path, const struct stat& info, bool above) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return "not loaded: " + path + " is owned by uid " + std::to_string(info.st_uid);
  }
  bool sharedSticky =
      above && S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
    return "not loaded: " + path + " is writable by others";
  }
  return {};
}

// Resolves the path through its links and checks what it ends at and every folder on the way;
// "" with *resolved and *info (of the end) set when all may be trusted.
std::string CheckTrust(const std::string& path, std::string* resolved, struct stat* info) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return "not loaded: cannot resolve " + path + ": " + std::strerror(errno);
  std::string target = real.get();
  // The folders on the way: "/", then each longer one above the end.
  std::vector<std::string> folders = {"/"};
  for (std::size_t slash = target.find('/', 1); slash != std::string::npos;
       slash = target.find('/', slash + 1)) {
    folders.push_back(target.substr(0, slash));
  }
  for (const std::string& above : folders) {
    if (above == target) break;
    struct stat entry {};
    if (lstat(above.c_str(), &entry) != 0)
      return "not loaded: cannot examine " + above + ": " + std::strerror(errno);
    if (S_ISLNK(entry.st_mode)) return "not loaded: " + above + " changed while it was checked";
    std::string problem = Untrusted(above, entry, true);
    if (!problem.empty()) return problem;
  }
  struct stat last {};
  if (lstat(target.c_str(), &last) != 0)
    return "not loaded: cannot examine " + target + ": " + std::strerror(errno);
  if (S_ISLNK(last.st_mode)) return "not loaded: " + target + " changed while it was checked";
  std::string problem = Untrusted(target, last, false);
  if (!problem.empty()) return problem;
  *resolved = std::move(target);
  *info = last;
  return {};
}

// Opens the checked file itself: no link followed, and the same file that was checked.
int OpenChecked(const std::string& resolved, const struct stat& checked, std::string* problem) {
  if (!S_ISREG(checked.st_mode)) {
    *problem = "not loaded: " + resolved + " is no regular file";
    return -1;
  }
  int fd = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino ||
      opened.st_uid != checked.st_uid || opened.st_mode != checked.st_mode) {
    if (fd >= 0) close(fd);
    *problem = "not loaded: " + resolved + " changed while it was checked";
    return -1;
  }
  return fd;
}

// The file's bytes, up to the limit; false when it is larger or cannot be read.
bool ReadBounded(int fd, off_t limit, std::string* bytes) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes->size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(limit)) return false;
    bytes->append(buffer, static_cast<std::size_t>(n));
  }
}

// The descriptors of loaded modules. They are never closed: the dynamic loader knows a module
// by the name /proc/self/fd/N, and a later module opened on the same number would be taken for
// it.
void KeepModuleDescriptor(int fd) {
  static std::vector<int>* kept = new std::vector<int>;
  kept->push_back(fd);
}

// The module's name, from a folder named NAME.axbundle; "" with *name set when it is one.
std::string BundleName(const std::string& folder, std::string* name) {
  std::string folderName = LastComponent(folder);
  if (folderName.size() <= kBundleSuffix.size() ||
      folderName.compare(folderName.size() - kBundleSuffix.size(), kBundleSuffix.size(),
                         kBundleSuffix) != 0) {
    return "not a bundle: the folder must be named NAME.axbundle";
  }
  if (!IsFolder(folder)) return "no such bundle folder";
  *name = folderName.substr(0, folderName.size() - kBundleSuffix.size());
  return {};
}

// The folder that holds the bundle (where its link lies, when it is one), then the bundle.
std::string CheckBundleFolders(const std::string& folder) {
  std::string resolved;
  struct stat checked {};
  std::string problem = CheckTrust(ParentFolder(folder), &resolved, &checked);
  if (problem.empty()) problem = CheckTrust(folder, &resolved, &checked);
  return problem;
}

// The principal class Info.plist names, read from the checked file.
std::string ReadPrincipalClassName(const std::string& folder, std::string* className) {
  std::string infoPath = folder + "/Info.plist";
  if (!Exists(infoPath)) return "missing Info.plist";
  std::string resolved;
  struct stat checked {};
  std::string problem = CheckTrust(infoPath, &resolved, &checked);
  if (!problem.empty()) return problem;
  int infoFile = OpenChecked(resolved, checked, &problem);
  if (infoFile < 0) return problem;
  std::string infoBytes;
  bool infoRead = ReadBounded(infoFile, kMaxInfoPlistSize, &infoBytes);
  close(infoFile);
  if (!infoRead) return "Info.plist is no property-list dictionary";
  return AXPrincipalClassFromInfoPlist(infoBytes.data(), infoBytes.size(), className);
}

// Opens the checked module file; *resolved names it for the messages.
std::string OpenModule(const std::string& folder, const std::string& name, std::string* resolved,
                       int* moduleFile) {
  std::string modulePath = folder + "/" + name;
  if (!Exists(modulePath)) return "missing module " + name;
  struct stat checked {};
  std::string problem = CheckTrust(modulePath, resolved, &checked);
  if (!problem.empty()) return problem;
  *moduleFile = OpenChecked(*resolved, checked, &problem);
  return problem;
}

// Loads the module through its descriptor, so that the file checked is the file loaded, with
// the classes it registers provisional. The bundle is the folder as named here, whatever links
// lie on its way. On failure the descriptor is closed.
std::string LoadModule(int moduleFile, const std::string& folder, const std::string& name,
                       const std::string& resolved, void** module) {
  std::string loadName = "/proc/self/fd/" + std::to_string(moduleFile);
  NSBundle::setBundlePathForModule(loadName, folder);
  RTBeginProvisionalClasses();
  // Local, so that two bundles never see each other's exports; never unloaded, see above.
  *module = dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (*module != nullptr) {
    KeepModuleDescriptor(moduleFile);
    return {};
  }
  RTDiscardProvisionalClasses();
  const char* error = dlerror();
  std::string said = error != nullptr ? error : "unknown error";
  // The dynamic loader names the descriptor; the reader wants the file.
  if (said.compare(0, loadName.size(), loadName) == 0) {
    said = resolved + said.substr(loadName.size());
  }
  // The loader has not kept the name, so the number may serve again.
  NSBundle::setBundlePathForModule(loadName, "");
  close(moduleFile);
  return "cannot load module " + name + ": " + said;
}

// The exports every module must have, and a principal class of its own that can initialize
// the bundle; *principal set when all are there.
std::string CheckModule(void* module, const std::string& name, const std::string& className,
                        Class* principal) {
  for (const char* symbolName : kRequiredSymbols) {
    if (dlsym(module, symbolName) == nullptr) {
      return "module " + name + " lacks the symbol " + symbolName;
    }
  }
  *principal = RTClassNamed(className);
  if (!*principal) return "module " + name + " defines no principal class " + className;
  if (!SameModule((*principal)->definedIn(), dlsym(module, kRequiredSymbols[0]))) {
    return "principal class " + className + " is defined outside module " + name;
  }
  if ((*principal)->classMethod("accessibilityInitializeBundle") == nullptr) {
    return "principal class " + className + " has no accessibilityInitializeBundle";
  }
  return {};
}

}  // namespace

AXBundle::AXBundle(std::string path, std::string name, void* module, Class principalClass)
    : path_(std::move(path)),
      name_(std::move(name)),
      module_(module),
      principalClass_(std::move(principalClass)) {}

// The module is not closed: the classes it registered and the categories it installed point
// into it for the rest of the process.
AXBundle::~AXBundle() = default;

void* AXBundle::symbol(const char* symbolName) const {
  return dlsym(module_, symbolName);
}

Ref<AXBundle> AXLoadBundle(const std::string& path, std::string* reason) {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  std::string folder = WithoutTrailingSlashes(path);
  std::string name;
  std::string className;
  std::string resolved;
  int moduleFile = -1;
  std::string problem = BundleName(folder, &name);
  if (problem.empty()) problem = CheckBundleFolders(folder);
  if (problem.empty()) problem = ReadPrincipalClassName(folder, &className);
  if (problem.empty()) problem = OpenModule(folder, name, &resolved, &moduleFile);
  void* module = nullptr;
  if (problem.empty()) problem = LoadModule(moduleFile, folder, name, resolved, &module);
  if (!problem.empty()) return Fail(reason, problem);

  Class principal;
  if (problem = CheckModule(module, name, className, &principal); !problem.empty()) {
    RTDiscardProvisionalClasses();
    dlclose(module);  // RTLD_NODELETE keeps it mapped: code of it may still be on a stack
    return Fail(reason, problem);
  }
  RTCommitProvisionalClasses();

  // The bundle's own code: whatever it throws stops here.
  try {
    RTSendClassMessage(principal, "accessibilityInitializeBundle");
  } catch (...) {
    return Fail(reason, kAXThrewWhileLoading);
  }
  return std::make_shared<AXBundle>(folder, name, module, principal);
}
