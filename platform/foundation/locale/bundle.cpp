#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/foundation_locale.h"

namespace {

std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  if (path == nullptr || realpath(path, resolved) == nullptr) return {};
  return resolved;
}

std::string ExecutablePath() {
  static const std::string path = RealPath("/proc/self/exe");
  return path;
}

std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The nearest enclosing "*.axbundle" folder of a module, or "" when it lies in none.
std::string EnclosingBundleFolder(const std::string& modulePath) {
  for (std::string folder = Folder(modulePath); folder != "/" && folder != ".";
       folder = Folder(folder)) {
    if (EndsWith(folder, ".axbundle")) return folder;
  }
  return {};
}

// A path without "." or ".." parts, whose folders can be read off as they are written.
bool IsPlainAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find("/./") == std::string::npos &&
         path.find("/../") == std::string::npos && !EndsWith(path, "/.") && !EndsWith(path, "/..");
}

// Module name → bundle folder; a loaded module keeps its name, so the answer does not change.
struct ModuleFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> folders;
};

ModuleFolders& TheModuleFolders() {
  static ModuleFolders* folders = new ModuleFolders;  // modules look themselves up at exit too
  return *folders;
}

std::string BundleFolderForModule(const char* moduleName) {
  ModuleFolders& known = TheModuleFolders();
  std::lock_guard<std::mutex> lock(known.mutex);
  auto found = known.folders.find(moduleName);
  if (found != known.folders.end()) return found->second;
  // The folder as the module was named, so that a bundle reached through a link is that
  // bundle; the real path only when the name itself cannot say.
  std::string name = moduleName;
  std::string module = RealPath(moduleName);
  std::string folder;
  if (!module.empty() && module == ExecutablePath()) {
    folder = Folder(module);
  } else if (IsPlainAbsolutePath(name)) {
    folder = EnclosingBundleFolder(name);
  } else if (!module.empty()) {
    folder = EnclosingBundleFolder(module);
  }
  known.folders.emplace(name, folder);
  return folder;
}

}  // namespace

void NSBundle::setBundlePathForModule(const std::string& moduleName,
                                      const std::string& bundlePath) {
  ModuleFolders& known = TheModuleFolders();
  std::lock_guard<std::mutex> lock(known.mutex);
  known.folders[moduleName] = bundlePath;
}

namespace {

const std::string kDefaultTable = "Localizable";

}  // namespace

NSBundle::NSBundle(std::string path) : path_(std::move(path)) {}

Ref<NSBundle> NSBundle::mainBundle() {
  static const Ref<NSBundle> bundle = std::make_shared<NSBundle>(Folder(ExecutablePath()));
  return bundle;
}

Ref<NSBundle> NSBundle::bundleForAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  // The main program reports an empty name on some systems.
  std::string folder =
      (*info.dli_fname == '\0') ? Folder(ExecutablePath()) : BundleFolderForModule(info.dli_fname);
  if (folder.empty()) return nullptr;
  return std::make_shared<NSBundle>(folder);
}

Ref<NSBundle> NSBundle::bundleWithPath(std::string path) {
  if (path.empty() || access(path.c_str(), F_OK) != 0) return nullptr;
  return std::make_shared<NSBundle>(std::move(path));
}

Ref<NSString> NSBundle::localizedStringForKey(const Ref<NSString>& key, const Ref<NSString>& value,
                                              const Ref<NSString>& table) const {
  const std::string& tableName =
      (table && table->length() > 0) ? table->UTF8String() : kDefaultTable;
  const std::string& language = CurrentLanguage();
  Ref<NSDictionary> strings = this->table(0, language, tableName);
  if (!strings && language != "en") strings = this->table(1, "en", tableName);

  if (key && strings) {
    if (auto text = As<NSString>(strings->objectForKey(key->UTF8String()))) return text;
  }
  if (value && value->length() > 0) return value;
  return key;
}

// The path is composed only when the slot last held another language or table.
Ref<NSDictionary> NSBundle::table(std::size_t slot, const std::string& language,
                                  const std::string& table) const {
  std::lock_guard<std::mutex> lock(tablesMutex_);
  TableMemo& memo = tables_[slot];
  if (memo.file.path.empty() || memo.language != language || memo.table != table) {
    memo.language = language;
    memo.table = table;
    memo.file = PropertyListFileMemo{};
    memo.file.path = path_ + "/Resources/" + language + ".lproj/" + table + ".strings";
  }
  return As<NSDictionary>(ReadPropertyListFileCached(memo.file));
}

Ref<NSDictionary> NSBundle::infoDictionary() const {
  return As<NSDictionary>(ReadPropertyListFileCached(path_ + "/Info.plist"));
}

std::string NSBundle::description() const {
  return "NSBundle <" + path_ + ">";
}

Ref<NSString> localizedStringForKey(const Ref<NSBundle>& bundle, const Ref<NSString>& key,
                                    const Ref<NSString>& value, const Ref<NSString>& table) {
  return bundle ? bundle->localizedStringForKey(key, value, table) : nullptr;
}
