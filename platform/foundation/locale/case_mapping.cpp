// Case mapping under the current locale, by ICU: Turkish dotted capitals, German sharp s and
// word-wise capitals follow the language's own rules.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/foundation.h"

namespace {

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

Ref<NSString> NSString::localizedUppercaseString() const {
  icu::Locale locale(CurrentCaseLocale().c_str());
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(UTF8String());
  text.toUpper(locale);
  return NSString::string(ToUtf8(text));
}

Ref<NSString> NSString::localizedCapitalizedString() const {
  icu::Locale locale(CurrentCaseLocale().c_str());
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(UTF8String());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(locale, status));
  if (U_FAILURE(status)) words.reset();
  // The first letter of each word upper-case, the rest lower-case.
  text.toTitle(words.get(), locale);
  return NSString::string(ToUtf8(text));
}

Ref<NSString> localizedUppercaseString(const Ref<NSString>& string) {
  return string ? string->localizedUppercaseString() : nullptr;
}

Ref<NSString> localizedCapitalizedString(const Ref<NSString>& string) {
  return string ? string->localizedCapitalizedString() : nullptr;
}
