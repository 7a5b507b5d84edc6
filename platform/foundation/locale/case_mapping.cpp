// Case mapping under the current locale, by ICU: Turkish dotted capitals, German sharp s and
// word-wise capitals follow the language's own rules.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/foundation_locale.h"

namespace {

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A locale and its word iterator are costly to make, so each thread keeps the ones it used
// (iterators are not shared between threads).
struct CaseRules {
  icu::Locale locale;
  std::unique_ptr<icu::BreakIterator> words;
};

CaseRules& RulesFor(const std::string& name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<CaseRules>> rules;
  std::unique_ptr<CaseRules>& found = rules[name];
  if (!found) {
    found = std::make_unique<CaseRules>();
    found->locale = icu::Locale(name.c_str());
    UErrorCode status = U_ZERO_ERROR;
    found->words.reset(icu::BreakIterator::createWordInstance(found->locale, status));
    if (U_FAILURE(status)) found->words.reset();
  }
  return *found;
}

}  // namespace

Ref<NSString> localizedUppercaseString(const Ref<NSString>& string) {
  if (!string) return nullptr;
  const icu::Locale& locale = RulesFor(CurrentCaseLocale()).locale;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(string->UTF8String());
  text.toUpper(locale);
  return NSString::string(ToUtf8(text));
}

Ref<NSString> localizedCapitalizedString(const Ref<NSString>& string) {
  if (!string) return nullptr;
  CaseRules& rules = RulesFor(CurrentCaseLocale());
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(string->UTF8String());
  // The first letter of each word upper-case, the rest lower-case.
  text.toTitle(rules.words.get(), rules.locale);
  return NSString::string(ToUtf8(text));
}
