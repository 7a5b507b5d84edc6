#include "menu_service.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/accessibility.h"
#include "screen_reader.h"
#include "service_classes.h"

namespace {

constexpr const char* kUsage = "usage: menu-service [--bundles DIR] --modules FILE [--speak]\n";
constexpr std::string_view kBundleSuffix = ".axbundle";

struct Options {
  std::string bundlesFolder;
  std::string modulesFile;
  bool speak = false;
  bool help = false;
};

// Empty on success, else what was wrong.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
  bool haveModules = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--bundles" || argument == "--modules") {
      if (i + 1 >= arguments.size()) return "option " + argument + " needs a value";
      (argument == "--bundles" ? options.bundlesFolder : options.modulesFile) = arguments[++i];
      if (argument == "--modules") haveModules = true;
    } else if (argument == "--speak") {
      options.speak = true;
    } else if (argument == "--help") {
      options.help = true;
      return {};
    } else {
      return "unknown argument " + argument;
    }
  }
  if (!haveModules) return "--modules FILE is required";
  return {};
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The modules of the screen, in order; empty with *error set when the file cannot serve.
std::vector<Ref<RTObject>> ReadModules(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read";
    return {};
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    *error = std::string("malformed JSON: ") + e.what();
    return {};
  }
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    *error = "malformed: expected an object with a \"modules\" array";
    return {};
  }
  std::vector<Ref<RTObject>> modules;
  std::size_t index = 0;
  for (const nlohmann::json& description : document["modules"]) {
    auto className = description.is_object() ? description.find("class") : description.end();
    if (!description.is_object() || className == description.end() || !className->is_string()) {
      *error = "malformed: module " + std::to_string(index) + " has no \"class\" string";
      return {};
    }
    Ref<RTObject> module = MakeServiceObject(className->get<std::string>(), description);
    if (!module) {
      *error = "unknown class " + className->get<std::string>();
      return {};
    }
    modules.push_back(std::move(module));
    ++index;
  }
  return modules;
}

// The "*.axbundle" entries of the folder, sorted; false when it cannot be read.
bool ListBundles(const std::string& folder, std::vector<std::string>& bundles) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > kBundleSuffix.size() &&
        name.compare(name.size() - kBundleSuffix.size(), kBundleSuffix.size(), kBundleSuffix) == 0) {
      bundles.push_back(name);
    }
  }
  closedir(dir);
  std::sort(bundles.begin(), bundles.end());
  return true;
}

}  // namespace

std::string DefaultBundlesFolder() {
  char executable[PATH_MAX];
  if (realpath("/proc/self/exe", executable) != nullptr) {
    std::string folder = executable;
    folder = folder.substr(0, folder.rfind('/'));
    std::string installed = folder + "/../" VANTRELL_INSTALL_LIBDIR "/vantrell/accessibility";
    if (IsFolder(installed)) return installed;
  }
  return VANTRELL_BUILD_AXBUNDLES_DIR;
}

int RunMenuService(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Options options;
  std::string problem = ParseOptions(arguments, options);
  if (!problem.empty()) {
    err << "menu-service: " << problem << "\n" << kUsage;
    return 2;
  }
  if (options.help) {
    out << kUsage;
    return 0;
  }
  if (options.bundlesFolder.empty()) options.bundlesFolder = DefaultBundlesFolder();

  RegisterServiceClasses();
  std::string error;
  std::vector<Ref<RTObject>> modules = ReadModules(options.modulesFile, &error);
  if (!error.empty()) {
    err << "menu-service: " << options.modulesFile << ": " << error << "\n";
    return 2;
  }
  std::vector<std::string> bundles;
  if (!ListBundles(options.bundlesFolder, bundles)) {
    err << "menu-service: " << options.bundlesFolder << ": cannot read folder: " << std::strerror(errno) << "\n";
    return 2;
  }
  if (bundles.empty()) {
    err << "menu-service: " << options.bundlesFolder << ": no bundles\n";
    return 2;
  }

  AXSetPerformValidationChecks(true);
  AXValidationManager::sharedInstance()->setValidationFailureHandler([&err](const AXValidationFailure& failure) {
    err << "menu-service: validation failed: " << failure.className << " " << failure.methodName << " "
        << failure.signature << "\n";
  });
  int status = 0;
  for (const std::string& bundle : bundles) {
    std::string reason;
    if (!AXLoadBundle(options.bundlesFolder + "/" + bundle, &reason)) {
      err << "menu-service: " << bundle << ": " << reason << "\n";
      status = 1;
    }
  }
  AXValidationManager::sharedInstance()->setValidationFailureHandler(nullptr);

  Speaker speaker;
  if (options.speak && !speaker.available()) {
    err << "menu-service: cannot speak: espeak-ng is not installed\n";
  }
  bool speechFailed = false;
  for (const Ref<RTObject>& module : modules) {
    Announcement announcement = AskModule(module);
    out << AnnouncementLine(announcement) << "\n" << std::flush;
    if (!options.speak || !speaker.available()) continue;
    for (const Ref<NSString>& text : {announcement.label, announcement.value}) {
      if (text && !speaker.speak(text->UTF8String()) && !speechFailed) {
        err << "menu-service: cannot speak: espeak-ng failed\n";
        speechFailed = true;
      }
    }
  }
  return status;
}
