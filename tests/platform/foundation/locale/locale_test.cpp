/*
 * Checks what depends on the user's locale and on property list files: the current language, case
 * mapping, user defaults and localized strings in bundles. Tests about language first put the
 * process into a known locale through a scoped environment change, then call the library, which
 * reads the environment lazily and keeps the answer. Tests about files write property lists into a
 * temporary folder and then alter them under an object that has already read them, since the
 * caches must never give a stale answer. The environment, the working folder and the standard
 * defaults path belong to the whole process, so a test that changes them has to undo it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/foundation_locale.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/scoped_locale.h"

namespace {

namespace fs = std::filesystem;

// Only the given locale variables, the others removed.
EnvironmentChanges OnlyLocale(std::initializer_list<std::pair<const char*, const char*>> values) {
  // A name mapped to nullopt is to be removed from the environment. All four are cleared first and
  // the wanted ones filled in afterwards; the other order would erase what was asked for, and
  // clearing nothing would let the developer's own locale into the results.
  EnvironmentChanges changes;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"})
    changes[name] = std::nullopt;
  for (const auto& [name, value] : values) changes[name] = value;
  return changes;
}

// Gives each test a folder of its own and helpers for writing property lists. The suites for
// defaults and bundles are aliases of this one class, so a change here reaches both.
class LocaleFilesTest : public ::testing::Test {
 protected:
  void Write(const fs::path& path, const std::string& text) { WriteFile(path, text); }

  // Wraps a body in the XML frame of a property list. The caller supplies the root element, which
  // lets a test write a root that is not a dictionary.
  static std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
  }

  // Has to be declared before root_, which is initialized from it; members are initialized in the
  // order of declaration.
  TemporaryFolder folder_;
  fs::path root_ = folder_.path();
};

// The language follows LC_ALL, then LC_MESSAGES, then LANG; the case locale follows LC_ALL, then
// LC_CTYPE, then LANG. That is how fr_FR with LC_MESSAGES=de_AT@euro gives German texts and French
// case rules. An empty variable counts as unset, and C, POSIX or nothing at all fall back to
// English.
TEST(LanguageTest, LanguageAndCaseLocaleFromTheEnvironment) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string language;
    std::string caseLocale;
  };
  const Case cases[] = {
      {{}, "en", "en_US"},
      {{{"LANG", "C"}}, "en", "en_US"},
      {{{"LANG", "POSIX"}}, "en", "en_US"},
      {{{"LANG", "de_DE.UTF-8"}}, "de", "de_DE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "tr_TR.UTF-8"}}, "tr", "tr_TR"},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "de_AT@euro"}}, "de", "fr_FR"},
      {{{"LANG", "fr_FR"}, {"LC_CTYPE", "tr_TR"}}, "fr", "tr_TR"},
      {{{"LC_ALL", ""}, {"LANG", "de"}}, "de", "de"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so each case starts from its own variables and not from
    // those of the case before.
    ScopedLocale env(OnlyLocale(c.env));
    EXPECT_EQ(CurrentLanguage(), c.language);
    EXPECT_EQ(CurrentCaseLocale(), c.caseLocale);
  }
}

// Read once: the process's own setenv and putenv after the first call change nothing, until
// what was read is dropped (which only tests do).
TEST(LanguageTest, TheEnvironmentIsReadOnceWhenFirstNeeded) {
  ScopedLocale env(OnlyLocale({{"LANG", "de_DE.UTF-8"}}));
  // Still counts, although it comes after the scope was set up, because nothing has asked for the
  // locale yet. LC_MESSAGES touches the language only, so the case locale stays with LANG.
  setenv("LC_MESSAGES", "fr_FR", 1);
  EXPECT_EQ(CurrentLanguage(), "fr");
  EXPECT_EQ(CurrentCaseLocale(), "de_DE");
  // Keeps the address as well as the text, to show that later calls return a reference to the same
  // string.
  const std::string* language = &CurrentLanguage();
  setenv("LC_MESSAGES", "nl_NL", 1);
  // putenv puts this very array into the environment instead of a copy, so it must be writable and
  // must outlive the call, hence static.
  static char all[] = "LC_ALL=tr_TR.UTF-8";
  putenv(all);
  EXPECT_EQ(CurrentLanguage(), "fr");
  EXPECT_EQ(CurrentCaseLocale(), "de_DE");
  EXPECT_EQ(&CurrentLanguage(), language);  // the same text, not made again
  // With the remembered values dropped, the next call reads again and finds LC_ALL, which
  // overrides both other variables.
  ResetCurrentLocaleForTesting();
  EXPECT_EQ(CurrentLanguage(), "tr");
  EXPECT_EQ(CurrentCaseLocale(), "tr_TR");
  // Takes the array put in by putenv out of the environment again.
  unsetenv("LC_ALL");
}

// ICU's own answer, the reference for every text and locale.
std::string IcuCase(const std::string& text, const char* locale, bool capitalize) {
  icu::Locale rules(locale);
  icu::UnicodeString mapped = icu::UnicodeString::fromUTF8(text);
  if (capitalize) {
    UErrorCode status = U_ZERO_ERROR;
    // Title casing needs to know where words begin, and that comes from a word iterator for the
    // same locale. The pointer owns the iterator, which ICU hands over to the caller.
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(rules, status));
    mapped.toTitle(words.get(), rules);
  } else {
    mapped.toUpper(rules);
  }
  std::string out;
  mapped.toUTF8String(out);
  return out;
}

// Plain Latin text takes a shorter way than ICU; it must give what ICU gives, in languages with
// rules of their own too.
TEST(CaseMappingTest, PlainLatinTextMapsAsIcuMapsIt) {
  // The texts aim at places where a short cut could go wrong: digits next to letters, full stops,
  // colons, apostrophes and underscores inside words, the Dutch ij, ß, which grows to two letters,
  // ÿ and µ, whose capitals lie outside Latin-1, the dotless ı, and Greek, which is not Latin at
  // all.
  const char* const texts[] = {
      "summer in the city",
      "SUMMER IN ISTANBUL 2019",
      "june 12 \xE2\x80\x93 15, 2024",
      "mIxEd CaSe wOrDs",
      "2nd of june",
      "saturday,3 june",
      "a1,2b c3;4d",
      "rock&roll (live) - part #2",
      "e.g. st. john's: jo_jo",
      "e.g. a.b",
      "a:b",
      "don't",
      "snake_case",
      "say \"hi\"",
      "ijsselmeer in ijmuiden",
      "M\xC3\xBCnchen, Z\xC3\xBCrich & S\xC3\xA3o Paulo",
      "stra\xC3\x9F\x65",
      "\xC3\xA9t\xC3\xA9 \xC3\xA0 l'\xC3\xAEle",
      "\xC3\xBF \xC2\xB5 \xC3\xB7 \xC3\x97 \xC2\xAA\xC2\xBA",
      "diyarbak\xC4\xB1r",
      "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\xA6",
      "",
      " ",
      "x",
      "tab\tand\nline",
      "\xCE\xB1\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
  };
  // The locales include ones with case rules of their own, such as the dotted İ of Turkish and
  // Azerbaijani, the Dutch IJ and the accents Greek drops in capitals.
  for (const char* locale :
       {"en_US", "de_DE", "fr_FR", "tr_TR", "az_AZ", "nl_NL", "lt_LT", "el_GR"}) {
    ScopedLocale env(OnlyLocale({{"LC_ALL", locale}}));
    for (const char* text : texts) {
      for (bool capitalize : {false, true}) {
        // Made anew for each mapping, so no string object in this loop is mapped twice and the
        // comparison tests the mapping, not a remembered answer.
        Ref<NSString> string = NSString::string(text);
        Ref<NSString> mapped =
            capitalize ? localizedCapitalizedString(string) : localizedUppercaseString(string);
        EXPECT_EQ(mapped->UTF8String(), IcuCase(text, locale, capitalize))
            << locale << " " << text << (capitalize ? " capitalized" : " upper-cased");
      }
    }
  }
}

// Strings mapped before are answered again from what they gave: the answer must still follow the
// string's text of the moment and the locale of the moment.
TEST(CaseMappingTest, AStringMappedBeforeMapsByItsTextAndLocaleOfNow) {
  // One string object serves both locales below. An answer remembered by the object alone would
  // return the Turkish form under English rules.
  Ref<NSString> city = NSString::string("istanbul");
  {
    ScopedLocale env(OnlyLocale({{"LC_ALL", "tr_TR.UTF-8"}}));
    EXPECT_EQ(localizedUppercaseString(city)->UTF8String(), "\xC4\xB0STANBUL");
    EXPECT_EQ(localizedCapitalizedString(city)->UTF8String(), "\xC4\xB0stanbul");
  }
  ScopedLocale env(OnlyLocale({{"LC_ALL", "en_US.UTF-8"}}));
  EXPECT_EQ(localizedUppercaseString(city)->UTF8String(), "ISTANBUL");
  EXPECT_EQ(localizedCapitalizedString(city)->UTF8String(), "Istanbul");

  // A mutable string may hold other text at the next call.
  Ref<NSMutableString> changing = NSMutableString::stringWithUTF8String("june");
  EXPECT_EQ(localizedUppercaseString(changing)->UTF8String(), "JUNE");
  // The same object with a text of the same length: neither the address nor the size tells that
  // the remembered answer is out of date.
  changing->setString(*NSString::string("july"));
  EXPECT_EQ(localizedUppercaseString(changing)->UTF8String(), "JULY");
  EXPECT_EQ(localizedCapitalizedString(changing)->UTF8String(), "July");

  // Many more strings than are remembered, each mapped twice, in two rounds.
  std::vector<Ref<NSString>> many;
  // Each text carries its own number, so an answer that belongs to another string shows up as a
  // wrong digit.
  for (int i = 0; i < 100; ++i) {
    many.push_back(NSString::string("word " + std::to_string(i) + " x"));
  }
  // By the second round, many other strings have been mapped since each one was last asked for, so
  // answers that were pushed out have to be worked out again correctly.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(localizedUppercaseString(many[i])->UTF8String(), "WORD " + n + " X");
      EXPECT_EQ(localizedCapitalizedString(many[i])->UTF8String(), "Word " + n + " X");
    }
  }
}

// The expected texts are written out here instead of being taken from ICU, so the rules are fixed
// independently of the reference. Upper-casing may lengthen a text, as straße to STRASSE, from 6
// letters to 7; capitalizing also lowers the rest of each word, as JUNE to June.
TEST(CaseMappingTest, FollowsTheCurrentLocale) {
  struct Case {
    const char* locale;
    const char* text;
    bool capitalize;
    const char* want;
  } cases[] = {
      {"tr_TR.UTF-8", "istanbul", false, "İSTANBUL"},
      {"en_US.UTF-8", "istanbul", false, "ISTANBUL"},
      {"de_DE.UTF-8", "straße", false, "STRASSE"},
      {"en_US.UTF-8", "JUNE 2024", true, "June 2024"},
      {"en_US.UTF-8", "summer in the city", true, "Summer In The City"},
      {"tr_TR.UTF-8", "izmir", true, "İzmir"},
  };
  for (const Case& c : cases) {
    ScopedLocale env(OnlyLocale({{"LC_ALL", c.locale}}));
    Ref<NSString> text = NSString::string(c.text);
    Ref<NSString> mapped =
        c.capitalize ? localizedCapitalizedString(text) : localizedUppercaseString(text);
    EXPECT_EQ(mapped->UTF8String(), c.want) << c.locale << " " << c.text;
  }
  // A null string maps to null, so a missing title passes through.
  EXPECT_EQ(localizedUppercaseString(nullptr), nullptr);
  EXPECT_EQ(localizedCapitalizedString(nullptr), nullptr);
}

using UserDefaultsTest = LocaleFilesTest;

// Integers are true when not zero, negative ones included. Strings are true for "yes" and "true"
// in any case and for "1", but "2" is false. A real number is false even at 1.0, and so are
// containers and missing keys.
TEST_F(UserDefaultsTest, BooleanRules) {
  fs::path file = root_ / "defaults.plist";
  Write(file, Plist("<dict>"
                    "<key>t</key><true/><key>f</key><false/>"
                    "<key>one</key><integer>1</integer><key>zero</key><integer>0</integer>"
                    "<key>minus</key><integer>-3</integer>"
                    "<key>yes</key><string>yEs</string><key>TRUE</key><string>TRUE</string>"
                    "<key>s1</key><string>1</string><key>no</key><string>no</string>"
                    "<key>s2</key><string>2</string><key>real</key><real>1.0</real>"
                    "<key>array</key><array><true/></array>"
                    "</dict>"));
  NSUserDefaults defaults(file);
  for (const char* key : {"t", "one", "minus", "yes", "TRUE", "s1"})
    EXPECT_TRUE(defaults.boolForKey(key)) << key;
  for (const char* key : {"f", "zero", "no", "s2", "real", "array", "missing"}) {
    EXPECT_FALSE(defaults.boolForKey(key)) << key;
  }
}

TEST_F(UserDefaultsTest, MissingOrMalformedFileReadsFalse) {
  EXPECT_FALSE(NSUserDefaults((root_ / "missing.plist").string()).boolForKey("t"));
  // The file breaks off after the key was given as true. The answer is false because a malformed
  // file counts as a whole, and what was parsed before the break is not used.
  Write(root_ / "bad.plist", "<plist><dict><key>t</key><true/>");
  EXPECT_FALSE(NSUserDefaults((root_ / "bad.plist").string()).boolForKey("t"));
  // Well-formed, but the root is an array, so there are no keys to look up.
  Write(root_ / "array.plist", Plist("<array><true/></array>"));
  EXPECT_FALSE(NSUserDefaults((root_ / "array.plist").string()).boolForKey("t"));
  EXPECT_FALSE(boolForKey(nullptr, "t"));
}

TEST_F(UserDefaultsTest, ReadAfreshAfterTheFileChanges) {
  fs::path file = root_ / "defaults.plist";
  // Sets the path for the whole process; the lookups below go through the shared defaults object,
  // not one made by the test.
  NSUserDefaults::setStandardUserDefaultsPath(file);
  Write(file, Plist("<dict><key>k</key><true/></dict>"));
  EXPECT_TRUE(boolForKey(NSUserDefaults::standardUserDefaults(), "k"));

  // Same size and inode, rewritten in place: only the modification time tells the change. The
  // kernel's file clock is coarse, so the test sets the time itself.
  Write(file, Plist("<dict><key>x</key><true/></dict>"));
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time to a chosen value.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(boolForKey(NSUserDefaults::standardUserDefaults(), "k"));
  EXPECT_TRUE(boolForKey(NSUserDefaults::standardUserDefaults(), "x"));

  Write(file, Plist("<dict><key>k</key><true/></dict>"));
  // A single nanosecond more: comparing whole seconds, or rounding the time, would miss this
  // rewrite.
  times[1].tv_nsec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(boolForKey(NSUserDefaults::standardUserDefaults(), "k"));

  // Removing the file must also clear what was read from it; the key counts as missing from then
  // on.
  fs::remove(file);
  EXPECT_FALSE(boolForKey(NSUserDefaults::standardUserDefaults(), "x"));
  // The path is shared by the process, so it is replaced here to keep later tests from looking
  // into this test's folder.
  NSUserDefaults::setStandardUserDefaultsPath("");
}

TEST_F(UserDefaultsTest, EveryKindOfChangeIsSeenAtTheNextCall) {
  fs::path file = root_ / "defaults.plist";
  NSUserDefaults defaults(file);
  // This first read matters: it makes the object remember that there is no file, and the creation
  // below has to overturn that.
  EXPECT_FALSE(defaults.boolForKey("k"));  // missing: read as false, and remembered as missing

  Write(file, Plist("<dict><key>k</key><true/></dict>"));  // created
  EXPECT_TRUE(defaults.boolForKey("k"));

  // Rewritten in place at once, with the same size: within one tick of the kernel's file clock
  // nothing but the change itself tells it.
  for (int round = 0; round < 20; ++round) {
    // The file holds k before the loop and round 0 writes x, so the right answer flips in every
    // round and one missed change fails at once.
    Write(file, Plist(round % 2 ? "<dict><key>k</key><true/></dict>"
                                : "<dict><key>x</key><true/></dict>"));
    ASSERT_EQ(defaults.boolForKey("k"), round % 2 == 1) << round;
  }

  fs::path replacement = root_ / "replacement.plist";  // replaced by a rename, as editors do
  Write(replacement, Plist("<dict><key>y</key><true/></dict>"));
  // The rename puts another file under the name. Watching only the file that was open before would
  // miss it, as that file itself was not written to.
  fs::rename(replacement, file);
  EXPECT_TRUE(defaults.boolForKey("y"));
  EXPECT_FALSE(defaults.boolForKey("k"));

  fs::remove(file);
  EXPECT_FALSE(defaults.boolForKey("y"));
}

TEST_F(UserDefaultsTest, RelativePathsAreWatchedToo) {
  // The working folder belongs to the process and root_ is temporary, so the old one is put back
  // at the end; later tests would otherwise run in a folder that no longer exists.
  fs::path saved = fs::current_path();
  fs::current_path(root_);
  // Made before the file exists, and from a bare name with no folder part, so there is no parent
  // in the path to watch but the working folder itself.
  NSUserDefaults defaults("settings.plist");
  Write(root_ / "settings.plist", Plist("<dict><key>k</key><true/></dict>"));
  EXPECT_TRUE(defaults.boolForKey("k"));
  Write(root_ / "settings.plist", Plist("<dict><key>x</key><true/></dict>"));
  EXPECT_FALSE(defaults.boolForKey("k"));
  fs::current_path(saved);
}

TEST_F(UserDefaultsTest, ARewriteThatLeavesSizeAndTimesAsTheyWereIsSeen) {
  // Within one tick of the file clock a rewrite of the same size leaves every identity the same.
  fs::path file = root_ / "defaults.plist";
  Write(file, Plist("<dict><key>k</key><true/></dict>"));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  NSUserDefaults defaults(file);
  EXPECT_TRUE(defaults.boolForKey("k"));
  Write(file, Plist("<dict><key>x</key><true/></dict>"));
  // Puts back both times recorded before the first read, so size and modification time match what
  // the object saw then, while the content differs.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(defaults.boolForKey("k"));
  EXPECT_TRUE(defaults.boolForKey("x"));
}

TEST_F(UserDefaultsTest, FoldersAndLinksOnThePathAreSeen) {
  // A link to a folder swapped, by a new link and by a rename over it, as deployments do.
  Write(root_ / "v1/defaults.plist", Plist("<dict><key>a</key><true/></dict>"));
  Write(root_ / "v2/defaults.plist", Plist("<dict><key>b</key><true/></dict>"));
  // The target is relative and is resolved from the folder that holds the link, so it means
  // root_/v1 wherever the test runs.
  fs::create_directory_symlink("v1", root_ / "cur");
  NSUserDefaults linked(root_ / "cur/defaults.plist");
  EXPECT_TRUE(linked.boolForKey("a"));
  // Between this line and the next the path leads nowhere; no lookup falls into that gap, so the
  // object goes straight from one target to the other.
  fs::remove(root_ / "cur");
  fs::create_directory_symlink("v2", root_ / "cur");
  EXPECT_TRUE(linked.boolForKey("b"));
  fs::create_directory_symlink(root_ / "v1", root_ / "next");
  // A rename acts on the link itself and replaces the old one in a single step. Neither defaults
  // file is touched, so only the change of the link can tell.
  fs::rename(root_ / "next", root_ / "cur");
  EXPECT_TRUE(linked.boolForKey("a"));

  // A folder above renamed away and the path made again, with a file of the same size.
  Write(root_ / "up/settings/defaults.plist", Plist("<dict><key>a</key><true/></dict>"));
  NSUserDefaults deep(root_ / "up/settings/defaults.plist");
  EXPECT_TRUE(deep.boolForKey("a"));
  // The file is unchanged and still exists, but no longer under this path. The folder that moved
  // is two levels above it, so watching the file's own folder is not enough.
  fs::rename(root_ / "up", root_ / "up.old");
  EXPECT_FALSE(deep.boolForKey("a"));
  Write(root_ / "up/settings/defaults.plist", Plist("<dict><key>b</key><true/></dict>"));
  EXPECT_TRUE(deep.boolForKey("b"));
  // The old folder changing no longer matters.
  Write(root_ / "up.old/settings/defaults.plist", Plist("<dict><key>c</key><true/></dict>"));
  EXPECT_TRUE(deep.boolForKey("b"));
}

TEST_F(UserDefaultsTest, ARelativePathFollowsTheWorkingFolder) {
  Write(root_ / "one/settings.plist", Plist("<dict><key>a</key><true/></dict>"));
  Write(root_ / "two/settings.plist", Plist("<dict><key>b</key><true/></dict>"));
  fs::path saved = fs::current_path();
  // The name is resolved at lookup and not here: neither folder is current yet, and the two
  // lookups below find different files through the one object.
  NSUserDefaults defaults("settings.plist");
  fs::current_path(root_ / "one");
  EXPECT_TRUE(defaults.boolForKey("a"));
  fs::current_path(root_ / "two");
  EXPECT_TRUE(defaults.boolForKey("b"));
  fs::current_path(saved);
}

TEST_F(UserDefaultsTest, WhatTheCacheHandsOutCannotBeChanged) {
  fs::path file = root_ / "defaults.plist";
  Write(file,
        Plist("<dict><key>k</key><true/><key>inner</key><dict><key>x</key><true/></dict></dict>"));
  // The contents are shared between callers. If a mutable dictionary came out, one caller could
  // change what the next one reads without the file changing.
  id contents = ReadPropertyListFileCached(file);
  ASSERT_NE(As<NSDictionary>(contents), nullptr);
  EXPECT_EQ(As<NSMutableDictionary>(contents), nullptr);
  // Nested dictionaries are covered by the same rule as the root.
  EXPECT_EQ(As<NSMutableDictionary>(NSUserDefaults(file).objectForKey("inner")), nullptr);
}

using BundleTest = LocaleFilesTest;

// Tables lie at Resources/<language>.lproj/<table>.strings, and a null table name means
// Localizable. One bundle object answers under both locales, so the language is taken at each
// lookup and not when the bundle is made.
TEST_F(BundleTest, LocalizedStringsFromTheLanguageTable) {
  Write(root_ / "Resources/en.lproj/Localizable.strings",
        Plist("<dict><key>BUTTON</key><string>Play</string></dict>"));
  Write(root_ / "Resources/de.lproj/Localizable.strings",
        Plist("<dict><key>BUTTON</key><string>Abspielen</string></dict>"));
  Write(root_ / "Resources/en.lproj/Accessibility.strings",
        Plist("<dict><key>title</key><string>Now Playing</string></dict>"));
  auto bundle = NSBundle::bundleWithPath(root_);
  ASSERT_NE(bundle, nullptr);
  auto key = NSString::string("BUTTON");
  auto empty = NSString::string("");

  {
    ScopedLocale env(OnlyLocale({{"LANG", "de_DE.UTF-8"}}));
    EXPECT_EQ(bundle->localizedStringForKey(key, empty, nullptr)->UTF8String(), "Abspielen");
    // No German Accessibility table: the English one serves.
    EXPECT_EQ(bundle
                  ->localizedStringForKey(NSString::string("title"), empty,
                                          NSString::string("Accessibility"))
                  ->UTF8String(),
              "Now Playing");
  }
  {
    ScopedLocale env(OnlyLocale({{"LANG", "ja_JP.UTF-8"}}));
    // There is no Japanese folder at all, and the English table serves for that too.
    EXPECT_EQ(bundle->localizedStringForKey(key, empty, NSString::string(""))->UTF8String(),
              "Play");
  }
}

// A bundle remembers the tables it read last; a change of a table, another table asked for in
// turn, the language's table removed or another language are each seen at the next lookup.
TEST_F(BundleTest, EachLookupSeesTheTableAsItIsThen) {
  const fs::path en = root_ / "Resources/en.lproj/Localizable.strings";
  const fs::path de = root_ / "Resources/de.lproj/Localizable.strings";
  Write(en, Plist("<dict><key>BUTTON</key><string>Play</string></dict>"));
  Write(de, Plist("<dict><key>BUTTON</key><string>Abspielen</string></dict>"));
  Write(root_ / "Resources/de.lproj/Accessibility.strings",
        Plist("<dict><key>BUTTON</key><string>Taste</string></dict>"));
  auto bundle = NSBundle::bundleWithPath(root_);
  ASSERT_NE(bundle, nullptr);
  auto key = NSString::string("BUTTON");
  auto empty = NSString::string("");
  auto accessibility = NSString::string("Accessibility");
  // Looks up the same key each time; only the table varies, so a text taken from the wrong table
  // is seen at once.
  auto text = [&](const Ref<NSString>& table) {
    return bundle->localizedStringForKey(key, empty, table)->UTF8String();
  };

  ScopedLocale env(OnlyLocale({{"LANG", "de_DE.UTF-8"}}));
  // Alternating the two tables shows that remembering one does not answer for the other, since
  // both hold the same key.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(text(nullptr), "Abspielen") << round;
    EXPECT_EQ(text(accessibility), "Taste") << round;
  }
  Write(de, Plist("<dict><key>BUTTON</key><string>Wiedergabe</string></dict>"));
  EXPECT_EQ(text(nullptr), "Wiedergabe");
  // With the German table gone, English takes over. The later rewrite of the German one has to win
  // again, so the fallback must not be remembered as final.
  fs::remove(de);
  EXPECT_EQ(text(nullptr), "Play");
  Write(en, Plist("<dict><key>BUTTON</key><string>Start</string></dict>"));
  EXPECT_EQ(text(nullptr), "Start");
  Write(de, Plist("<dict><key>BUTTON</key><string>Los</string></dict>"));
  EXPECT_EQ(text(nullptr), "Los");
  {
    // Nested inside the German scope; when it ends, German is the language again, which the last
    // line checks with the same bundle.
    ScopedLocale english(OnlyLocale({{"LANG", "en_GB.UTF-8"}}));
    EXPECT_EQ(text(nullptr), "Start");
  }
  EXPECT_EQ(text(nullptr), "Los");
}

TEST_F(BundleTest, MissingKeyGivesValueOrKeyAndMissingBundleGivesNull) {
  // The table exists but has no entries, so the lookups below miss the key and not the file.
  Write(root_ / "Resources/en.lproj/Localizable.strings", Plist("<dict/>"));
  auto bundle = NSBundle::bundleWithPath(root_);
  auto key = NSString::string("PHOTOS_TOP_SHELF_DELETE_BUTTON_TEXT");
  EXPECT_EQ(bundle->localizedStringForKey(key, NSString::string(""), nullptr)->UTF8String(),
            key->UTF8String());
  EXPECT_EQ(bundle->localizedStringForKey(key, nullptr, nullptr)->UTF8String(), key->UTF8String());
  // A default text given by the caller comes before the key.
  EXPECT_EQ(bundle->localizedStringForKey(key, NSString::string("Fallback"), nullptr)->UTF8String(),
            "Fallback");
  // Without a key there is nothing to fall back on, so the answer is null even though a default
  // was passed.
  EXPECT_EQ(bundle->localizedStringForKey(nullptr, NSString::string(""), nullptr), nullptr);

  // A folder that does not exist gives no bundle, and the free function on the next line accepts
  // that null and answers null in turn.
  EXPECT_EQ(NSBundle::bundleWithPath((root_ / "absent").string()), nullptr);
  EXPECT_EQ(localizedStringForKey(nullptr, key, NSString::string(""), nullptr), nullptr);
}

TEST(BundleLookupTest, MainBundleIsTheExecutablesFolder) {
  char exe[4096];
  // readlink writes no terminator, so one byte is held back for the NUL added below. The count is
  // checked before it is used as an index, because a failure returns -1.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string folder = fs::path(exe).parent_path().string();
  EXPECT_EQ(NSBundle::mainBundle()->bundlePath(), folder);
  // A function of this executable lies in the main bundle.
  static int marker;
  // A static variable lies in the executable's own image, so its address leads back to the
  // executable's file; an address on the stack would not. Null belongs to no image and gives no
  // bundle.
  auto bundle = NSBundle::bundleForAddress(&marker);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->bundlePath(), folder);
  EXPECT_EQ(NSBundle::bundleForAddress(nullptr), nullptr);
}

}  // namespace
