// Case mapping under the current locale, by ICU: Turkish dotted capitals, German sharp s and
// word-wise capitals follow the language's own rules.
//
// Most titles and dates are plain Latin text, whose mapping is the same in every language but
// a few; those go through short loops of our own, which give ICU's answer for exactly the
// characters they accept and hand everything else to ICU.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <typeinfo>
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

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Languages whose rules differ from the root's even for plain Latin letters: dotted and dotless
// i (Turkish, Azeri), "ij" as one letter (Dutch), the dot kept over i (Lithuanian).
bool HasOwnLatinRules(const std::string& locale) {
  std::size_t letters = 0;
  while (letters < locale.size() && ((locale[letters] >= 'a' && locale[letters] <= 'z') ||
                                     (locale[letters] >= 'A' && locale[letters] <= 'Z'))) {
    ++letters;
  }
  if (letters != 2) return false;
  const char language[2] = {AsciiLower(locale[0]), AsciiLower(locale[1])};
  for (const char* own : {"tr", "az", "nl", "lt"}) {
    if (language[0] == own[0] && language[1] == own[1]) return true;
  }
  return false;
}

// The same, asked for every string mapped: worked out again only when the locale is another than
// the one last asked about (it changes only when a test reads the environment again).
bool CaseLocaleHasOwnLatinRules(const std::string& locale) {
  thread_local std::string known;
  thread_local bool answer = false;
  if (known.empty() || known != locale) {
    known = locale;
    answer = HasOwnLatinRules(locale);
  }
  return answer;
}

// Upper case of ASCII, Latin-1 and general punctuation, none of which maps differently by
// context; false (and out unfinished) for anything else, the sharp s, the micro sign and
// y with diaeresis among it, whose capitals lie elsewhere.
bool UppercaseLatin(const std::string& text, std::string& out) {
  out.resize(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out[i] = AsciiUpper(text[i]);
      i += 1;
    } else if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0xBF &&
               byte(i + 1) != 0xB5) {
      out[i] = text[i];
      out[i + 1] = text[i + 1];
      i += 2;
    } else if (c == 0xC3 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0xBE &&
               byte(i + 1) != 0x9F) {
      unsigned char next = byte(i + 1);
      out[i] = text[i];
      out[i + 1] = static_cast<char>((next >= 0xA0 && next != 0xB7) ? next - 0x20 : next);
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               ((byte(i + 1) == 0x80 && byte(i + 2) >= 0x80 && byte(i + 2) <= 0xBF) ||
                (byte(i + 1) == 0x81 && byte(i + 2) >= 0x80 && byte(i + 2) <= 0xAF))) {
      out.replace(i, 3, text, i, 3);
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Capitals of text made of ASCII letters, digits, blanks and the punctuation that never joins
// letters into one word, and of en and em dashes: each run of letters and digits is a word, its
// first character upper-case when it is a letter and the rest lower-case, as ICU's word rules
// give for these characters. False for anything else (the full stop, colon, apostrophe and low
// line can join letters, so they are ICU's).
bool CapitalizeLatin(const std::string& text, std::string& out) {
  out.resize(text.size());
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(c)) {
      out[i] = inWord ? AsciiLower(c) : AsciiUpper(c);
      inWord = true;
      i += 1;
      continue;
    }
    inWord = false;
    if (u >= 0x20 && u < 0x7F && c != '.' && c != ':' && c != '\'' && c != '_' && c != '"') {
      out[i] = c;
      i += 1;
    } else if (u == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\x93' || text[i + 2] == '\x94')) {
      out.replace(i, 3, text, i, 3);
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The last strings mapped on this thread and what they became, by the string object: the same
// immutable string in the same locale maps to the same text, so a caller that hands the same
// strings again (a feed that did not change) gets the answers it got before.
class RecentMappings {
 public:
  Ref<NSString> find(const Ref<NSString>& string, const std::string& locale) {
    if (locale != locale_) {
      *this = RecentMappings();
      locale_ = locale;
      return nullptr;
    }
    for (const Mapping& mapping : mappings_) {
      if (mapping.from == string) return mapping.to;
    }
    return nullptr;
  }
  // Only immutable strings are kept: a mutable one may hold other text at the next call.
  Ref<NSString> keep(const Ref<NSString>& string, Ref<NSString> mapped) {
    const NSString& value = *string;
    if (typeid(value) != typeid(NSString)) return mapped;
    Mapping& slot = mappings_[next_];
    next_ = (next_ + 1) % kKept;
    slot.from = string;
    slot.to = mapped;
    return mapped;
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Mapping {
    Ref<NSString> from;
    Ref<NSString> to;
  };
  std::string locale_;
  Mapping mappings_[kKept];
  std::size_t next_ = 0;
};

Ref<NSString> UppercaseString(const NSString& string, const std::string& locale) {
  std::string mapped;
  if (!CaseLocaleHasOwnLatinRules(locale) && UppercaseLatin(string.UTF8String(), mapped)) {
    return NSString::stringWithOwnedText(std::move(mapped));
  }
  const icu::Locale& rules = RulesFor(locale).locale;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(string.UTF8String());
  text.toUpper(rules);
  return NSString::stringWithOwnedText(ToUtf8(text));
}

Ref<NSString> CapitalizedString(const NSString& string, const std::string& locale) {
  std::string mapped;
  if (!CaseLocaleHasOwnLatinRules(locale) && CapitalizeLatin(string.UTF8String(), mapped)) {
    return NSString::stringWithOwnedText(std::move(mapped));
  }
  CaseRules& rules = RulesFor(locale);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(string.UTF8String());
  // The first letter of each word upper-case, the rest lower-case.
  text.toTitle(rules.words.get(), rules.locale);
  return NSString::stringWithOwnedText(ToUtf8(text));
}

using CaseMapping = Ref<NSString> (*)(const NSString& string, const std::string& locale);

Ref<NSString> MapInCurrentLocale(const Ref<NSString>& string, RecentMappings& recent,
                                 CaseMapping map) {
  if (!string) return nullptr;
  const std::string& locale = CurrentCaseLocale();
  if (Ref<NSString> known = recent.find(string, locale)) return known;
  return recent.keep(string, map(*string, locale));
}

}  // namespace

Ref<NSString> localizedUppercaseString(const Ref<NSString>& string) {
  thread_local RecentMappings recent;
  return MapInCurrentLocale(string, recent, UppercaseString);
}

Ref<NSString> localizedCapitalizedString(const Ref<NSString>& string) {
  thread_local RecentMappings recent;
  return MapInCurrentLocale(string, recent, CapitalizedString);
}
