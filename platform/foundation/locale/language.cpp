#include <cstring>
#include <string_view>

#include "platform/foundation_locale.h"

extern char** environ;

namespace {

// "NAME=" at the front of an entry; by hand, since most entries differ in their second byte.
bool StartsWithName(const char* entry, const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (entry[i] != name[i]) return false;
  }
  return entry[length] == '=';
}

// The first non-empty of three variables, in one walk over the environment as it stands at
// this call (what getenv would see, without three walks). Nothing is kept between calls, so
// a setenv or putenv of the process shows at the next call.
std::string_view FirstSet(const char* first, const char* second, const char* third) {
  const char* const names[3] = {first, second, third};
  const std::size_t lengths[3] = {std::strlen(first), std::strlen(second), std::strlen(third)};
  // Most entries are passed over on their first byte, with one look at a table.
  bool lead[256] = {};
  for (const char* name : names) lead[static_cast<unsigned char>(name[0])] = true;
  const char* values[3] = {nullptr, nullptr, nullptr};  // getenv answers a name's first entry only
  if (environ == nullptr) return {};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (!lead[static_cast<unsigned char>(text[0])]) continue;
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr && StartsWithName(text, names[i], lengths[i])) {
        values[i] = text + lengths[i] + 1;
        break;
      }
    }
  }
  for (const char* value : values) {
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool IsPlainLocale(std::string_view value) {
  return value.empty() || value == "C" || value == "POSIX" || value.substr(0, 2) == "C.";
}

}  // namespace

std::string CurrentLanguage() {
  std::string_view value = FirstSet("LC_ALL", "LC_MESSAGES", "LANG");
  if (IsPlainLocale(value)) return "en";
  std::string_view language = value.substr(0, value.find_first_of("_.@"));
  return language.empty() ? "en" : std::string(language);
}

std::string CurrentCaseLocale() {
  std::string_view value = FirstSet("LC_ALL", "LC_CTYPE", "LANG");
  if (IsPlainLocale(value)) return "en_US";
  std::string_view locale = value.substr(0, value.find_first_of(".@"));
  return locale.empty() ? "en_US" : std::string(locale);
}
