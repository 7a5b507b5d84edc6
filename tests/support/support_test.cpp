// The shared helpers on /bin/sh: what reaches the child, and what comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

ProcessResult Shell(const std::string& script, const ProcessOptions& options = {}) {
  return RunProcess({"/bin/sh", "-c", script}, options);
}

// The input has no final newline, and cat must return it without one.
TEST(RunProcess, GivesTheInputAndKeepsTheStreamsApart) {
  ProcessResult result = Shell("cat; echo to-err >&2; exit 3", {.input = "line one\nline two"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "line one\nline two");
  EXPECT_EQ(result.err, "to-err\n");
}

// 4 << 20 is 4 MiB, far more than a pipe holds by default, so feeding it through a pipe to a child
// that does not read would block.
TEST(RunProcess, InputThatIsNeverReadDoesNotStopUs) {
  ProcessResult result = Shell("exit 0", {.input = std::string(4 << 20, 'x')});
  EXPECT_EQ(result.status, 0);
}

// Each part is larger than a default pipe. Reading standard output to its end first would hang,
// with the child blocked on standard error between its two 300000-byte parts.
TEST(RunProcess, ReadsBothStreamsWhileTheyFill) {
  ProcessResult result =
      Shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), 600000u);
  EXPECT_EQ(result.err.size(), 300000u);
}

// ${NAME-unset} prints "unset" only for a variable that does not exist, so an empty value would
// not pass for a removed one.
TEST(RunProcess, SetsAndRemovesVariablesOnTopOfOurs) {
  setenv("SUPPORT_TEST_KEPT", "kept", 1);
  setenv("SUPPORT_TEST_GONE", "here", 1);
  ProcessResult result =
      Shell("echo \"$SUPPORT_TEST_KEPT ${SUPPORT_TEST_GONE-unset} $SUPPORT_TEST_NEW\"",
            {.environment = {{"SUPPORT_TEST_GONE", std::nullopt}, {"SUPPORT_TEST_NEW", "new"}}});
  EXPECT_EQ(result.out, "kept unset new\n");
}

TEST(RunProcess, RunsInTheWorkingFolderUnderTheGivenName) {
  TemporaryFolder folder;
  ProcessResult result =
      Shell("pwd; head -c 6 /proc/$$/cmdline", {.workingFolder = folder.path(), .argv0 = "named"});
  // The arguments in cmdline are separated by null bytes, so six bytes are the five letters of
  // "named" and its null. The path is made canonical because the temporary folder may be reached
  // through a symbolic link.
  EXPECT_EQ(result.out,
            std::filesystem::canonical(folder.path()).string() + "\nnamed" + std::string(1, '\0'));
}

// With -c and no further words, $0 is the shell's own argv[0], which shows that the path was used
// and argv0 was not.
TEST(RunProcess, APrefixRunsTheProgramByItsPath) {
  ProcessResult result = Shell("echo \"$SUPPORT_TEST_PREFIX $0\"",
                               {.argv0 = "ignored", .prefix = {"env", "SUPPORT_TEST_PREFIX=set"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "set /bin/sh\n");
}

TEST(RunProcess, AKilledChildEndsWith128PlusTheSignal) {
  EXPECT_EQ(Shell("kill -KILL $$").status, 128 + 9);
}

// The status keeps its default of -1, and err carries the text from Start.
TEST(RunProcess, AProgramThatCannotStartSaysSo) {
  ProcessResult result = RunProcess({"/nonexistent/program"});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.err, "cannot run /nonexistent/program: No such file or directory");
}

// The sixth field of stat is the session, which equals the process number for a session leader.
// Opening /dev/tty has to fail, and the "!" turns that failure into exit status 0.
TEST(RunProcess, ANewSessionHasNoControllingTerminal) {
  ProcessResult result = Shell(
      "read -r pid comm state ppid group session rest < /proc/$$/stat;"
      "[ \"$session\" = \"$$\" ] && ! (exec </dev/tty) 2>/dev/null",
      {.newSession = true});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(ChildProcess, AnswersLineByLineAndKeepsWhatItWroteOnStandardError) {
  ChildProcess child(
      {"/bin/sh", "-c",
       "while read -r line; do echo \"got $line\"; echo \"err $line\" >&2; done; exit 5"});
  EXPECT_EQ(child.ask("one"), "got one");
  // Two lines in one write must still come back as two separate answers.
  child.write("two\nthree\n");
  EXPECT_EQ(child.readLine(std::chrono::seconds(30)), "got two");
  EXPECT_EQ(child.readLine(std::chrono::seconds(30)), "got three");
  // The end of input ends the shell's loop, which leads to exit 5. Standard error is compared only
  // after wait, when everything has been written.
  child.closeInput();
  EXPECT_EQ(child.readLine(std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 5);
  EXPECT_EQ(child.errorText(), "err one\nerr two\nerr three\n");
}

TEST(ChildProcess, AChildThatIsSilentOrDoesNotEndRunsOutOfTime) {
  // exec puts sleep in the shell's place, so the kill in wait hits sleep itself and the test does
  // not last a minute.
  ChildProcess child({"/bin/sh", "-c", "exec sleep 60"});
  EXPECT_EQ(child.readLine(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_EQ(child.wait(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(ChildProcess, AProgramThatCannotStartSaysSo) {
  ChildProcess child({"/nonexistent/program"});
  // No pipe was kept, so this returns at once.
  EXPECT_EQ(child.ask("anything", std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_EQ(child.wait(std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(child.errorText(), "cannot run /nonexistent/program: No such file or directory");
}

TEST(ChildProcess, TheGivenTerminalBecomesTheControllingTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal can be opened here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ChildProcess child({"/bin/sh", "-c", "echo on-the-terminal >/dev/tty; echo done"},
                     {.controllingTerminal = ptsname(master)});
  // "done" comes through the pipe, which shows that standard output was not moved to the terminal.
  EXPECT_EQ(child.readLine(std::chrono::seconds(30)), "done") << child.errorText();
  std::string shown;
  pollfd ready{master, POLLIN, 0};
  // The text may come in pieces, so this reads on until a newline, waiting up to 5 seconds for
  // each piece.
  while (shown.find('\n') == std::string::npos && poll(&ready, 1, 5000) > 0) {
    char chunk[256];
    ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    shown.append(chunk, static_cast<std::size_t>(n));
  }
  // The terminal's output processing turns "\n" into "\r\n".
  EXPECT_EQ(shown, "on-the-terminal\r\n");
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  ::close(master);
}

TEST(TemporaryFolder, GoesWithEverythingInIt) {
  std::string path;
  {
    // The inner scope runs the folder's destructor before the path is checked.
    TemporaryFolder folder;
    path = folder.path();
    WriteFile(folder / "a/b/c.txt", "deep");
    EXPECT_EQ(ReadFile(folder / "a/b/c.txt"), "deep");
    EXPECT_EQ(ReadFile(folder.write("top.txt", "one\ntwo\n")), "one\ntwo\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// An empty line in the middle counts, a final newline starts no further line, and an empty text
// has no lines at all.
TEST(Lines, SplitsAtNewlinesWithoutALastEmptyLine) {
  EXPECT_EQ(Lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Lines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
}

}  // namespace
