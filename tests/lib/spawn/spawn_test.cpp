/*
 * Starts a probe program through spawn_child and compares the report it writes with what the
 * request asked for. The fixture builds requests and runs them to the end, while the helpers list
 * the caller's own descriptors and pick report lines by prefix. The tests go from what a child
 * receives by default, through descriptors moved to chosen numbers and requests that fail with a
 * negative errno, to waiting with a deadline. Signal settings and the environment belong to the
 * test process, so tests that change them put them back before they compare the report.
 */
#include "lib/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the link that /proc keeps for the descriptor. readlink adds no terminator, so the text is
// cut by the returned length; a closed descriptor gives an empty string.
std::string TargetOf(int fd) {
  char target[4096] = {};
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// F_GETFD fails on a closed number, which makes it a cheap test for open ones. The target is
// listed beside the number, so two snapshots also differ when a number was closed and reused for
// another file. Descriptors from 1024 up are not seen.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.push_back(std::to_string(fd) + " " + TargetOf(fd));
  }
  return fds;
}

// The probe's report lines that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string& report, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(report)) {
    // With a start position of 0, rfind can match at the beginning of the line and nowhere else.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

class SpawnTest : public ::testing::Test {
 protected:
  // The first argument is the child's argv[0], the second tells the probe where to write its
  // report, and `more` follows: {"exit", "3"} gives spawn_probe, the report path, exit, 3.
  SpawnRequest Probe(std::vector<std::string> more = {}) {
    SpawnRequest request;
    request.program = SPAWN_PROBE;
    request.arguments = {"spawn_probe", report_};
    request.arguments.insert(request.arguments.end(), more.begin(), more.end());
    return request;
  }

  // Runs the request to its end; the probe's report.
  std::string Run(const SpawnRequest& request) {
    pid_t pid = -1;
    int rc = spawn_child(request, &pid);
    EXPECT_EQ(rc, 0) << std::strerror(-rc);
    if (rc != 0) return {};
    // -1 does not satisfy WIFEXITED, so a status that spawn_wait leaves unset fails the check
    // below.
    int status = -1;
    EXPECT_EQ(spawn_wait(pid, Clock::now() + std::chrono::seconds(60), &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ReadFile(report_);
  }

  // Must stay declared before report_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TemporaryFolder folder_;
  std::string report_ = folder_ / "report";
};

// What the caller blocked, ignored or left open without close-on-exec stays with the caller.
TEST_F(SpawnTest, ChildGetsOnlyItsArgumentsEnvironmentAndNullStreams) {
  int leaked = open("/dev/zero", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked signal and an ignored one both pass through fork and exec by default, so they would
  // show in the child's signal masks if the start did not reset them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &saved), 0);

  SpawnRequest request = Probe();
  // The space and the shell characters must come back unchanged, which shows that no shell splits
  // or expands the arguments.
  request.arguments.push_back("two words");
  request.arguments.push_back("$HOME;*");
  request.environment = {"A=1", "B=two words"};
  std::string report = Run(request);

  // Restored before the comparisons, because a failing ASSERT returns from the test at once.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR2, &saved, nullptr);
  close(leaked);

  EXPECT_EQ(LinesStarting(report, "arg "),
            (std::vector<std::string>{"arg spawn_probe", "arg " + report_, "arg two words",
                                      "arg $HOME;*"}));
  EXPECT_EQ(LinesStarting(report, "env "),
            (std::vector<std::string>{"env A=1", "env B=two words"}));
  EXPECT_EQ(LinesStarting(report, "fd "),
            (std::vector<std::string>{"fd 0 /dev/null r", "fd 1 /dev/null w", "fd 2 /dev/null w"}));
  // The C library keeps signals 32 and 33 for itself: no program can set their disposition.
  const unsigned long long kLibraryOwn = 3ULL << 31;
  // In these masks signal n is bit n - 1, so 3 << 31 covers bits 31 and 32, signals 32 and 33.
  // substr(8) skips the label in front of the hexadecimal digits.
  std::vector<std::string> signals = LinesStarting(report, "Sig");
  ASSERT_EQ(signals.size(), 2u) << report;
  EXPECT_EQ(std::stoull(signals[0].substr(8), nullptr, 16), 0u) << signals[0];
  EXPECT_EQ(std::stoull(signals[1].substr(8), nullptr, 16) & ~kLibraryOwn, 0u) << signals[1];
  EXPECT_EQ(LinesStarting(report, "stdin"), (std::vector<std::string>{"stdin "}));
}

TEST_F(SpawnTest, EmptyEnvironmentGivesTheChildNone) {
  ASSERT_EQ(setenv("SPAWN_TEST_VARIABLE", "set", 1), 0);
  std::string report = Run(Probe());
  unsetenv("SPAWN_TEST_VARIABLE");
  EXPECT_EQ(LinesStarting(report, "env "), std::vector<std::string>{});
  // Shows that a report was written at all; an empty one would satisfy the check for missing env
  // lines too.
  EXPECT_NE(report.find("arg spawn_probe"), std::string::npos);
}

// Descriptors given at numbers the child uses for others, or at their own number, arrive as
// given: no action overwrites a source before it is placed, none keeps its close-on-exec flag.
TEST_F(SpawnTest, DescriptorsArriveWhereAskedWhateverTheirNumbers) {
  std::string a = folder_.write("a", "");
  std::string b = folder_.write("b", "");
  std::string c = folder_.write("c", "");
  int words[2];
  ASSERT_EQ(pipe2(words, O_CLOEXEC), 0);
  ASSERT_EQ(write(words[1], "words", 5), 5);
  // With the last write end closed, the child meets the end of the input after "words" and does
  // not wait for more.
  close(words[1]);
  ASSERT_EQ(dup3(open(a.c_str(), O_RDONLY | O_CLOEXEC), 40, O_CLOEXEC), 40);
  ASSERT_EQ(dup3(open(b.c_str(), O_WRONLY | O_CLOEXEC), 41, O_CLOEXEC), 41);
  ASSERT_EQ(dup3(open(c.c_str(), O_RDWR | O_CLOEXEC), 30, O_CLOEXEC), 30);
  std::vector<std::string> before = OpenDescriptors();

  SpawnRequest request = Probe();
  request.standard[0] = words[0];
  request.standard[1] = kSpawnNull;
  request.standard[2] = kSpawnInherit;
  // Each pair is the caller's number, then the child's. 40 holds a and 41 holds b, so the swap
  // must give b at 40 and a at 41; placing one directly over the other would lose a file.
  request.extra = {{30, 30}, {40, 41}, {41, 40}, {STDOUT_FILENO, 5}};
  std::string report = Run(request);

  EXPECT_EQ(OpenDescriptors(), before) << "the start left descriptors open in the caller";
  // Taken while the pipe is still open, since the link vanishes with the descriptor.
  std::string stdinLine = "fd 0 " + TargetOf(words[0]) + " r";
  for (int fd : {words[0], 30, 40, 41}) close(fd);
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a pipe as standard input", stdinLine},
      {"the null device as standard output", "fd 1 /dev/null w"},
      {"the caller's standard error", "fd 2 " + TargetOf(STDERR_FILENO) + " w"},
      {"the caller's standard output, whose number the null device takes",
       "fd 5 " + TargetOf(STDOUT_FILENO) + " w"},
      {"a descriptor at its own number", "fd 30 " + c + " rw"},
      {"one of a swapped pair", "fd 40 " + b + " w"},
      {"the other of a swapped pair", "fd 41 " + a + " r"},
  };
  std::vector<std::string> fds = LinesStarting(report, "fd ");
  for (const Case& expected : cases) {
    EXPECT_NE(std::find(fds.begin(), fds.end(), expected.line), fds.end())
        << expected.what << ": " << expected.line << "\nin\n"
        << report;
  }
  // The loop proves that the expected lines are there; the equal count proves that nothing else
  // reached the child.
  EXPECT_EQ(fds.size(), std::size(cases)) << report;
  EXPECT_EQ(LinesStarting(report, "stdin"), (std::vector<std::string>{"stdin words"}));
}

TEST_F(SpawnTest, RequestsThatCannotStartAnswerAnErrorAndStartNothing) {
  struct Case {
    const char* name;
    void (*change)(SpawnRequest&);
    int error;
  };
  const Case cases[] = {
      {"missing program", [](SpawnRequest& r) { r.program = "/nonexistent/program"; }, ENOENT},
      {"not executable", [](SpawnRequest& r) { r.program = "/etc/passwd"; }, EACCES},
      {"no arguments", [](SpawnRequest& r) { r.arguments.clear(); }, EINVAL},
      {"environment entry without =", [](SpawnRequest& r) { r.environment = {"A"}; }, EINVAL},
      {"standard value neither descriptor nor kind", [](SpawnRequest& r) { r.standard[1] = -7; },
       EINVAL},
      {"extra at a standard number",
       [](SpawnRequest& r) {
         r.extra = {{STDERR_FILENO, 2}};
       },
       EINVAL},
      {"extra at too high a number",
       [](SpawnRequest& r) {
         // The limit is exclusive: kSpawnMaxChild itself is already refused.
         r.extra = {{STDERR_FILENO, kSpawnMaxChild}};
       },
       EINVAL},
      {"two extra at one number",
       [](SpawnRequest& r) {
         r.extra = {{STDERR_FILENO, 3}, {STDOUT_FILENO, 3}};
       },
       EINVAL},
      {"closed descriptor above the numbers", [](SpawnRequest& r) { r.standard[0] = 900; }, EBADF},
      {"closed descriptor among the numbers",
       [](SpawnRequest& r) {
         r.extra = {{60, 61}};
       },
       EBADF},
      {"missing null device", [](SpawnRequest& r) { r.nullDevice = "/nonexistent/null"; }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request = Probe();
    c.change(request);
    pid_t pid = -1;
    EXPECT_EQ(spawn_child(request, &pid), -c.error);
    EXPECT_EQ(pid, -1);
    errno = 0;
    // ECHILD means that the caller has no child left, neither running nor waiting to be reaped. A
    // running one would make WNOHANG return 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(SpawnTest, WaitReapsOrEndsTheChildAtTheDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::chrono::milliseconds limit;
    int answer;
    int status;  // exit status, or 128 + the signal
  };
  const Case cases[] = {
      {"exits in time", {"exit", "3"}, std::chrono::seconds(60), 0, 3},
      {"outlives the deadline",
       {"sleep"},
       std::chrono::milliseconds(200),
       -ETIMEDOUT,
       128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = -1;
    ASSERT_EQ(spawn_child(Probe(c.mode), &pid), 0);
    int status = -1;
    EXPECT_EQ(spawn_wait(pid, Clock::now() + c.limit, &status), c.answer);
    // Folds both endings into one number: exit status 3 stays 3, and an end by SIGKILL, signal 9,
    // becomes 137. The status is filled in even when the answer is -ETIMEDOUT.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.status);
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was not reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  int status = 0;
  // A process is not its own child, so this wait has nothing to reap.
  EXPECT_EQ(spawn_wait(getpid(), Clock::now(), &status), -ECHILD);
}

}  // namespace
