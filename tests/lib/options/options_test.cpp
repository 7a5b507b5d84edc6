/*
 * Checks the command-line parser against a table of options: which forms it takes, how its
 * refusals read, and what the helpers make of the result. Parse runs ParseCommandLine and flattens
 * the outcome into plain strings, which the tests compare with their cases. Because getopt keeps
 * state between calls and heeds the environment, two tests also check that neither changes a
 * result.
 */
#include "lib/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A row is the long name, its letter or 0, the name of its value or nullptr for a flag, and the
// help text. One name, speak, begins another, speak-to, so exact names and shortened ones can be
// told apart.
const std::vector<OptionRow> kTable = {
    {"port", 'p', "N", "the port to listen on"},
    {"photo-library", 0, "PATH", "the library file"},
    {"speak", 0, nullptr, "speak each line"},
    {"speak-to", 0, "FILE", "write the speech to FILE"},
    {"verbose", 'v', nullptr, "say more"},
    {"help", 0, nullptr, "show this and exit"},
};

struct Parsed {
  bool ok = false;
  // A flag shows as "verbose=", just like an option given an empty value, so this form cannot tell
  // the two apart.
  std::vector<std::string> options;  // "name=value"
  std::vector<std::string> operands;
  std::string error;
};

Parsed Parse(const std::vector<std::string>& arguments,
             const std::vector<OptionRow>& table = kTable) {
  Parsed parsed;
  CommandLine line;
  // After a refusal the lists hold whatever the parser left in line, so the tests of refusals look
  // at ok and error only.
  parsed.ok = ParseCommandLine(table, arguments, &line, &parsed.error);
  for (const GivenOption& option : line.options)
    parsed.options.push_back(option.name + "=" + option.value);
  parsed.operands = line.operands;
  return parsed;
}

TEST(ParseCommandLine, AcceptsTheFormsOfTheConvention) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> options;
    std::vector<std::string> operands;
  };
  // In -vp 80, v takes no value, so p is read as a second letter; p ends the word and takes the
  // next one, giving verbose= and port=80. In -p80 the rest of the word is the value. Only the
  // first -- is dropped; a later one is an operand.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"a value as the next word", {"--port", "80"}, {"port=80"}, {}},
      {"a value after =", {"--port=80"}, {"port=80"}, {}},
      {"an empty value after =", {"--port="}, {"port="}, {}},
      {"a value that begins with a dash",
       {"--photo-library", "--speak"},
       {"photo-library=--speak"},
       {}},
      {"a value holding =", {"--photo-library=a=b"}, {"photo-library=a=b"}, {}},
      {"a letter with its value apart", {"-p", "80"}, {"port=80"}, {}},
      {"a letter with its value joined", {"-p80"}, {"port=80"}, {}},
      {"letters in one word", {"-vp", "80"}, {"verbose=", "port=80"}, {}},
      {"a name that begins another name",
       {"--speak", "--speak-to", "f.wav"},
       {"speak=", "speak-to=f.wav"},
       {}},
      {"operands between options, in order",
       {"a", "--speak", "b", "--port", "1", "c"},
       {"speak=", "port=1"},
       {"a", "b", "c"}},
      {"-- ends the options",
       {"--speak", "--", "--port", "-v", "--"},
       {"speak="},
       {"--port", "-v", "--"}},
      {"a lone dash is an operand", {"-", "--speak"}, {"speak="}, {"-"}},
      {"an empty word is an operand", {"", "--speak"}, {"speak="}, {""}},
      {"an option given twice is kept twice",
       {"--port", "1", "--port=2"},
       {"port=1", "port=2"},
       {}},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments);
    EXPECT_TRUE(parsed.ok) << c.name << ": " << parsed.error;
    EXPECT_THAT(parsed.options, ElementsAreArray(c.options)) << c.name;
    EXPECT_THAT(parsed.operands, ElementsAreArray(c.operands)) << c.name;
  }
}

TEST(ParseCommandLine, RefusalsNameTheOptionAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;
  };
  // getopt_long by itself accepts a beginning that fits one name, as --photo would; these rows
  // require the full name. Unprintable bytes appear as \x and two upper-case digits, so the
  // message stays on one line. An endless word is cut after 128 characters, the two dashes and 126
  // letters, and then gets three dots.
  const Case cases[] = {
      {"an unknown long option", {"--bogus"}, "unknown option --bogus"},
      {"an unknown long option with a value", {"--bogus=1"}, "unknown option --bogus"},
      {"an unknown option after operands", {"a", "b", "--bogus"}, "unknown option --bogus"},
      {"an unknown letter", {"-x"}, "unknown option -x"},
      {"an unknown letter among known ones", {"-vx"}, "unknown option -x"},
      {"a missing value at the end", {"--port"}, "option --port needs a value"},
      {"a missing value of a letter", {"-p"}, "option -p needs a value"},
      {"a value for an option that takes none", {"--speak=yes"}, "option --speak takes no value"},
      {"a beginning of a name", {"--photo", "x"}, "unknown option --photo"},
      {"a beginning of a name with =", {"--photo=x"}, "unknown option --photo"},
      {"a beginning of a name without its value", {"--por"}, "unknown option --por"},
      {"a beginning shared by two names", {"--spe"}, "unknown option --spe"},
      {"a beginning of a flag given a value", {"--verb=1"}, "unknown option --verb"},
      {"bytes that are no text", {"--b\x01\xff\n"}, "unknown option --b\\x01\\xFF\\x0A"},
      {"a word without end",
       {"--" + std::string(1000, 'z')},
       "unknown option --" + std::string(126, 'z') + "..."},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments);
    EXPECT_FALSE(parsed.ok) << c.name;
    EXPECT_EQ(parsed.error, c.error) << c.name;
  }
}

TEST(ParseCommandLine, AnEmptyTableTakesOperandsAndRefusesEveryOption) {
  // After -- even a word with a dash is an operand, so an empty table does not refuse it.
  EXPECT_THAT(Parse({"a", "--", "-b"}, {}).operands, ElementsAre("a", "-b"));
  EXPECT_EQ(Parse({"--help"}, {}).error, "unknown option --help");
}

TEST(ParseCommandLine, ParsesAfreshEachTimeAndLeavesTheCallersWordsAlone) {
  std::vector<std::string> arguments = {"a", "--port", "1", "b"};
  // getopt may reorder the words it is given, so a copy is kept to show that the caller's vector
  // was not touched.
  const std::vector<std::string> before = arguments;
  // A refusal in the middle of a word of letters leaves getopt's state inside it: the next
  // parse must not go on from there.
  EXPECT_FALSE(Parse({"-vxv"}).ok);
  Parsed first = Parse(arguments);
  Parsed second = Parse(arguments);
  EXPECT_EQ(arguments, before);
  EXPECT_THAT(second.options, ElementsAre("port=1"));
  EXPECT_THAT(second.operands, ElementsAre("a", "b"));
  EXPECT_EQ(first.options, second.options);
}

TEST(ParseCommandLine, OperandsStayInPlaceWhenPosixlyCorrectIsSet) {
  // With it, getopt's own default stops at the first operand and takes the rest as operands.
  setenv("POSIXLY_CORRECT", "1", 1);
  Parsed parsed = Parse({"folder", "--port", "80"});
  // The environment is shared by the whole process, so the variable goes before the checks and
  // cannot reach later tests.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_THAT(parsed.options, ElementsAre("port=80"));
  EXPECT_THAT(parsed.operands, ElementsAre("folder"));
}

TEST(CommandLine, AnswersForTheLastValueGiven) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(kTable, {"--port", "1", "-p", "2", "--speak"}, &line, &error));
  // The option was given once by name and once by letter. Both count under the long name, and the
  // later value wins.
  EXPECT_EQ(line.value("port"), "2");
  EXPECT_EQ(line.count("port"), 2);
  EXPECT_TRUE(line.has("speak"));
  EXPECT_FALSE(line.has("verbose"));
  // The second argument is returned because the option was not given.
  EXPECT_EQ(line.value("photo-library", "default.sqlite"), "default.sqlite");
}

TEST(CommandArguments, LeavesOutTheProgramsName) {
  // The elements of argv are char*, which cannot point at string literals, hence the arrays.
  char program[] = "tool";
  char first[] = "--port";
  char* argv[] = {program, first, nullptr};
  EXPECT_THAT(CommandArguments(2, argv), ElementsAre("--port"));
  // A program started with no argv[0] at all has no arguments either.
  EXPECT_TRUE(CommandArguments(0, argv).empty());
}

TEST(OptionsHelp, ListsEachOptionWithItsValueInOneColumn) {
  // The longest left part, six blanks and --store-demo-mode, has 23 characters, so help texts
  // start two blanks later, after 25. The port row has 14 and gets 11 blanks. An option without a
  // letter is indented so that the long names line up.
  EXPECT_EQ(OptionsHelp({{"port", 'p', "N", "the port"}, {"store-demo-mode", 0, nullptr, "demo"}}),
            "  -p, --port N           the port\n"
            "      --store-demo-mode  demo\n");
}

}  // namespace
