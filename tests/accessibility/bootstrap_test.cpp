// The bundle bootstrap of both bundles, each scenario in a fresh process of bootstrap_probe,
// which prints every platform call the bundle makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One row per bundle. The english and german texts are what tableKey must resolve to in those
// languages.
struct Column {
  const char* bundle;
  const char* glueClass;
  const char* categoryClass;
  const char* tableKey;  // a key of the bundle's "Accessibility" table
  const char* english;
  const char* german;
};

// GoogleTest finds this overload by argument type and names the bundle in failure messages, where
// it would otherwise dump the struct's bytes.
void PrintTo(const Column& column, std::ostream* out) {
  *out << column.bundle;
}

// The order matters to NowPlayingBootstrap, which takes row 1 by index.
const Column kColumns[] = {
    {"Selvane", "AXPeoplePickerGlue", "QorlPeoplePickerPersonModuleAccessibility",
     "people.picker.module.title", "People picker", "Personenauswahl"},
    {"Tonvale", "AXNowPlayingModuleGlue", "QorlNowPlayingModuleAccessibility",
     "now.playing.module.title", "Now Playing", "Aktuelle Wiedergabe"},
};

// The module file carries the bundle's name without a suffix, as in Selvane.axbundle/Selvane under
// the bundles folder.
std::string ModulePath(const Column& column) {
  return std::string(AXBUNDLES_DIR) + "/" + column.bundle + ".axbundle/" + column.bundle;
}

// LC_ALL and LC_MESSAGES outrank LANG, so a value inherited from the developer's shell would
// otherwise decide the language and change the localized texts.
EnvironmentChanges Language(const char* lang) {
  return {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}};
}

class Bootstrap : public ::testing::TestWithParam<Column> {
 protected:
  // Runs the probe once and returns its output lines. An empty module means the column's own. The
  // status and stderr checks are EXPECT, since ASSERT cannot be used in a function that returns a
  // value; on failure the caller still compares whatever lines came out.
  std::vector<std::string> Probe(std::vector<std::string> options, const char* lang = "en_US.UTF-8",
                                 const std::string& module = "") {
    std::vector<std::string> argv = {BOOTSTRAP_PROBE, "--module",
                                     module.empty() ? ModulePath(GetParam()) : module, "--glue",
                                     GetParam().glueClass};
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessResult result = RunProcess(argv, {.environment = Language(lang)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return Lines(result.out);
  }

  std::string Quoted(const char* text) const { return std::string("\"") + text + "\""; }

  // What the pre-validation handler does, in order.
  std::vector<std::string> PreValidation(bool checks) const {
    std::string glue = Quoted(GetParam().glueClass);
    std::string answer = checks ? "true" : "false";
    // The checks answer shows up twice, first as the platform's reply and then as the handler's
    // own result. With checks false both lines end in "-> false", which pins that the handler
    // passes the answer on.
    return {"setValidationTargetName NSString " + glue, "setOverrideProcessName NSString " + glue,
            "setDebugBuild false", "AXPerformValidationChecks -> " + answer,
            "pre-validation handler -> " + answer};
  }

  // The class name shows that the slot holds the glue object itself and not merely something
  // non-null.
  std::string Initialized() const {
    return std::string("_Failover: holds an object of class ") + GetParam().glueClass;
  }
};

// The bundle gives no post-validation handler, so post=null is part of the expected call.
const char* const kHandOver =
    "performValidations validations=given pre=given post=null installation=given";

TEST_P(Bootstrap, FirstCallHandsOverItsHandlersAndLaterCallsDoNothing) {
  std::vector<std::string> expected = {"accessibilityBundles -> null", "call 1", "sharedInstance",
                                       kHandOver};
  for (const std::string& line : PreValidation(true)) expected.push_back(line);
  for (const std::string& line :
       {std::string("validations handler -> true"),
        "installSafeCategory NSString " + Quoted(GetParam().categoryClass) + " true",
        std::string("installation handler returned"),
        // The second and third calls return at once: no platform call at all.
        std::string("call 2"), std::string("call 3"), Initialized(),
        std::string("glue instances: 1"), std::string("manager references kept: 0"),
        std::string("accessibilityBundles -> null")}) {
    expected.push_back(line);
  }
  // ElementsAreArray compares order and length, so one extra platform call in any of the three
  // calls fails the test.
  EXPECT_THAT(Probe({"--calls", "3"}), ElementsAreArray(expected));
}

// The recorder runs the later handlers even after a false answer, so the validations and the
// category installation are still expected. The silent second call shows that the bundle counts as
// initialized all the same.
TEST_P(Bootstrap, ChecksAnsweringFalseStillInitializeTheBundleOnce) {
  std::vector<std::string> expected = {"accessibilityBundles -> null", "call 1", "sharedInstance",
                                       kHandOver};
  for (const std::string& line : PreValidation(false)) expected.push_back(line);
  for (const std::string& line :
       {std::string("validations handler -> true"),
        "installSafeCategory NSString " + Quoted(GetParam().categoryClass) + " true",
        std::string("installation handler returned"), std::string("call 2"), Initialized(),
        std::string("glue instances: 1"), std::string("manager references kept: 0"),
        std::string("accessibilityBundles -> null")}) {
    expected.push_back(line);
  }
  EXPECT_THAT(Probe({"--checks", "false", "--calls", "2"}), ElementsAreArray(expected));
}

// No handler line follows the hand-over, and the pass itself returned false. The glue is still
// created and call 2 makes no platform call, so a failed pass is not tried again.
TEST_P(Bootstrap, AManagerThatRunsNoHandlerStillLeavesTheBundleInitialized) {
  EXPECT_THAT(Probe({"--manager", "run-none", "--calls", "2"}),
              ElementsAre("accessibilityBundles -> null", "call 1", "sharedInstance", kHandOver,
                          "call 2", Initialized(), "glue instances: 1",
                          "manager references kept: 0", "accessibilityBundles -> null"));
}

TEST_P(Bootstrap, AManagerThatNeverInstallsStillLeavesTheBundleInitialized) {
  std::vector<std::string> expected = {"accessibilityBundles -> null", "call 1", "sharedInstance",
                                       kHandOver};
  for (const std::string& line : PreValidation(true)) expected.push_back(line);
  // Neither installSafeCategory nor "installation handler returned" may appear here. No "call 2"
  // line is expected either, because the probe makes one call by default.
  for (const std::string& line :
       {std::string("validations handler -> true"), Initialized(), std::string("glue instances: 1"),
        std::string("manager references kept: 0"), std::string("accessibilityBundles -> null")}) {
    expected.push_back(line);
  }
  EXPECT_THAT(Probe({"--manager", "skip-install"}), ElementsAreArray(expected));
}

TEST_P(Bootstrap, TheSlotIsFilledOnlyAfterTheValidationPassHasReturned) {
  std::vector<std::string> seen;
  for (const std::string& line : Probe({"--watch-failover", "--calls", "1"})) {
    // rfind with position 0 can match at the start alone, so this is a prefix test. It keeps the
    // three lines printed during the pass and the final state line.
    if (line.rfind("_Failover", 0) == 0) seen.push_back(line);
  }
  // A slot filled too early would read "filled" in one of the first three lines. Another thread
  // would then see the bundle as ready while its handlers were still running.
  EXPECT_THAT(seen, ElementsAre("_Failover as the pass starts: empty",
                                "_Failover after the validations handler: empty",
                                "_Failover as the pass ends: empty", Initialized()));
}

// Eight workers start together, and the recorder sleeps 50 ms inside the pass so that a second one
// would overlap it. Counts are compared and not the full output: a second pass would show as a
// second sharedInstance or hand-over line, and a second glue object as an instance count other
// than 1.
TEST_P(Bootstrap, OverlappingCallsRunOnePass) {
  std::vector<std::string> lines = Probe({"--threads", "8"});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sharedInstance"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kHandOver), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "glue instances: 1"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Initialized()), 1);
}

TEST_P(Bootstrap, LocalizedStringAsksTheBundlesOwnTableWithAnEmptyDefault) {
  const Column& column = GetParam();
  std::string lookup = std::string("localizedStringForKey bundle=") + column.bundle +
                       ".axbundle key=" + Quoted(column.tableKey) +
                       " value=\"\" table=\"Accessibility\"";
  // Before any initialization: the lookup does not depend on it.
  EXPECT_THAT(Probe({"--localize", column.tableKey}),
              ElementsAre(lookup, "accessibilityLocalizedString -> " + Quoted(column.english)));
  // The same lookup line is expected as for English: the bundle passes no language along, and just
  // the answer changes with LANG.
  EXPECT_THAT(Probe({"--localize", column.tableKey}, "de_DE.UTF-8"),
              ElementsAre(lookup, "accessibilityLocalizedString -> " + Quoted(column.german)));
  // A key the table lacks, and a null key, are handed on unchanged; the answer is the lookup's.
  EXPECT_THAT(Probe({"--localize", "no.such.key", "--localize-null"}),
              ElementsAre(std::string("localizedStringForKey bundle=") + column.bundle +
                              ".axbundle key=\"no.such.key\" value=\"\" table=\"Accessibility\"",
                          "accessibilityLocalizedString -> \"no.such.key\"",
                          std::string("localizedStringForKey bundle=") + column.bundle +
                              ".axbundle key=(null) value=\"\" table=\"Accessibility\"",
                          "accessibilityLocalizedString -> (null)"));
}

// The module is copied out of its .axbundle folder. The expected output has no
// localizedStringForKey line, so the function must answer null before it asks the platform for
// anything.
TEST_P(Bootstrap, LocalizedStringIsNullForAModuleInNoBundle) {
  TemporaryFolder folder;
  std::string loose = folder.path() + "/" + GetParam().bundle;
  std::filesystem::copy_file(ModulePath(GetParam()), loose);
  EXPECT_THAT(Probe({"--localize", GetParam().tableKey}, "en_US.UTF-8", loose),
              ElementsAre("accessibilityLocalizedString -> (null)"));
}

// The generator's result becomes the end of the test name, so bundle names have to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Bundles, Bootstrap, ::testing::ValuesIn(kColumns),
                         [](const ::testing::TestParamInfo<Column>& param) {
                           return param.param.bundle;
                         });

// Covers the four combinations of present and missing texts; a dash makes the probe pass null. A
// missing text must keep its place as null: if it were dropped, "Band" alone could not be told
// from a title.
TEST(NowPlayingBootstrap, TheJoinerAlwaysGetsTitleSecondaryTextAndTheSentinel) {
  const Column& tonvale = kColumns[1];
  ProcessResult result =
      RunProcess({BOOTSTRAP_PROBE, "--module", ModulePath(tonvale), "--glue", tonvale.glueClass,
                  "--service-classes", "--value", "Song", "Band", "--value", "Song", "-", "--value",
                  "-", "Band", "--value", "-", "-"},
                 {.environment = Language("en_US.UTF-8")});
  // ASSERT stops here, since the lines of a failed run would add just a misleading second failure.
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> joins;
  for (const std::string& line : Lines(result.out)) {
    // Drops the bootstrap's own lines. What remains alternates between a joiner call and the value
    // it led to, so four --value pairs give eight lines.
    if (line.rfind("__UIAXStringForVariables", 0) == 0 ||
        line.rfind("accessibilityValue", 0) == 0) {
      joins.push_back(line);
    }
  }
  // The recorder's fixed answer, expected after each joiner call: the bundle has to hand it back
  // unchanged, even when both texts are null.
  const char* const returned = "accessibilityValue -> \"(joined by the recorder)\"";
  EXPECT_THAT(
      joins,
      ElementsAre(
          "__UIAXStringForVariables \"Song\" \"Band\" \"__AXStringForVariablesSentinel\"", returned,
          "__UIAXStringForVariables \"Song\" (null) \"__AXStringForVariablesSentinel\"", returned,
          "__UIAXStringForVariables (null) \"Band\" \"__AXStringForVariablesSentinel\"", returned,
          "__UIAXStringForVariables (null) (null) \"__AXStringForVariablesSentinel\"", returned));
}

}  // namespace
