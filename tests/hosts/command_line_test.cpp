// Every host and tool answers its command line the same way: --help is the usage on stdout and
// status 0; an unknown option is named on stderr with status 64; "--x=y" is read as "--x y".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kKeys =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567\n";

struct Program {
  const char* name;
  std::string path;
  // Arguments that give an option its value as "--x=y", in a fresh folder of the test's; empty
  // for a program whose options take none.
  std::function<std::vector<std::string>(const TemporaryFolder&)> valued;
  std::string input;  // what the valued run reads on stdin
  int status;         // how the valued run ends
  std::string says;   // what the valued run writes on stdout or stderr (the value, mostly)
  std::string makes;  // a file of the folder that the valued run makes; empty for none
};

std::vector<Program> Programs() {
  return {
      {"photo-cloud", PHOTO_CLOUD_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{f.path(), "--port=http"};
       },
       "", 64, "bad port: http", ""},
      {"photo-library", PHOTO_LIBRARY_EXECUTABLE,
       [](const TemporaryFolder& f) {
         MakeDirs(f / "photos");
         return std::vector<std::string>{"import", f / "library.sqlite", f / "photos",
                                         "--cloud=http://127.0.0.1:1/"};
       },
       "", 0, "0 photos", "library.sqlite"},
      {"topshelf-preview", PREVIEW_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{"--title=Shelf Of Tests", "--output=" + f / "page.html",
                                         std::string(FIXTURES_DIR) + "/answer.json"};
       },
       "", 0, "", "page.html"},
      {"topshelf-preview", PREVIEW_EXECUTABLE,
       [](const TemporaryFolder&) {
         return std::vector<std::string>{"--title=Shelf Of Tests",
                                         std::string(FIXTURES_DIR) + "/answer.json"};
       },
       "", 0, "Shelf Of Tests", ""},
      {"encrypt-image", ENCRYPT_IMAGE_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{"--keys=" + f.write("keys", kKeys),
                                         f.write("plain.img", "p"), f / "out.img"};
       },
       "", 0, "", "out.img"},
      {"home-screen", HOME_SCREEN_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{"--photo-library=" + f / "library.sqlite",
                                         "--extension=" + f / "no-host"};
       },
       "", 1, "/no-host\n", ""},
      {"menu-service", MENU_SERVICE_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{
             "--bundles=" + std::string(AXBUNDLES_DIR),
             "--modules=" +
                 f.write("modules.json", "{\"modules\":[{\"class\":\"QorlNowPlayingModule\"}]}")};
       },
       "", 0, "{\"class\":\"QorlNowPlayingModule\"", ""},
      {"VantrellTopShelfExtension", EXTENSION_EXECUTABLE,
       [](const TemporaryFolder& f) {
         return std::vector<std::string>{"--photo-library=" + f / "made.sqlite"};
       },
       "{\"request\":\"loadTopShelfContent\"}\n", 0, "{\"content\":null}", "made.sqlite"},
      {"vorn-mount", VORN_MOUNT_EXECUTABLE,
       [](const TemporaryFolder&) {
         return std::vector<std::string>{"mount", "--root=relative", "0"};
       },
       "", 64, "--root needs an absolute path", ""},
      {"vorn-decryptor", VORN_DECRYPTOR_EXECUTABLE, nullptr, "", 0, "", ""},
  };
}

// The same arguments with "--x=y" given as "--x y".
std::vector<std::string> Split(const std::vector<std::string>& arguments) {
  std::vector<std::string> split;
  for (const std::string& argument : arguments) {
    std::size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      split.push_back(argument.substr(0, equals));
      split.push_back(argument.substr(equals + 1));
    } else {
      split.push_back(argument);
    }
  }
  return split;
}

TEST(CommandLine, EveryProgramKeepsTheConvention) {
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    ProcessResult help = RunProcess({program.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith(std::string("usage: ") + program.name));
    EXPECT_THAT(help.out, HasSubstr("--help"));
    EXPECT_EQ(help.err, "");

    ProcessResult bogus = RunProcess({program.path, "--bogus"});
    EXPECT_EQ(bogus.status, 64);
    EXPECT_THAT(bogus.err, StartsWith(std::string(program.name) + ": unknown option --bogus\n"));
    EXPECT_EQ(bogus.out, "");

    if (!program.valued) continue;
    TemporaryFolder joinedFolder;
    TemporaryFolder splitFolder;
    std::vector<std::string> joined = program.valued(joinedFolder);
    std::vector<std::string> split = Split(program.valued(splitFolder));
    for (const auto& [folder, arguments] :
         {std::pair{&joinedFolder, joined}, std::pair{&splitFolder, split}}) {
      std::vector<std::string> all = {program.path};
      all.insert(all.end(), arguments.begin(), arguments.end());
      ProcessResult result = RunProcess(all, {.input = program.input});
      SCOPED_TRACE(arguments.front());
      EXPECT_EQ(result.status, program.status) << result.err;
      EXPECT_THAT(result.out + result.err, HasSubstr(program.says));
      EXPECT_THAT(result.err, ::testing::Not(HasSubstr("unknown option")));
      if (!program.makes.empty()) {
        EXPECT_EQ(access((*folder / program.makes).c_str(), F_OK), 0) << program.makes;
      }
    }
  }
}

TEST(CommandLine, DashDashEndsTheOptions) {
  // An answer file whose name begins with a dash is named after "--".
  TemporaryFolder folder;
  std::string answer = ReadFile(std::string(FIXTURES_DIR) + "/answer.json");
  WriteFile(folder / "--answer.json", answer);
  ProcessResult dashed = RunProcess({PREVIEW_EXECUTABLE, "--title", "T", "--", "--answer.json"},
                                    {.workingFolder = folder.path()});
  ProcessResult plain =
      RunProcess({PREVIEW_EXECUTABLE, "--title", "T", std::string(FIXTURES_DIR) + "/answer.json"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(dashed.out, plain.out);
  // Without it, the name is an option the program does not know.
  ProcessResult unknown =
      RunProcess({PREVIEW_EXECUTABLE, "--answer.json"}, {.workingFolder = folder.path()});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_THAT(unknown.err, StartsWith("topshelf-preview: unknown option --answer.json\n"));
}

}  // namespace
