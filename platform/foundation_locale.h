// The object library's locale part (library foundation_locale): current language and locale,
// case mapping under it (ICU), user defaults, bundles and string tables. What includes this
// header links foundation_locale; the core (platform/foundation.h) needs neither it nor ICU.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation.h"

// Both are read from the process's environment once, when first needed, and kept for the life
// of the process.
// Language of localized texts: the first non-empty of LC_ALL, LC_MESSAGES, LANG, cut at the
// first '_', '.' or '@'; "en" for C, POSIX or none.
const std::string& CurrentLanguage();
// Locale of case mapping: language and region from LC_ALL, LC_CTYPE, LANG; "en_US" for none.
const std::string& CurrentCaseLocale();
// Only tests call this, when they have changed the language in their own process and no other
// thread holds what the two calls above returned: the next call reads the environment again.
void ResetCurrentLocaleForTesting();

// Under the current case locale; null for a null string.
Ref<NSString> localizedUppercaseString(const Ref<NSString>& string);
Ref<NSString> localizedCapitalizedString(const Ref<NSString>& string);

// What one reader last had of a file through the cache of ReadPropertyListFileCached: while no
// change of the file or of its path has been seen since, the next read hands back the same
// contents without finding the file's entry again. The path is set before the first read; the
// cache fills the rest under its lock.
struct PropertyListFileMemo {
  std::string path;
  id contents;
  std::uint64_t seen = 0;  // the cache's count of changes when contents was read; 0 for none
};

// The extension's settings: an XML property list holding a dictionary, read afresh at every
// call (the file is cached while its device, inode, size and modification time stay the same).
class NSUserDefaults : public NSObject {
 public:
  explicit NSUserDefaults(std::string path);
  static Ref<NSUserDefaults> standardUserDefaults();
  // Set by the host before the component runs.
  static void setStandardUserDefaultsPath(std::string path);

  // True for <true/>, a non-zero <integer>, or a <string> YES, true or 1 in any case; false for
  // anything else, a missing key, a missing or malformed file.
  bool boolForKey(std::string_view key) const;
  id objectForKey(std::string_view key) const;

  const std::string& path() const { return path_; }
  std::string className() const override { return "NSUserDefaults"; }

 private:
  Ref<NSDictionary> contents() const;
  std::string path_;
  mutable PropertyListFileMemo memo_;
};

bool boolForKey(const Ref<NSUserDefaults>& defaults, std::string_view key);

// A folder of resources: Resources/<language>.lproj/<table>.strings, each an XML property list
// holding a dictionary of strings.
class NSBundle : public NSObject {
 public:
  explicit NSBundle(std::string path);
  // The folder of the running executable.
  static Ref<NSBundle> mainBundle();
  // The bundle of the module that holds this address: the main bundle for the executable
  // itself, else the nearest enclosing "*.axbundle" folder of the module; null when there is
  // none or the address lies in no module.
  static Ref<NSBundle> bundleForAddress(const void* address);
  static Ref<NSBundle> bundleWithPath(std::string path);
  // Names the bundle folder of a module by the name the dynamic loader knows it by (a loader
  // that opens modules through /proc/self/fd/N says where each came from); that folder is then
  // the module's bundle, as given, links and all.
  static void setBundlePathForModule(const std::string& moduleName, const std::string& bundlePath);

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const { return path_ + "/Resources"; }

  // From the table (the default "Localizable" when table is null or empty) of the current
  // language, else of "en". A missing key gives value, or the key itself when value is null or
  // empty.
  Ref<NSString> localizedStringForKey(const Ref<NSString>& key, const Ref<NSString>& value,
                                      const Ref<NSString>& table) const;
  // The bundle's Info.plist dictionary, null when it has none.
  Ref<NSDictionary> infoDictionary() const;

  std::string description() const override;
  std::string className() const override { return "NSBundle"; }

 private:
  // A table of a language read before, found again without composing its path.
  struct TableMemo {
    std::string language;
    std::string table;
    PropertyListFileMemo file;
  };
  Ref<NSDictionary> table(std::size_t slot, const std::string& language,
                          const std::string& table) const;

  std::string path_;
  // The tables last read: of the current language, and of "en" when that one has none.
  mutable std::mutex tablesMutex_;
  mutable TableMemo tables_[2];
};

Ref<NSString> localizedStringForKey(const Ref<NSBundle>& bundle, const Ref<NSString>& key,
                                    const Ref<NSString>& value, const Ref<NSString>& table);

// Reads a property-list file through a cache checked against the file's identity and change
// time at every call; null for a missing or malformed file. Shared by defaults and tables.
id ReadPropertyListFileCached(const std::string& path);
// The same for memo.path, kept in the memo for the next call.
id ReadPropertyListFileCached(PropertyListFileMemo& memo);
