// The two bundles loaded into this process as menu-service loads them, with the service's
// classes registered: what their categories answer, what they validate, what they export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "hosts/menu-service/service_classes.h"
#include "platform/accessibility.h"
#include "platform/foundation_locale.h"
#include "tests/accessibility/loaded_bundles.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Nothing is torn down here, because the bundles, their installed categories and the shared
// validation manager belong to the process and not to a test. What one test does to them, such as
// creating an instance of a glue class, is seen by the tests that run after it.
class WithBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both bundles
    // without checking them for null. The loader's reasons are printed with the failure.
    ASSERT_TRUE(RealBundles().selvane && RealBundles().tonvale) << RealBundles().problems;
  }
};

// The language of localized texts for the length of a scope (the process reads it once, so what
// it read is dropped at both ends).
class LanguageScope {
 public:
  // Clears all three variables before setting LANG, because in the POSIX order LC_ALL and
  // LC_MESSAGES win over LANG, and a value left in either would hide the language asked for.
  explicit LanguageScope(const char* lang) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string before the variable is unset, since the pointer from
      // getenv need not stay valid once the environment changes.
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
    // Comes after the environment is changed. Dropped earlier, the old language could be read
    // again and kept for the whole scope.
    ResetCurrentLocaleForTesting();
  }
  // Puts the three variables back as they were. One that was not set is unset again and not set to
  // an empty string, which is why saved_ holds optionals.
  ~LanguageScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    ResetCurrentLocaleForTesting();
  }
  // A copy would restore the environment a second time, possibly over the changes of a later
  // scope.
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  // Name and former value of each variable the constructor cleared; nullopt stands for one that
  // was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole description is handed on, its "class" member included. Malformed JSON, or a class that
// is missing or no string, makes nlohmann throw, so a slip in a test's literal ends that test
// instead of giving a null module.
Ref<RTObject> Module(const char* json) {
  nlohmann::json description = nlohmann::json::parse(json);
  return MakeServiceObject(description["class"].get<std::string>(), description);
}

// Goes through the runtime by method name and not through a C++ call, so the answer is that of an
// installed category when there is one.
Ref<NSString> Label(const id& module) {
  return As<NSString>(RTSendMessage(module, "accessibilityLabel").object);
}

// Traits come back in the scalar part of the RTValue, while label and value come in its object
// part.
UIAccessibilityTraits Traits(const id& module) {
  return RTSendMessage(module, "accessibilityTraits").scalar;
}

// A null result has a meaning of its own here: the module has no value. Callers tell it apart from
// an empty string.
Ref<NSString> Value(const id& module) {
  return As<NSString>(RTSendMessage(module, "accessibilityValue").object);
}

// Records the validations a category declares.
class RecordingManager : public AXValidationManager {
 public:
  // Notes the call and then passes it to the base class, so the real check still runs and its
  // failures gather in this manager. A line is the class, the member and the type codes with a
  // blank between them, as in "TVPeoplePickerUser firstName @".
  bool validateClassMethod(const Ref<NSString>& className, const Ref<NSString>& methodName,
                           const std::vector<std::string>& signature) override {
    // The leading :: names the free function even if a base class has a member called description.
    std::string line = ::description(className) + " " + ::description(methodName);
    for (const std::string& code : signature) line += " " + code;
    calls.push_back(line);
    return AXValidationManager::validateClassMethod(className, methodName, signature);
  }
  // One line for each validation in the order it was declared, which the tests compare as well.
  std::vector<std::string> calls;
};

// Sends the validation message straight to the category class with a manager made for this call.
// The category can be long installed by then, and the shared manager, whose lists another test
// compares exactly, is left as it was.
std::vector<std::string> DeclaredValidations(const char* categoryName) {
  auto manager = std::make_shared<RecordingManager>();
  RTValue argument = RTValue::Object(manager);
  RTSendClassMessage(RTClassNamed(categoryName),
                     "_accessibilityPerformValidations:", RTArguments(&argument, 1));
  // Not a fatal check, so the recorded calls are returned and compared even when a validation
  // failed.
  EXPECT_THAT(manager->validationFailures(), IsEmpty())
      << "the service's classes have every member";
  return manager->calls;
}

// ---------------------------------------------------------------------------------------------
// Person picker

TEST_F(WithBundles, PersonLabelIsFirstNameOneSpaceAndLastName) {
  struct Case {
    const char* module;
    const char* label;
  };
  // A first name that is present brings its space along even when no last name follows, so "Ann"
  // alone gives "Ann ". An empty first name counts as a missing one and brings no space. Blanks
  // are not trimmed: two of them as a first name, the joining space and "Lee" make three blanks
  // before "Lee".
  const Case cases[] = {
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"Ann","lastName":"Lee"}})",
       "Ann Lee"},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"Ann"}})", "Ann "},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"Ann","lastName":""}})",
       "Ann "},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"lastName":"Lee"}})", "Lee"},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"","lastName":"Lee"}})",
       "Lee"},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"  ","lastName":"Lee"}})",
       "   Lee"},
      {R"({"class":"QorlPeoplePickerPersonModule",)"
       R"("user":{"firstName":"Zoë","lastName":"Ørsted"}})",
       "Zoë Ørsted"},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{}})", ""},
      {R"({"class":"QorlPeoplePickerPersonModule","user":{"firstName":"","lastName":""}})", ""},
      {R"({"class":"QorlPeoplePickerPersonModule"})", ""},
  };
  for (const Case& c : cases) {
    Ref<NSString> label = Label(Module(c.module));
    ASSERT_TRUE(label) << c.module << ": never null";
    EXPECT_EQ(label->UTF8String(), c.label) << c.module;
  }
  // The lengths pin the space itself: 3 + 1 + 3 for "Ann Lee", 3 + 1 for "Ann " and 3 for "Lee".
  // The indexes follow the order of the table, so a case put in before these moves them.
  EXPECT_EQ(length(Label(Module(cases[0].module))), 7u);
  EXPECT_EQ(length(Label(Module(cases[1].module))), 4u);
  EXPECT_EQ(length(Label(Module(cases[3].module))), 3u);
}

TEST_F(WithBundles, PersonLabelSkipsNamesThatAreNoStrings) {
  // Built member by member and not from JSON, so that a number certainly sits where the category
  // expects a string. It must count as a missing first name, giving neither "5 Lee" nor " Lee".
  Ref<RTObject> user = RTCreateInstance(RTClassNamed("TVPeoplePickerUser"));
  user->setMember("firstName", NSNumber::numberWithLongLong(5));
  user->setMember("lastName", NSString::string("Lee"));
  Ref<RTObject> module = RTCreateInstance(RTClassNamed("QorlPeoplePickerPersonModule"));
  module->setMember("user", user);
  EXPECT_TRUE(isEqualToString(Label(module), "Lee"));
}

// The whole mask is compared and not just one bit, so an additional trait fails the test too. A
// module without a "selected" member answers like one that is not selected.
TEST_F(WithBundles, PersonTraitsAreExactlyTheSelectedBitOrNothing) {
  EXPECT_EQ(Traits(Module(R"({"class":"QorlPeoplePickerPersonModule","selected":true})")),
            UIAccessibilityTraitSelected);
  EXPECT_EQ(Traits(Module(R"({"class":"QorlPeoplePickerPersonModule","selected":false})")), 0u);
  EXPECT_EQ(Traits(Module(R"({"class":"QorlPeoplePickerPersonModule"})")), 0u);
  // The person picker has no value of its own to give.
  EXPECT_FALSE(Value(Module(R"({"class":"QorlPeoplePickerPersonModule","selected":true})")));
}

// The last word of a line is the type code in Objective-C's notation, B for a bool and @ for an
// object. ElementsAre also fails on an additional, missing or reordered validation.
TEST_F(WithBundles, PersonCategoryValidatesItsFourMembersInOrder) {
  EXPECT_THAT(
      DeclaredValidations("QorlPeoplePickerPersonModuleAccessibility"),
      ElementsAre("QorlPeoplePickerPersonModule selected B", "QorlPeoplePickerPersonModule user @",
                  "TVPeoplePickerUser firstName @", "TVPeoplePickerUser lastName @"));
}

// ---------------------------------------------------------------------------------------------
// Now playing

TEST_F(WithBundles, NowPlayingLabelIsTheTablesTitleForEveryModule) {
  // A full controller, an empty one and none at all: the label must not depend on what is playing.
  const char* modules[] = {
      (R"({"class":"QorlNowPlayingModule",)"
       R"("buttonViewController":{"titleText":"Song","secondaryText":"Band"}})"),
      R"({"class":"QorlNowPlayingModule","buttonViewController":{}})",
      R"({"class":"QorlNowPlayingModule"})",
  };
  for (const char* lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
    LanguageScope scope(lang);
    // The first two characters of the locale name the table's folder, so "de_DE.UTF-8" leads to
    // "/Resources/de.lproj/Accessibility.strings". The expected title is read from the bundle's
    // own file, apart from the category's lookup.
    std::string table = RealBundles().tonvale->path() + "/Resources/" + std::string(lang, 2) +
                        ".lproj/Accessibility.strings";
    auto title = As<NSString>(objectForKey(As<NSDictionary>(ReadPropertyListFileCached(table)),
                                           "now.playing.module.title"));
    ASSERT_TRUE(title) << table;
    for (const char* module : modules) {
      EXPECT_TRUE(isEqualToString(Label(Module(module)), title)) << lang << " " << module;
    }
  }
  LanguageScope german("de_DE.UTF-8");
  // The loop alone would also pass if both tables held the same title; the literal shows that the
  // German text really arrives.
  EXPECT_TRUE(isEqualToString(Label(Module(modules[0])), "Aktuelle Wiedergabe"));
}

// The button bit is there with and without a controller, and no other bit may join it.
TEST_F(WithBundles, NowPlayingTraitsAreExactlyTheButtonBit) {
  for (const char* module :
       {R"({"class":"QorlNowPlayingModule"})",
        R"({"class":"QorlNowPlayingModule","buttonViewController":{"titleText":"Song"}})"}) {
    EXPECT_EQ(Traits(Module(module)), UIAccessibilityTraitButton) << module;
  }
}

TEST_F(WithBundles, NowPlayingValueJoinsTitleAndSecondaryText) {
  struct Case {
    const char* module;
    const char* value;  // nullptr: no value
  };
  // The separator ", " stands only between two texts that are both there, and an empty text counts
  // as missing. With neither text the value is null and not an empty string.
  const Case cases[] = {
      {R"({"class":"QorlNowPlayingModule",)"
       R"("buttonViewController":{"titleText":"Song","secondaryText":"Band"}})",
       "Song, Band"},
      {R"({"class":"QorlNowPlayingModule","buttonViewController":{"titleText":"Song"}})", "Song"},
      {R"({"class":"QorlNowPlayingModule","buttonViewController":{"secondaryText":"Band"}})",
       "Band"},
      {R"({"class":"QorlNowPlayingModule",)"
       R"("buttonViewController":{"titleText":"","secondaryText":"Band"}})",
       "Band"},
      {R"({"class":"QorlNowPlayingModule","buttonViewController":{}})", nullptr},
      {R"({"class":"QorlNowPlayingModule"})", nullptr},
  };
  for (const Case& c : cases) {
    Ref<NSString> value = Value(Module(c.module));
    // No value means a null reference, so it has a branch of its own; an empty string would fail
    // here.
    if (c.value == nullptr) {
      EXPECT_FALSE(value) << c.module << ": " << description(value);
    } else {
      EXPECT_TRUE(isEqualToString(value, c.value)) << c.module << ": " << description(value);
    }
  }
}

TEST_F(WithBundles, NowPlayingReadsTheControllerAsAnObjectAndItsTextsAsStrings) {
  // A text that is no string is none; the controller itself is no string and still serves.
  Ref<RTObject> controller = RTCreateInstance(RTClassNamed("QorlButtonViewController"));
  // Were the number turned into text, the value would be "42, Band".
  controller->setMember("titleText", NSNumber::numberWithLongLong(42));
  controller->setMember("secondaryText", NSString::string("Band"));
  Ref<RTObject> module = RTCreateInstance(RTClassNamed("QorlNowPlayingModule"));
  module->setMember("buttonViewController", controller);
  EXPECT_TRUE(isEqualToString(Value(module), "Band"));
}

TEST_F(WithBundles, NowPlayingCategoryValidatesItsThreeMembersInOrder) {
  EXPECT_THAT(DeclaredValidations("QorlNowPlayingModuleAccessibility"),
              ElementsAre("QorlNowPlayingModule buttonViewController @",
                          "QorlButtonViewController titleText @",
                          "QorlButtonViewController secondaryText @"));
}

// ---------------------------------------------------------------------------------------------
// Both bundles

TEST_F(WithBundles, CategoriesAnswerTheRuntimesClassLevelQuestions) {
  struct Case {
    const char* category;
    const char* target;
  };
  for (const Case& c :
       {Case{"QorlPeoplePickerPersonModuleAccessibility", "QorlPeoplePickerPersonModule"},
        Case{"QorlNowPlayingModuleAccessibility", "QorlNowPlayingModule"}}) {
    Class category = RTClassNamed(c.category);
    ASSERT_TRUE(category) << c.category;
    // Both answers are held at the same time, so equal ids mean one object and not an address used
    // again after the first string was freed.
    id first = RTSendClassMessage(category, "safeCategoryTargetClassName").object;
    id second = RTSendClassMessage(category, "safeCategoryTargetClassName").object;
    EXPECT_TRUE(isEqualToString(As<NSString>(first), c.target));
    EXPECT_EQ(first, second) << "the same constant string on every call";
    EXPECT_EQ(RTSendClassMessage(category, "safeCategoryBaseClass").object,
              UIAccessibilitySafeCategoryClass());
    // Fatal, because the next lines go through the superclass.
    ASSERT_TRUE(category->superclass());
    // An empty class stands between the category and the safe category base, for example
    // "__QorlNowPlayingModuleAccessibility_super". It must define no instance methods of its own.
    EXPECT_EQ(category->superclass()->name(), std::string("__") + c.category + "_super");
    EXPECT_EQ(category->superclass()->superclass(), UIAccessibilitySafeCategoryClass());
    EXPECT_THAT(category->superclass()->ownInstanceMethodNames(), IsEmpty());
  }
  // The list follows the load order, Selvane before Tonvale, and would also show a category
  // installed twice.
  EXPECT_THAT(AXValidationManager::sharedInstance()->installedCategories(),
              ElementsAre("QorlPeoplePickerPersonModuleAccessibility",
                          "QorlNowPlayingModuleAccessibility"));
  EXPECT_THAT(AXValidationManager::sharedInstance()->validationFailures(), IsEmpty());
}

TEST_F(WithBundles, GlueClassesAreInitializedOnceAndNameNoFurtherBundles) {
  for (const Ref<AXBundle>& bundle : {RealBundles().selvane, RealBundles().tonvale}) {
    const Class& glue = bundle->principalClass();
    EXPECT_EQ(glue->superclass(), RTRootClass());
    EXPECT_THAT(glue->ownInstanceMethodNames(), IsEmpty());
    EXPECT_FALSE(RTSendClassMessage(glue, "accessibilityBundles").object) << glue->name();
    // Sent by hand after the loader has already done it: the instance count must stay at the one
    // made by the first call.
    RTSendClassMessage(glue, "accessibilityInitializeBundle");
    EXPECT_EQ(glue->instancesCreated(), 1u) << glue->name();
  }
  // Loading again finds the bundle initialized: no second instance, no second installation.
  std::string reason;
  ASSERT_TRUE(AXLoadBundle(RealBundles().selvane->path(), &reason)) << reason;
  EXPECT_EQ(RealBundles().selvane->principalClass()->instancesCreated(), 1u);
}

TEST_F(WithBundles, EachBundleKeepsItsOwnFailoverAndTable) {
  // The symbol's address is that of a variable holding an id*, hence id**. One star gives the
  // stored pointer, null until the bundle is initialized, and two give the instance itself.
  auto* selvaneFailover = static_cast<id**>(RealBundles().selvane->symbol("_Failover"));
  auto* tonvaleFailover = static_cast<id**>(RealBundles().tonvale->symbol("_Failover"));
  ASSERT_NE(selvaneFailover, nullptr);
  ASSERT_NE(tonvaleFailover, nullptr);
  // Both modules export the same name. Different addresses show that the dynamic linker did not
  // bind them to one slot, where the second bundle would find the first one's instance.
  EXPECT_NE(selvaneFailover, tonvaleFailover);
  ASSERT_NE(*selvaneFailover, nullptr);
  ASSERT_NE(*tonvaleFailover, nullptr);
  EXPECT_EQ(RTClassOf(**selvaneFailover)->name(), "AXPeoplePickerGlue");
  EXPECT_EQ(RTClassOf(**tonvaleFailover)->name(), "AXNowPlayingModuleGlue");

  using LocalizedString = Ref<NSString> (*)(Ref<NSString>);
  // The compiler cannot check this cast. The alias has to match the signature the modules define,
  // taking and returning a Ref<NSString> by value.
  auto selvane = reinterpret_cast<LocalizedString>(
      RealBundles().selvane->symbol("accessibilityLocalizedString"));
  auto tonvale = reinterpret_cast<LocalizedString>(
      RealBundles().tonvale->symbol("accessibilityLocalizedString"));
  ASSERT_NE(selvane, nullptr);
  ASSERT_NE(tonvale, nullptr);
  LanguageScope english("en_US.UTF-8");
  auto key = NSString::string("people.picker.module.title");
  EXPECT_TRUE(isEqualToString(selvane(key), "People picker"));
  // Tonvale's table lacks the key, and the lookup's answer for a missing key is the key.
  EXPECT_TRUE(isEqualToString(tonvale(key), key));
  EXPECT_TRUE(
      isEqualToString(tonvale(NSString::string("now.playing.module.title")), "Now Playing"));
}

TEST_F(WithBundles, QuestionsFromManyThreadsGetTheSameAnswers) {
  // Made before the threads start and destroyed after they are joined, since changing the
  // environment while another thread reads it is a data race.
  LanguageScope english("en_US.UTF-8");
  Ref<RTObject> person = Module(R"({"class":"QorlPeoplePickerPersonModule","selected":true,)"
                                R"("user":{"firstName":"Ada","lastName":"Byron"}})");
  Ref<RTObject> nowPlaying =
      Module(R"({"class":"QorlNowPlayingModule",)"
             R"("buttonViewController":{"titleText":"Song","secondaryText":"Band"}})");
  // Counts rounds and not single answers: the conditions are joined by ||, so a round adds at most
  // one. With 4 threads of 300 rounds, 1200 is the highest count.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (!isEqualToString(Label(person), "Ada Byron") ||
            Traits(person) != UIAccessibilityTraitSelected ||
            !isEqualToString(Label(nowPlaying), "Now Playing") ||
            !isEqualToString(Value(nowPlaying), "Song, Band")) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // The threads hold references to the modules and the counter, so they must end before the count
  // is read and before those go out of scope.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BundleExports, AreTheFailoverSlotAndTheStringLookupAlone) {
  for (const char* bundle : {"Selvane", "Tonvale"}) {
    std::string module = std::string(AXBUNDLES_DIR) + "/" + bundle + ".axbundle/" + bundle;
    ProcessResult result = RunProcess({NM_PROGRAM, "-D", "--defined-only", module});
    // Skips only when nm failed and printed nothing; output that came with an error status is
    // still judged.
    if (result.status != 0 && result.out.empty()) GTEST_SKIP() << "nm cannot run: " << result.err;
    std::set<std::string> symbols;
    for (const std::string& line : Lines(result.out)) {
      // The address differs from build to build and is dropped, so "ADDRESS B _Failover" becomes
      // "B _Failover". The set sorts the entries, which gives ElementsAre a fixed order.
      std::istringstream fields(line);
      std::string address;
      std::string kind;
      std::string name;
      if (fields >> address >> kind >> name) symbols.insert(kind + " " + name);
    }
    EXPECT_THAT(symbols, ElementsAre("B _Failover", "T accessibilityLocalizedString")) << bundle;
  }
}

TEST(BundleExports, TheServiceTakesTheObjectLibraryFromTheRuntimeAlone) {
  // A second copy linked into the program would give it a second class registry, validation
  // manager and set of caches beside the ones the bundles use.
  ProcessResult result = RunProcess({NM_PROGRAM, "-C", "--defined-only", MENU_SERVICE});
  if (result.status != 0 && result.out.empty()) GTEST_SKIP() << "nm cannot run: " << result.err;
  std::vector<std::string> copies;
  for (const std::string& line : Lines(result.out)) {
    // "ADDRESS KIND NAME": weak definitions are inline functions of the headers, no copy.
    std::istringstream fields(line);
    std::string address;
    std::string kind;
    if (!(fields >> address >> kind) || kind == "W" || kind == "w" || kind == "V" || kind == "v")
      continue;
    // Searched for in the whole line, since names demangled by -C can hold blanks and would be cut
    // short when read as a field.
    for (const char* name : {"NSBundle::", "NSString::", "RTClassNamed", "AXValidationManager::"}) {
      if (line.find(name) != std::string::npos) copies.push_back(line);
    }
  }
  EXPECT_THAT(copies, IsEmpty());
}

}  // namespace
