#include <string_view>

#include "platform/foundation_locale.h"

extern char** environ;

namespace {

// The value of an entry "NAME=value" when it names `name`, else null. Byte by byte, so that a
// short entry is never read past its end.
const char* ValueOf(const char* entry, const char* name) {
  while (*name != '\0') {
    if (*entry != *name) return nullptr;
    ++entry;
    ++name;
  }
  return *entry == '=' ? entry + 1 : nullptr;
}

// The variables that choose the language and the locale, as getenv would answer them (a name's
// first entry; null when unset).
struct LocaleVariables {
  const char* lcAll = nullptr;
  const char* lcMessages = nullptr;
  const char* lcCtype = nullptr;
  const char* lang = nullptr;
};

void Keep(const char** slot, const char* value) {
  if (*slot == nullptr) *slot = value;
}

// One walk over the environment as it stands at this call. Nothing is kept between calls, so a
// setenv or putenv of the process shows at the next call. All four names begin with "L" and
// most entries do not, so most are passed over on their first byte.
LocaleVariables ReadLocaleVariables() {
  LocaleVariables found;
  if (environ == nullptr) return found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (text[0] != 'L') continue;
    if (text[1] == 'A') {
      if (const char* value = ValueOf(text + 2, "NG")) Keep(&found.lang, value);
    } else if (text[1] == 'C' && text[2] == '_') {
      const char* name = text + 3;
      if (const char* all = ValueOf(name, "ALL")) {
        Keep(&found.lcAll, all);
      } else if (const char* messages = ValueOf(name, "MESSAGES")) {
        Keep(&found.lcMessages, messages);
      } else if (const char* ctype = ValueOf(name, "CTYPE")) {
        Keep(&found.lcCtype, ctype);
      }
    }
  }
  return found;
}

// The first of three values that is set and not empty; empty when none is.
std::string_view FirstSet(const char* first, const char* second, const char* third) {
  for (const char* value : {first, second, third}) {
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The value up to its first '.' or '@' (and its first '_' too when `atUnderscore`), in one walk.
std::string_view CutAt(std::string_view value, bool atUnderscore) {
  std::size_t end = 0;
  while (end < value.size() && value[end] != '.' && value[end] != '@' && !(atUnderscore && value[end] == '_')) ++end;
  return value.substr(0, end);
}

bool IsPlainLocale(std::string_view value) {
  return value.empty() || value == "C" || value == "POSIX" || value.substr(0, 2) == "C.";
}

}  // namespace

std::string CurrentLanguage() {
  LocaleVariables variables = ReadLocaleVariables();
  std::string_view value = FirstSet(variables.lcAll, variables.lcMessages, variables.lang);
  if (IsPlainLocale(value)) return "en";
  std::string_view language = CutAt(value, true);
  return language.empty() ? "en" : std::string(language);
}

std::string CurrentCaseLocale() {
  LocaleVariables variables = ReadLocaleVariables();
  std::string_view value = FirstSet(variables.lcAll, variables.lcCtype, variables.lang);
  if (IsPlainLocale(value)) return "en_US";
  std::string_view locale = CutAt(value, false);
  return locale.empty() ? "en_US" : std::string(locale);
}
