// A memory's date line from its first and last capture times, through ICU.
#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <memory>

#include "platform/photos/sqlite/date_text.h"
#include "tests/support/scoped_locale.h"

using photos_sqlite::LocalizedDateText;

namespace {

std::string Text(const char* start, const char* end) {
  Ref<NSString> text = LocalizedDateText(start, end);
  return text ? text->UTF8String() : "(null)";
}

}  // namespace

TEST(DateTextTest, OneDayOrTheMonthsInTheLocaleOfCaseMapping) {
  struct Case {
    const char* locale;
    const char* start;
    const char* end;
    const char* expected;
  } cases[] = {
      {"en_US.UTF-8", "2024-07-14T00:00:00", "2024-07-14T23:59:59", "July 14, 2024"},
      {"en_US.UTF-8", "2024-07-01T10:00:00", "2024-07-20T10:00:00", "July 2024"},
      {"en_US.UTF-8", "2024-07-30T10:00:00", "2024-08-02T10:00:00",
       "July\u2009\u2013\u2009August 2024"},
      {"de_DE.UTF-8", "2024-07-14T00:00:00", "2024-07-14T23:59:59", "14. Juli 2024"},
      {"de_DE.UTF-8", "2024-07-01T10:00:00", "2024-07-20T10:00:00", "Juli 2024"},
      {"de_DE.UTF-8", "2023-12-31T23:00:00", "2024-01-01T01:00:00",
       "Dezember 2023\u2009\u2013\u2009Januar 2024"},
      {"en_US.UTF-8", "2024-07-14", "2024-07-14T10:00:00", "(null)"},
      {"en_US.UTF-8", "2024-13-01T00:00:00", "2024-13-01T00:00:00", "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.start + " " + c.end);
    ScopedLocale scoped(EnvironmentChanges{{"LC_ALL", std::string(c.locale)}});
    EXPECT_EQ(Text(c.start, c.end), c.expected);
  }
}

// The times are wall-clock times as the photo has them: a default time zone far from UTC moves
// neither of them to another day.
TEST(DateTextTest, NoTimeZoneMovesADay) {
  std::unique_ptr<icu::TimeZone> saved(icu::TimeZone::createDefault());
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    // Each locale in turn, so that the formatters are made anew under this default zone.
    for (const char* locale : {"de_DE.UTF-8", "en_US.UTF-8"}) {
      ScopedLocale scoped(EnvironmentChanges{{"LC_ALL", std::string(locale)}});
      bool german = locale[0] == 'd';
      EXPECT_EQ(Text("2024-07-14T00:00:00", "2024-07-14T23:59:59"),
                german ? "14. Juli 2024" : "July 14, 2024")
          << zone;
      EXPECT_EQ(Text("2024-07-01T00:00:00", "2024-07-31T23:59:59"),
                german ? "Juli 2024" : "July 2024")
          << zone;
    }
  }
  icu::TimeZone::setDefault(*saved);
}
