// The shared helpers on /bin/sh: what reaches the child, and what comes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

ProcessResult Shell(const std::string& script, const ProcessOptions& options = {}) {
  return RunProcess({"/bin/sh", "-c", script}, options);
}

TEST(RunProcess, GivesTheInputAndKeepsTheStreamsApart) {
  ProcessResult result = Shell("cat; echo to-err >&2; exit 3", {.input = "line one\nline two"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "line one\nline two");
  EXPECT_EQ(result.err, "to-err\n");
}

TEST(RunProcess, InputThatIsNeverReadDoesNotStopUs) {
  ProcessResult result = Shell("exit 0", {.input = std::string(4 << 20, 'x')});
  EXPECT_EQ(result.status, 0);
}

TEST(RunProcess, ReadsBothStreamsWhileTheyFill) {
  ProcessResult result = Shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), 600000u);
  EXPECT_EQ(result.err.size(), 300000u);
}

TEST(RunProcess, SetsAndRemovesVariablesOnTopOfOurs) {
  setenv("SUPPORT_TEST_KEPT", "kept", 1);
  setenv("SUPPORT_TEST_GONE", "here", 1);
  ProcessResult result = Shell("echo \"$SUPPORT_TEST_KEPT ${SUPPORT_TEST_GONE-unset} $SUPPORT_TEST_NEW\"",
                               {.environment = {{"SUPPORT_TEST_GONE", std::nullopt}, {"SUPPORT_TEST_NEW", "new"}}});
  EXPECT_EQ(result.out, "kept unset new\n");
}

TEST(RunProcess, RunsInTheWorkingFolderUnderTheGivenName) {
  TemporaryFolder folder;
  ProcessResult result = Shell("pwd; head -c 6 /proc/$$/cmdline", {.workingFolder = folder.path(), .argv0 = "named"});
  EXPECT_EQ(result.out, std::filesystem::canonical(folder.path()).string() + "\nnamed" + std::string(1, '\0'));
}

TEST(RunProcess, APrefixRunsTheProgramByItsPath) {
  ProcessResult result =
      Shell("echo \"$SUPPORT_TEST_PREFIX $0\"", {.argv0 = "ignored", .prefix = {"env", "SUPPORT_TEST_PREFIX=set"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "set /bin/sh\n");
}

TEST(RunProcess, AKilledChildEndsWith128PlusTheSignal) {
  EXPECT_EQ(Shell("kill -KILL $$").status, 128 + 9);
}

TEST(RunProcess, AProgramThatCannotStartSaysSo) {
  ProcessResult result = RunProcess({"/nonexistent/program"});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.err, "cannot run /nonexistent/program: No such file or directory");
}

TEST(TemporaryFolder, GoesWithEverythingInIt) {
  std::string path;
  {
    TemporaryFolder folder;
    path = folder.path();
    WriteFile(folder / "a/b/c.txt", "deep");
    EXPECT_EQ(ReadFile(folder / "a/b/c.txt"), "deep");
    EXPECT_EQ(ReadFile(folder.write("top.txt", "one\ntwo\n")), "one\ntwo\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Lines, SplitsAtNewlinesWithoutALastEmptyLine) {
  EXPECT_EQ(Lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Lines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
}

}  // namespace
