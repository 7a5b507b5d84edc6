/*
 * Turns two timestamps into one localized line of text. Each is checked and converted by hand to
 * milliseconds since 1970, then ICU formats the pair as an interval with a day or a month pattern.
 * The two formatters are shared by all threads and rebuilt when the locale changes, so one mutex
 * is held from the locale check until the text is made.
 */
#include "platform/photos/sqlite/date_text.h"

#include <unicode/dtitvfmt.h>
#include <unicode/fieldpos.h>
#include <unicode/timezone.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation_locale.h"

namespace photos_sqlite {

namespace {

// Reads exactly count digits; the caller must make sure that they lie inside the text. On a
// failure value is left unset.
bool Number(std::string_view text, std::size_t at, std::size_t count, int* value) {
  int result = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  year -= month <= 2;
  // Division rounds toward zero, so a negative year is shifted first: -1 gives era -1, not 0.
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long yearOfEra = year - era * 400;
  long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 1970-01-01 becomes year 1969 of era 4: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The wall-clock time read as UTC, in ICU's milliseconds.
bool ParseTime(std::string_view text, UDate* date) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  int year, month, day, hour, minute, second;
  // Only digits pass Number, so no field can be negative and hour, minute and second need just an
  // upper bound.
  if (!Number(text, 0, 4, &year) || !Number(text, 5, 2, &month) || !Number(text, 8, 2, &day) ||
      !Number(text, 11, 2, &hour) || !Number(text, 14, 2, &minute) ||
      !Number(text, 17, 2, &second) || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  long long seconds =
      DaysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second;
  *date = static_cast<UDate>(seconds) * 1000.0;
  return true;
}

std::unique_ptr<icu::DateIntervalFormat> MakeFormat(const char* skeleton,
                                                    const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateIntervalFormat> format(
      icu::DateIntervalFormat::createInstance(icu::UnicodeString(skeleton), locale, status));
  if (U_FAILURE(status) || !format) return nullptr;
  // The formatter takes ownership of the zone. It must be UTC to match ParseTime, or a time near
  // midnight could show as another day.
  format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  return format;
}

// The formatters are made once for the locale and kept; a change of locale (only tests make one
// in a running process) makes them anew.
struct Formats {
  std::mutex mutex;
  std::string locale;
  std::unique_ptr<icu::DateIntervalFormat> day;
  std::unique_ptr<icu::DateIntervalFormat> month;
};

Formats& SharedFormats() {
  static Formats* formats = new Formats;  // left to the end of the process, like ICU's own data
  return *formats;
}

}  // namespace

Ref<NSString> LocalizedDateText(std::string_view startDate, std::string_view endDate) {
  UDate start = 0, end = 0;
  if (!ParseTime(startDate, &start) || !ParseTime(endDate, &end)) return nullptr;
  // Times given in the wrong order still make a forward interval; the day comparison below does
  // not depend on the order.
  if (end < start) std::swap(start, end);
  // Compares the "YYYY-MM-DD" part: 23:59 on July 14 and 00:01 on July 15 are two days and get the
  // month pattern.
  bool oneDay = startDate.substr(0, 10) == endDate.substr(0, 10);
  Formats& formats = SharedFormats();
  std::lock_guard<std::mutex> lock(formats.mutex);
  std::string locale = CurrentCaseLocale();
  // A formatter that could not be made is null, so the next call tries again even in the same
  // locale.
  if (locale != formats.locale || !formats.day || !formats.month) {
    icu::Locale icuLocale(locale.c_str());
    formats.day = MakeFormat("yMMMMd", icuLocale);
    formats.month = MakeFormat("yMMMM", icuLocale);
    formats.locale = locale;
  }
  icu::DateIntervalFormat* format = oneDay ? formats.day.get() : formats.month.get();
  if (!format) return nullptr;
  icu::DateInterval interval(start, end);
  icu::UnicodeString text;
  icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
  UErrorCode status = U_ZERO_ERROR;
  format->format(&interval, text, position, status);
  if (U_FAILURE(status)) return nullptr;
  std::string utf8;
  text.toUTF8String(utf8);
  return NSString::string(utf8);
}

}  // namespace photos_sqlite
