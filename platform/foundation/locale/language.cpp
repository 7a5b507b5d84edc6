#include <atomic>
#include <mutex>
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

// One walk over the environment. All four names begin with "L" and most entries do not, so
// most are passed over on their first byte.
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
  while (end < value.size() && value[end] != '.' && value[end] != '@' &&
         !(atUnderscore && value[end] == '_'))
    ++end;
  return value.substr(0, end);
}

bool IsPlainLocale(std::string_view value) {
  return value.empty() || value == "C" || value == "POSIX" || value.substr(0, 2) == "C.";
}

std::string LanguageOf(const LocaleVariables& variables) {
  std::string_view value = FirstSet(variables.lcAll, variables.lcMessages, variables.lang);
  if (IsPlainLocale(value)) return "en";
  std::string_view language = CutAt(value, true);
  return language.empty() ? "en" : std::string(language);
}

std::string CaseLocaleOf(const LocaleVariables& variables) {
  std::string_view value = FirstSet(variables.lcAll, variables.lcCtype, variables.lang);
  if (IsPlainLocale(value)) return "en_US";
  std::string_view locale = CutAt(value, false);
  return locale.empty() ? "en_US" : std::string(locale);
}

struct ReadLocale {
  std::string language;
  std::string caseLocale;
};

// Read from the environment once, when first needed: a process that should speak another
// language is started anew with it. Only tests drop what was read.
std::mutex gReadLocaleMutex;
std::atomic<const ReadLocale*> gReadLocale{nullptr};

const ReadLocale& Locale() {
  if (const ReadLocale* read = gReadLocale.load(std::memory_order_acquire)) return *read;
  std::lock_guard<std::mutex> lock(gReadLocaleMutex);
  const ReadLocale* read = gReadLocale.load(std::memory_order_relaxed);
  if (read == nullptr) {
    LocaleVariables variables = ReadLocaleVariables();
    read = new ReadLocale{LanguageOf(variables), CaseLocaleOf(variables)};
    gReadLocale.store(read, std::memory_order_release);
  }
  return *read;
}

}  // namespace

const std::string& CurrentLanguage() {
  return Locale().language;
}

const std::string& CurrentCaseLocale() {
  return Locale().caseLocale;
}

void ResetCurrentLocaleForTesting() {
  std::lock_guard<std::mutex> lock(gReadLocaleMutex);
  delete gReadLocale.exchange(nullptr, std::memory_order_acq_rel);
}
