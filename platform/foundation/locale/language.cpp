#include <cstdlib>

#include "platform/foundation_locale.h"

namespace {

std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool IsPlainLocale(const std::string& value) {
  return value.empty() || value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0;
}

}  // namespace

std::string CurrentLanguage() {
  std::string value = FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
  if (IsPlainLocale(value)) return "en";
  std::string language = value.substr(0, value.find_first_of("_.@"));
  return language.empty() ? "en" : language;
}

std::string CurrentCaseLocale() {
  std::string value = FirstSet({"LC_ALL", "LC_CTYPE", "LANG"});
  if (IsPlainLocale(value)) return "en_US";
  std::string locale = value.substr(0, value.find_first_of(".@"));
  return locale.empty() ? "en_US" : locale;
}
