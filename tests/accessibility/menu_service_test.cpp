// menu-service as a subprocess: its output lines, its messages and its exit statuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "hosts/menu-service/screen_reader.h"
#include "platform/foundation_locale.h"
#include "tests/accessibility/menu_service_run.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kFixtures = FIXTURES_DIR;
const std::string kBundles = AXBUNDLES_DIR;

// A bundles folder put together from built bundles, by link, and folders made on the spot.
class BundlesFolder {
 public:
  // The link keeps the bundle's own folder name, because the loader takes the module's name from
  // it. The path must not end in a slash, as its filename would then be empty.
  void link(const std::string& bundle) {
    fs::create_directory_symlink(bundle,
                                 folder_.path() + "/" + fs::path(bundle).filename().string());
  }
  const std::string& path() const { return folder_.path(); }

 private:
  TemporaryFolder folder_;
};

TEST(MenuService, AnnouncesEveryModuleInEnglishAndGerman) {
  struct Case {
    const char* lang;
    const char* expected;
  };
  // The output is compared with the fixture byte for byte, so the order of members, the blanks and
  // the last newline count as well.
  for (const Case& c :
       {Case{"en_US.UTF-8", "expected.en.jsonl"}, Case{"de_DE.UTF-8", "expected.de.jsonl"}}) {
    ProcessResult result = MenuService(
        {"--bundles", kBundles, "--modules", kFixtures + "/modules.json"}, Language(c.lang));
    EXPECT_EQ(result.status, 0) << c.lang;
    EXPECT_EQ(result.err, "") << c.lang;
    EXPECT_EQ(result.out, ReadFile(kFixtures + "/" + c.expected)) << c.lang;
  }
}

TEST(MenuService, FindsTheBuildTreesBundlesWithoutBeingTold) {
  // Neither a bundles folder nor a language is given: the service has to find the first itself,
  // and the helper runs it in English.
  ProcessResult result = MenuService({"--modules", kFixtures + "/modules.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
}

TEST(MenuService, ABundleThatFailsToLoadIsReportedAndTheOthersStillServe) {
  BundlesFolder bundles;
  bundles.link(kBundles + "/Selvane.axbundle");
  bundles.link(kBundles + "/Tonvale.axbundle");
  bundles.link(std::string(TEST_BUNDLES_DIR) + "/AxMissingExport.axbundle");
  // A folder with a proper Info.plist and nothing else, so the loader gets as far as looking for
  // the module.
  WriteFile(bundles.path() + "/Hollow.axbundle/Info.plist",
            ReadFile(kBundles + "/Selvane.axbundle/Info.plist"));

  ProcessResult result =
      MenuService({"--bundles", bundles.path(), "--modules", kFixtures + "/modules.json"});
  EXPECT_EQ(result.status, 1);
  // The reports are expected in a fixed order, though a directory listing has none of its own. The
  // two bundles that load are not mentioned.
  EXPECT_THAT(
      Lines(result.err),
      ElementsAre("menu-service: AxMissingExport.axbundle: module AxMissingExport lacks the symbol "
                  "accessibilityLocalizedString",
                  "menu-service: Hollow.axbundle: missing module Hollow"));
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/expected.en.jsonl"));
}

TEST(MenuService, ACategoryWhoseValidationsFailIsNotInstalled) {
  BundlesFolder bundles;
  bundles.link(std::string(TEST_BUNDLES_DIR) + "/AxFaulty.axbundle");
  ProcessResult result =
      MenuService({"--bundles", bundles.path(), "--modules", kFixtures + "/person.json"});
  // A failed validation is reported but is no failure to load, so the status stays 0, unlike the 1
  // for a bundle that could not be loaded.
  EXPECT_EQ(result.status, 0);
  // The category declares three validations and the last one holds. Both failures appear, so the
  // first one does not end the checking.
  EXPECT_THAT(
      Lines(result.err),
      ElementsAre("menu-service: validation failed: TVPeoplePickerUser middleName @",
                  "menu-service: validation failed: QorlPeoplePickerPersonModule selected @"));
  // The modules answer with their own label, which is none.
  EXPECT_EQ(result.out, ReadFile(kFixtures + "/faulty.expected.jsonl"));
}

TEST(MenuService, RefusesWhatItCannotServeWithStatusTwoAndNoOutput) {
  TemporaryFolder files;
  // Writes a file and answers its path, so a case can make its own input within the table. The
  // files exist once the table is built, before the first run.
  auto write = [&](const std::string& name, const std::string& text) {
    WriteFile(files.path() + "/" + name, text);
    return files.path() + "/" + name;
  };
  fs::create_directories(files.path() + "/empty");
  const std::string modules = kFixtures + "/modules.json";
  // A file far over the bound, without the disk space: it must be refused unread.
  std::string huge = files.path() + "/huge.json";
  {
    // ftruncate gives the file a size of 300 MiB without writing data, against a bound of 16 *
    // 1024 * 1024 = 16777216 bytes.
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 300 * 1024 * 1024), 0);
    close(fd);
  }
  // The object is one level and the arrays 512 more, 513 together and thus one past the limit.
  std::string deep = "{\"modules\":[],\"x\":" + std::string(512, '[') + std::string(512, ']') + "}";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Only the start, so that the parser's own words may follow.
    std::string message;  // the start of the first stderr line
    int status = 2;       // 64 for a usage error
  };
  // The NUL case gives its length, 17, because a string made from the literal alone would end at
  // the NUL. The object takes 14 bytes, which puts the NUL at offset 14, and "{}" follows it.
  // Modules are counted from zero, so the second one, without a class, is reported as module 1.
  const Case cases[] = {
      {"no such file",
       {"--bundles", kBundles, "--modules", files.path() + "/absent.json"},
       "menu-service: cannot open " + files.path() + "/absent.json: No such file or directory"},
      {"malformed JSON",
       {"--bundles", kBundles, "--modules", write("bad.json", "{\"modules\":[")},
       "menu-service: " + files.path() + "/bad.json: malformed JSON: "},
      {"number out of range in an ignored member",
       {"--bundles", kBundles, "--modules", write("range.json", "{\"modules\":[],\"x\":1e999}")},
       "menu-service: " + files.path() + "/range.json: malformed JSON: "},
      {"nesting past 512 levels",
       {"--bundles", kBundles, "--modules", write("deep.json", deep)},
       "menu-service: " + files.path() +
           "/deep.json: malformed JSON: nesting deeper than 512 levels"},
      {"bytes that are no UTF-8",
       {"--bundles", kBundles, "--modules",
        write("latin1.json", "{\"modules\":[{\"class\":\"Qorl\xff\n\xfe\"}]}")},
       "menu-service: " + files.path() + "/latin1.json: malformed JSON: "},
      {"a NUL and bytes after the value",
       {"--bundles", kBundles, "--modules",
        write("nul.json", std::string("{\"modules\":[]}\0{}", 17))},
       "menu-service: " + files.path() + "/nul.json: malformed JSON: a NUL byte at offset 14"},
      {"a folder",
       {"--bundles", kBundles, "--modules", files.path() + "/empty"},
       "menu-service: cannot read " + files.path() + "/empty: it is a folder"},
      {"a file over 16 MiB",
       {"--bundles", kBundles, "--modules", huge},
       "menu-service: " + huge + " is larger than 16777216 bytes"},
      {"an endless stream of zero bytes",
       {"--bundles", kBundles, "--modules", "/dev/zero"},
       "menu-service: /dev/zero is larger than 16777216 bytes"},
      {"no modules array",
       {"--bundles", kBundles, "--modules", write("object.json", "{\"modules\":{}}")},
       "menu-service: " + files.path() +
           "/object.json: malformed: expected an object with a \"modules\" array"},
      {"module without a class",
       {"--bundles", kBundles, "--modules",
        write("classless.json", "{\"modules\":[{\"class\":\"QorlNowPlayingModule\"},{}]}")},
       "menu-service: " + files.path() +
           "/classless.json: malformed: module 1 has no \"class\" string"},
      {"unknown class",
       {"--bundles", kBundles, "--modules",
        write("unknown.json", "{\"modules\":[{\"class\":\"QorlWeatherModule\"}]}")},
       "menu-service: " + files.path() + "/unknown.json: unknown class QorlWeatherModule"},
      {"folder without bundles",
       {"--bundles", files.path() + "/empty", "--modules", modules},
       "menu-service: " + files.path() + "/empty: no bundles"},
      {"no such folder",
       {"--bundles", files.path() + "/absent", "--modules", modules},
       "menu-service: " + files.path() + "/absent: cannot read folder: No such file or directory"},
      {"no modules option",
       {"--bundles", kBundles},
       "menu-service: --modules FILE is required",
       64},
      {"unknown option",
       {"--modules", modules, "--loud"},
       "menu-service: unknown option --loud",
       64},
      {"option without value", {"--modules"}, "menu-service: option --modules needs a value", 64},
      {"an operand", {"--modules", modules, "loud"}, "menu-service: unexpected argument loud", 64},
  };
  for (const Case& c : cases) {
    ProcessResult result = MenuService(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    std::vector<std::string> lines = Lines(result.err);
    // Fatal, because the next line takes the first element.
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_THAT(lines[0], StartsWith(c.message)) << c.name;
    // The line is one line of text, whatever bytes the file held.
    EXPECT_TRUE(IsUtf8(result.err)) << c.name;
    // The cases with four arguments are those with both options well formed, where one line is the
    // whole report. The usage errors have fewer arguments, and more lines may follow their
    // message.
    if (lines[0].find("usage") == std::string::npos && c.arguments.size() == 4) {
      EXPECT_EQ(lines.size(), 1u) << c.name << ": " << result.err;
    }
  }
}

TEST(MenuService, AStreamPastTheBoundIsRefusedWithoutReadingItWhole) {
  // Blanks without end are valid JSON so far: only the bound stops them.
  ProcessResult result = MenuService({"--bundles", kBundles, "--modules", "/dev/stdin"}, {},
                                     {"sh", "-c", "yes '                ' | exec \"$@\"", "sh"});
  // Standard input is a pipe here and has no size to ask for, so the bound must be kept while
  // reading. The status is the service's own, since it is the last command of the pipeline.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "menu-service: /dev/stdin is larger than 16777216 bytes\n");
}

TEST(MenuService, AFileItMayNotReadIsAReadError) {
  // Only root may switch to another user, and root itself would be let past the file's mode, so
  // the test needs both root and setpriv.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  TemporaryFolder files;
  std::string modules = files.write("modules.json", ReadFile(kFixtures + "/modules.json"));
  // The other user must be able to enter the folder; otherwise the refusal would come from the
  // folder and not from the file.
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  // Readable by its owner alone. The service runs as user and group 65534 with no further groups,
  // so neither the owner's nor the group's rights apply to it.
  ASSERT_EQ(chmod(modules.c_str(), 0600), 0);
  ProcessResult result =
      MenuService({"--bundles", kBundles, "--modules", modules}, {},
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "menu-service: cannot open " + modules + ": Permission denied\n");
}

TEST(MenuService, NestingUpTo512LevelsIsRead) {
  TemporaryFolder files;
  // One level for the object and 511 for the arrays make exactly 512, the deepest nesting
  // accepted. The member holding them is ignored and the modules array is empty, so the run
  // succeeds without output.
  std::string deep = "{\"modules\":[],\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
  ProcessResult result =
      MenuService({"--bundles", kBundles, "--modules", files.write("deep.json", deep)});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(MenuService, ABundleNamedWithANewlineIsReportedOnOneLine) {
  BundlesFolder bundles;
  bundles.link(kBundles + "/Tonvale.axbundle");
  MakeDirs(bundles.path() + "/Two\nLines.axbundle");
  ProcessResult result =
      MenuService({"--bundles", bundles.path(), "--modules", kFixtures + "/person.json"});
  EXPECT_EQ(result.status, 1);
  // The newline in the folder's name appears as the four characters \x0a, so one report stays one
  // line for whoever reads the messages line by line.
  EXPECT_EQ(result.err, "menu-service: Two\\x0aLines.axbundle: missing Info.plist\n");
}

TEST(MenuService, OutputThatCannotBeWrittenEndsTheServiceWithAnError) {
  // Standard output on a full device: the lines are lost, and the service must say so.
  ProcessResult full =
      MenuService({"--bundles", kBundles, "--modules", kFixtures + "/modules.json"}, {},
                  {"sh", "-c", "exec \"$@\" >/dev/full", "sh"});
  // The shell redirects the output and then becomes the service through exec, so the status and
  // the messages are those of the service itself.
  EXPECT_NE(full.status, 0);
  EXPECT_THAT(full.err, HasSubstr("menu-service: cannot write output: No space left on device"));
  // Standard output closed: /dev/null read-only takes its place, so writes fail there too.
  ProcessResult closed =
      MenuService({"--bundles", kBundles, "--modules", kFixtures + "/modules.json"}, {},
                  {"sh", "-c", "exec \"$@\" >&-", "sh"});
  EXPECT_NE(closed.status, 0);
  EXPECT_THAT(closed.err, HasSubstr("menu-service: cannot write output: "));
}

// A stand-in for espeak-ng that writes down how it was called and what it was given.
std::string FakeEspeak(const TemporaryFolder& bin, const std::string& log) {
  // The script logs its arguments on one line and then copies its standard input behind them. It
  // appends, so a second call would show up as more lines instead of replacing the first.
  std::string program = bin.write(
      "espeak-ng", "#!/bin/sh\n{ printf 'args: %s\\n' \"$*\"; /bin/cat; } >> \"" + log + "\"\n");
  // Not an ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(chmod(program.c_str(), 0755), 0);
  return program;
}

TEST(Speaker, GivesTheTextOnStandardInputInTheCurrentLanguage) {
  TemporaryFolder bin;
  std::string log = bin / "spoken";
  std::string lang = getenv("LANG") != nullptr ? getenv("LANG") : "";
  setenv("LANG", "de_DE.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  ResetCurrentLocaleForTesting();
  // Made while German is current, and the former LANG is put back before anything is spoken. The
  // "-v de" in the log therefore shows that the speaker settles its language when it is
  // constructed.
  Speaker speaker(FakeEspeak(bin, log));
  setenv("LANG", lang.c_str(), 1);
  ResetCurrentLocaleForTesting();
  ASSERT_TRUE(speaker.available());
  EXPECT_TRUE(speaker.speak("Ada Byron"));
  EXPECT_TRUE(speaker.speak(""));  // nothing to say, nothing run
  // One call is logged for two speak calls, since the empty text ran nothing. The text arrives on
  // standard input with a newline after it and not among the arguments.
  EXPECT_EQ(ReadFile(log), "args: -v de --stdin\nAda Byron\n");
  EXPECT_FALSE(Speaker(bin / "absent").available());
  // A folder usually has its execute bits set, so asking for that permission alone would take it
  // for a program.
  EXPECT_FALSE(Speaker(bin.path()).available());
}

TEST(Speaker, AFileIsWrittenWholeOrNotAtAll) {
  // As in the service: a program that quits before it has read the text is a failure of it.
  std::signal(SIGPIPE, SIG_IGN);
  TemporaryFolder folder;
  // A program that fails: no file appears and nothing is left beside it.
  std::string failing = folder.write("failing", "#!/bin/sh\nprintf partial > /dev/fd/3\nexit 1\n");
  ASSERT_EQ(chmod(failing.c_str(), 0755), 0);
  std::string error;
  EXPECT_FALSE(Speaker(failing).speakToFile({"Ada"}, folder / "speech.wav", &error));
  EXPECT_EQ(error, "espeak-ng failed");
  std::vector<std::string> left;
  // Lists the folder instead of asking for speech.wav, so an unfinished file left under another
  // name is found too.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre("failing"));
}

// The WAV's sample bytes, checked against its header; -1 when it is no WAV.
long WavDataBytes(const std::string& wav) {
  // Reads four bytes, lowest first. They are made unsigned before shifting, so a byte of 0x80 or
  // more does not turn negative, and the top one is widened so that a shift by 24 cannot overflow
  // an int. The bytes 24 08 00 00 in hexadecimal give 36 + 8 * 256 = 2084.
  auto word = [&](std::size_t at) {
    return static_cast<long>(
        static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8 |
        static_cast<unsigned char>(wav[at + 2]) << 16 |
        static_cast<unsigned long>(static_cast<unsigned char>(wav[at + 3])) << 24);
  };
  // The size is tested first, so the reads at fixed places below stay inside the string. The 44
  // bytes are the header of a plain PCM file.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return -1;
  // The RIFF size counts what follows its first 8 bytes: a file of 2092 bytes must say 2084 and
  // then holds 2048 bytes of samples. A header whose size was not filled in after writing fails
  // here.
  if (word(4) != static_cast<long>(wav.size()) - 8) return -1;
  return static_cast<long>(wav.size()) - 44;
}

TEST(MenuService, SpeaksToAWavFileWithEspeak) {
  if (access(kEspeakProgram, X_OK) != 0) GTEST_SKIP() << kEspeakProgram << " is not installed";
  TemporaryFolder folder;
  std::string wav = folder / "speech.wav";
  ProcessResult result = MenuService(
      {"--bundles", kBundles, "--modules", kFixtures + "/person.json", "--speak-to", wav});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      Lines(result.out),
      ElementsAre(StartsWith("{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"Ada Byron\""),
                  StartsWith("{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"\"")));
  // "Ada Byron" spoken, at 22050 16-bit samples a second: well over a third of a second, and
  // nowhere near a minute.
  long samples = WavDataBytes(ReadFile(wav)) / 2;
  // The bounds are 7350 and 1323000 samples. When the file is no WAV, -1 / 2 gives 0, which fails
  // the lower one.
  EXPECT_GT(samples, 22050 / 3);
  EXPECT_LT(samples, 22050 * 60);
  // Nothing but the finished file may remain, so a working file beside it would fail the test.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre("speech.wav"));

  // The now-playing module's label and value say more than one name.
  std::string longer = folder / "longer.wav";
  result = MenuService(
      {"--bundles", kBundles, "--modules", kFixtures + "/modules.json", "--speak-to", longer});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GT(WavDataBytes(ReadFile(longer)) / 2, samples * 3);
}

TEST(MenuService, SpeechThatCannotBeWrittenIsOneLine) {
  TemporaryFolder folder;
  // The folder "absent" does not exist, so the speech file cannot be created.
  ProcessResult result =
      MenuService({"--bundles", kBundles, "--modules", kFixtures + "/person.json", "--speak-to",
                   folder / "absent/speech.wav"});
  EXPECT_EQ(result.status, 1);
  // The message is matched up to the folder, which leaves the name of the file being created open.
  EXPECT_THAT(Lines(result.err),
              ElementsAre(StartsWith("menu-service: cannot speak: cannot create " + folder.path() +
                                     "/absent/")));
  // Failing speech does not cost the announcements: both modules of the file are still written
  // out.
  EXPECT_EQ(Lines(result.out).size(), 2u);
}

// The module objects of a modules file, one compact JSON line each, as --serve reads them.
std::string ModuleLines(const std::string& file) {
  std::string lines;
  // Kept in a variable because the loop below refers into it; the elements of a temporary document
  // would be gone before the loop read them.
  const nlohmann::json document = nlohmann::json::parse(ReadFile(file));
  // dump() without an indent writes no line breaks and escapes those inside strings, so a module
  // stays on one line.
  for (const nlohmann::json& module : document["modules"]) lines += module.dump() + "\n";
  return lines;
}

TEST(MenuServiceServe, AnswersEachLineAsTheModulesFileIsAnnounced) {
  for (const char* lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
    SCOPED_TRACE(lang);
    ProcessResult file = MenuService(
        {"--bundles", kBundles, "--modules", kFixtures + "/modules.json"}, Language(lang));
    // Run directly and not through MenuService, which takes no input for the process. The language
    // is therefore given here in each run.
    ProcessResult served = RunProcess(
        {MENU_SERVICE, "--bundles", kBundles, "--serve"},
        {.input = ModuleLines(kFixtures + "/modules.json"), .environment = Language(lang)});
    EXPECT_EQ(served.status, 0);
    EXPECT_EQ(served.err, "");
    EXPECT_EQ(served.out, file.out);
    // Guards against two outputs that are equal because both are empty or cut short.
    EXPECT_EQ(Lines(served.out).size(), 9u);
  }
}

TEST(MenuServiceServe, ABadLineGetsAnErrorLineAndTheServiceGoesOn) {
  // Has a first name and no last name, so its label ends in the joining space, as the line
  // expected below shows.
  const std::string good =
      "{\"class\":\"QorlPeoplePickerPersonModule\",\"selected\":true,\"user\":{\"firstName\":"
      "\"Ada\"}}";
  const std::string announced =
      "{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"Ada "
      "\",\"traits\":[\"selected\"],\"value\":null}";
  // A line of exactly the bound is served; one byte more is refused.
  std::string longest = good + std::string((1 << 20) - good.size(), ' ');
  struct Case {
    const char* name;
    std::string line;
    std::string answer;  // the exact line, or the start of an error line
  };
  // The nesting case has no object around its arrays, so it takes 513 of them to pass the limit.
  // The longest line is the good one filled up with blanks to 1 << 20 = 1048576 bytes; JSON allows
  // blanks after the value, so it is answered like the good line itself.
  const Case cases[] = {
      {"not JSON", "{\"class\":", "{\"error\":\"malformed JSON: "},
      {"an array", "[" + good + "]",
       "{\"error\":\"malformed: expected a module object with a \\\"class\\\" string\"}"},
      {"no class", "{\"selected\":true}", "{\"error\":\"malformed: expected a module object"},
      {"a class that is no string", "{\"class\":7}",
       "{\"error\":\"malformed: expected a module object"},
      {"an unknown class", "{\"class\":\"QorlWeatherModule\"}",
       "{\"error\":\"unknown class QorlWeatherModule\"}"},
      {"a number out of range", "{\"class\":\"QorlNowPlayingModule\",\"x\":1e999}",
       "{\"error\":\"malformed JSON: "},
      {"nesting past 512 levels", std::string(513, '[') + std::string(513, ']'),
       "{\"error\":\"malformed JSON: nesting deeper than 512 levels\"}"},
      {"bytes that are no UTF-8", "{\"class\":\"Qorl\xff\xfe\"}", "{\"error\":\"malformed JSON: "},
      {"something after the value", good + " x", "{\"error\":\"malformed JSON: "},
      {"a NUL after the value", good + std::string(1, '\0'), "{\"error\":\"malformed JSON: "},
      {"a line past the bound", longest + " ", "{\"error\":\"line longer than 1048576 bytes\"}"},
      {"a line at the bound", longest, announced},
      {"a carriage return at the end", good + "\r", announced},
  };
  std::string input;
  // A good line follows each case, to show that the service is ready again. After the line past
  // the bound it also shows that the rest of that line was skipped and not taken for a new one.
  for (const Case& c : cases) input += c.line + "\n" + good + "\n";
  // Blank lines get no answer; the last line needs no newline.
  input += "\n   \n" + good;
  ProcessResult served = RunProcess({MENU_SERVICE, "--bundles", kBundles, "--serve"},
                                    {.input = input, .environment = Language("en_US.UTF-8")});
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.err, "");
  std::vector<std::string> lines = Lines(served.out);
  // 13 cases with a good line after each, and the last line without a newline, make 27 answers.
  // Fatal, because the loop below indexes by this count.
  ASSERT_EQ(lines.size(), 2 * std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(lines[2 * i], StartsWith(cases[i].answer));
    EXPECT_TRUE(IsUtf8(lines[2 * i]));
    EXPECT_EQ(lines[2 * i].find('\r'), std::string::npos);
    EXPECT_EQ(lines[2 * i + 1], announced);
  }
  EXPECT_EQ(lines.back(), announced);
}

TEST(MenuServiceServe, EndsAtTheEndOfInputWithTheBundlesStatus) {
  // Without input the service meets the end at once. That is a normal end and no error.
  ProcessResult none = RunProcess({MENU_SERVICE, "--bundles", kBundles, "--serve"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  // A bundle that did not load is said at the start; the others serve, and the status says it.
  BundlesFolder bundles;
  bundles.link(kBundles + "/Selvane.axbundle");
  bundles.link(std::string(TEST_BUNDLES_DIR) + "/AxMissingExport.axbundle");
  ProcessResult partial = RunProcess({MENU_SERVICE, "--bundles", bundles.path(), "--serve"},
                                     {.input = ModuleLines(kFixtures + "/person.json")});
  // Status 1 says that a bundle is missing while the others served, unlike the 2 below, where
  // there was nothing to serve with.
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.err,
            "menu-service: AxMissingExport.axbundle: module AxMissingExport lacks the symbol "
            "accessibilityLocalizedString\n");
  EXPECT_EQ(Lines(partial.out).size(), 2u);
  EXPECT_THAT(partial.out,
              StartsWith("{\"class\":\"QorlPeoplePickerPersonModule\",\"label\":\"Ada Byron\""));
  // A folder without bundles serves nothing.
  TemporaryFolder empty;
  ProcessResult hollow = RunProcess({MENU_SERVICE, "--bundles", empty.path(), "--serve"},
                                    {.input = ModuleLines(kFixtures + "/person.json")});
  EXPECT_EQ(hollow.status, 2);
  EXPECT_EQ(hollow.out, "");
  EXPECT_EQ(hollow.err, "menu-service: " + empty.path() + ": no bundles\n");
  // --serve reads no modules file and speaks nothing.
  ProcessResult both = MenuService({"--serve", "--modules", kFixtures + "/person.json"});
  // 64 is the status of a usage error, as for the other wrong command lines.
  EXPECT_EQ(both.status, 64);
  EXPECT_THAT(both.err,
              StartsWith("menu-service: --serve takes no --modules, --speak or --speak-to\n"));
}

TEST(MenuServiceServe, OutputThatCannotBeWrittenEndsIt) {
  // The first argument after the script becomes $0, so the shell runs the service under that name.
  // No bundles folder is given, so the service uses the one it finds itself.
  ProcessResult full = RunProcess({"/bin/sh", "-c", "exec \"$0\" --serve >/dev/full", MENU_SERVICE},
                                  {.input = ModuleLines(kFixtures + "/person.json")});
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(full.err, HasSubstr("menu-service: cannot write output: No space left on device"));
}

TEST(SpokenWords, LabelTraitsAndValueJoinedInTheTablesLanguage) {
  struct Case {
    std::optional<std::string> label;
    bool button, selected;
    std::optional<std::string> value;
    const char* language;
    const char* words;
  };
  // The order is label, button, selected, value, joined by ", ", and a part that is missing or
  // empty takes its separator with it. An empty label and value with both traits thus give
  // "Schalter, ausgewählt". Parts are not trimmed, so "Ann " keeps its blank, and "fr" falls back
  // to the English trait names.
  const Case cases[] = {
      {"Ada Byron", false, true, std::nullopt, "en", "Ada Byron, selected"},
      {"Ada Byron", false, true, std::nullopt, "de", "Ada Byron, ausgewählt"},
      {"Now Playing", true, false, "Song, Band", "en", "Now Playing, button, Song, Band"},
      {"Aktuelle Wiedergabe", true, false, "Song, Band", "de",
       "Aktuelle Wiedergabe, Schalter, Song, Band"},
      {"", true, true, "", "de", "Schalter, ausgewählt"},
      {std::nullopt, false, false, std::nullopt, "en", ""},
      {"Ann ", false, false, std::nullopt, "fr", "Ann "},
      {std::nullopt, false, true, "x", "fr", "selected, x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpokenWords(c.label, c.button, c.selected, c.value, TraitNamesFor(c.language)),
              c.words)
        << c.words;
  }
  // The table tells its own language and not the one asked for, so a caller can see that the
  // fallback was taken.
  EXPECT_STREQ(TraitNamesFor("fr").language, "en");
  EXPECT_STREQ(TraitNamesFor("de").language, "de");
}

// espeak-ng's own speech of the text, read as one text (--stdin) as the service gives it.
std::string EspeakWav(const std::string& text, const std::string& voice) {
  TemporaryFolder folder;
  // The text goes in on standard input in one piece, because the same words given in several runs
  // need not produce the same samples.
  RunProcess({kEspeakProgram, "-v", voice, "--stdin", "-w", folder / "speech.wav"},
             {.input = text});
  return ReadFile(folder / "speech.wav");
}

TEST(MenuService, SpeaksTheScreenReadersWordsInTheTextsLanguage) {
  if (access(kEspeakProgram, X_OK) != 0) GTEST_SKIP() << kEspeakProgram << " is not installed";
  struct Case {
    const char* lang;
    const char* modules;
    const char* voice;
    // The spoken text, one line for each module that has something to say. The second module of
    // person.json has an empty label and gives no line; of the nine in modules.json seven are
    // spoken.
    std::string words;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "person.json", "en", "Ada Byron, selected\n"},
      {"de_DE.UTF-8", "person.json", "de", "Ada Byron, ausgewählt\n"},
      // A language without a table speaks the English texts with the English voice.
      {"fr_FR.UTF-8", "person.json", "en", "Ada Byron, selected\n"},
      {"de_DE.UTF-8", "modules.json", "de",
       "Ada Byron, ausgewählt\nAnn \nLee\nAktuelle Wiedergabe, Schalter, Song, Band\n"
       "Aktuelle Wiedergabe, Schalter, Überschall\nAktuelle Wiedergabe, Schalter, Band\nAktuelle "
       "Wiedergabe, Schalter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.modules);
    TemporaryFolder folder;
    ProcessResult result =
        MenuService({"--bundles", kBundles, "--modules", kFixtures + "/" + c.modules, "--speak-to",
                     folder / "speech.wav"},
                    Language(c.lang));
    EXPECT_EQ(result.status, 0) << result.err;
    std::string wav = ReadFile(folder / "speech.wav");
    // Without this, two outputs that were both empty would count as equal below.
    EXPECT_GT(WavDataBytes(wav), 0);
    // Compared with == inside EXPECT_TRUE, so a failure does not print two whole sound files as
    // text.
    EXPECT_TRUE(wav == EspeakWav(c.words, c.voice));
  }
}

TEST(MenuService, HelpGoesToStandardOutput) {
  ProcessResult result = MenuService({"--help"});
  // Help that was asked for is a success and goes to standard output, unlike a usage error, which
  // ends with 64 and leaves standard output empty.
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(
      result.out,
      HasSubstr("usage: menu-service [--bundles DIR] --modules FILE [--speak | --speak-to FILE]"));
}

}  // namespace
