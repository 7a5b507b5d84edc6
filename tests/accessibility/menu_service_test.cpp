// menu-service as a subprocess: its output lines, its messages and its exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kFixtures = FIXTURES_DIR;
const std::string kBundles = AXBUNDLES_DIR;

EnvironmentChanges Language(const char* lang) {
  return {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}};
}

ProcessResult MenuService(std::vector<std::string> arguments, EnvironmentChanges environment = {}) {
  arguments.insert(arguments.begin(), MENU_SERVICE);
  if (environment.empty()) environment = Language("en_US.UTF-8");
  return RunProcess(arguments, {.environment = environment});
}

// A bundles folder put together from built bundles, by link, and folders made on the spot.
class BundlesFolder {
 public:
  void link(const std::string& bundle) { fs::create_directory_symlink(bundle, folder_.path() + "/" + fs::path(bundle).filename().string()); }
  const std::string& path() const { return folder_.path(); }

 private:
  TemporaryFolder folder_;
};

TEST(MenuService, AnnouncesEveryModuleInEnglishAndGerman) {
  struct Case {
    const char* lang;
    const char* expected;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "expected.en.jsonl"}, Case{"de_DE.UTF-8", "expected.de.jsonl"}}) {
    ProcessResult result = MenuService({"--bundles", kBundles, "--modules", kFixtures + "/modules.json"}, Language(c.lang));
    EXPECT_EQ(result.status, 0) << c.lang;
    EXPECT_EQ(result.err, "") << c.lang;
    EXPECT_EQ(result.out, ReadFile(kFixtures + "/" + c.expected)) << c.lang;
  }
}

TEST(MenuService, FindsTheBuildTreesBundlesWithoutBeingTold) {
  ProcessResult result = MenuService({"--modules", kFixtures + "/modules.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
}

TEST(MenuService, ABundleThatFailsToLoadIsReportedAndTheOthersStillServe) {
  BundlesFolder bundles;
  bundles.link(kBundles + "/Selvane.axbundle");
  bundles.link(kBundles + "/Tonvale.axbundle");
  bundles.link(std::string(TEST_BUNDLES_DIR) + "/AxMissingExport.axbundle");
  WriteFile(bundles.path() + "/Hollow.axbundle/Info.plist", ReadFile(kBundles + "/Selvane.axbundle/Info.plist"));

  ProcessResult result = MenuService({"--bundles", bundles.path(), "--modules", kFixtures + "/modules.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(Lines(result.err),
              ElementsAre("menu-service: AxMissingExport.axbundle: module AxMissingExport lacks the symbol "
                          "accessibilityLocalizedString",
                          "menu-service: Hollow.axbundle: missing module Hollow"));
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
}

TEST(MenuService, ACategoryWhoseValidationsFailIsNotInstalled) {
  BundlesFolder bundles;
  bundles.link(std::string(TEST_BUNDLES_DIR) + "/AxFaulty.axbundle");
  ProcessResult result = MenuService({"--bundles", bundles.path(), "--modules", kFixtures + "/person.json"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(Lines(result.err), ElementsAre("menu-service: validation failed: TVPeoplePickerUser middleName @",
                                             "menu-service: validation failed: QorlPeoplePickerPersonModule selected @"));
  // The modules answer with their own label, which is none.
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/faulty.expected.jsonl"));
}

TEST(MenuService, RefusesWhatItCannotServeWithStatusTwoAndNoOutput) {
  TemporaryFolder files;
  auto write = [&](const std::string& name, const std::string& text) {
    WriteFile(files.path() + "/" + name, text);
    return files.path() + "/" + name;
  };
  fs::create_directories(files.path() + "/empty");
  const std::string modules = kFixtures + "/modules.json";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // the start of the first stderr line
  };
  const Case cases[] = {
      {"no such file", {"--bundles", kBundles, "--modules", files.path() + "/absent.json"},
       "menu-service: " + files.path() + "/absent.json: cannot read: No such file or directory"},
      {"malformed JSON", {"--bundles", kBundles, "--modules", write("bad.json", "{\"modules\":[")},
       "menu-service: " + files.path() + "/bad.json: malformed JSON: "},
      {"no modules array", {"--bundles", kBundles, "--modules", write("object.json", "{\"modules\":{}}")},
       "menu-service: " + files.path() + "/object.json: malformed: expected an object with a \"modules\" array"},
      {"module without a class",
       {"--bundles", kBundles, "--modules", write("classless.json", "{\"modules\":[{\"class\":\"QorlNowPlayingModule\"},{}]}")},
       "menu-service: " + files.path() + "/classless.json: malformed: module 1 has no \"class\" string"},
      {"unknown class",
       {"--bundles", kBundles, "--modules", write("unknown.json", "{\"modules\":[{\"class\":\"QorlWeatherModule\"}]}")},
       "menu-service: " + files.path() + "/unknown.json: unknown class QorlWeatherModule"},
      {"folder without bundles", {"--bundles", files.path() + "/empty", "--modules", modules},
       "menu-service: " + files.path() + "/empty: no bundles"},
      {"no such folder", {"--bundles", files.path() + "/absent", "--modules", modules},
       "menu-service: " + files.path() + "/absent: cannot read folder: No such file or directory"},
      {"no modules option", {"--bundles", kBundles}, "menu-service: --modules FILE is required"},
      {"unknown option", {"--modules", modules, "--loud"}, "menu-service: unknown argument --loud"},
      {"option without value", {"--modules"}, "menu-service: option --modules needs a value"},
  };
  for (const Case& c : cases) {
    ProcessResult result = MenuService(c.arguments);
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    std::vector<std::string> lines = Lines(result.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_THAT(lines[0], StartsWith(c.message)) << c.name;
  }
}

TEST(MenuService, SaysOnceThatItCannotSpeakWithoutEspeak) {
  TemporaryFolder emptyPath;
  auto environment = Language("en_US.UTF-8");
  environment["PATH"] = emptyPath.path();
  ProcessResult result = MenuService({"--bundles", kBundles, "--modules", kFixtures + "/modules.json", "--speak"}, environment);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "menu-service: cannot speak: espeak-ng is not installed\n");
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
}

TEST(MenuService, SpeaksLabelsAndValuesThroughEspeakOnItsStandardInput) {
  // A stand-in for espeak-ng that writes down how it was called and what it was given.
  TemporaryFolder bin;
  std::string log = bin.path() + "/spoken";
  WriteFile(bin.path() + "/espeak-ng",
            "#!/bin/sh\n{ printf 'args: %s\\n' \"$*\"; /bin/cat; } >> \"" + log + "\"\n");
  ASSERT_EQ(chmod((bin.path() + "/espeak-ng").c_str(), 0755), 0);
  auto environment = Language("de_DE.UTF-8");
  environment["PATH"] = bin.path();
  ProcessResult result = MenuService({"--bundles", kBundles, "--modules", kFixtures + "/person.json", "--speak"}, environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"Ada Byron\",\"traits\":[\"selected\"],\"value\":null}\n"
            "{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"\",\"traits\":[],\"value\":null}\n");
  // The empty label of the second module is not spoken; null values never are.
  EXPECT_EQ(ReadFile(log), "args: -v de --stdin\nAda Byron\n");
}

TEST(MenuService, HelpGoesToStandardOutput) {
  ProcessResult result = MenuService({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("usage: menu-service [--bundles DIR] --modules FILE [--speak]"));
}

}  // namespace
