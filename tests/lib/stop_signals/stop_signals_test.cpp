#include "lib/stop_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  int signal;          // sent once the child waits; 0: the server ends by itself
  bool ignoredBefore;  // the signal ignored by whoever started the child
};

// The child as a server: the helper first, then a thread of the server's, then the wait. It
// writes "R" once waiting and "S" for each call of stop; it ends with status 0 unless a
// signal ended it.
[[noreturn]] void Serve(const Case& c, int report) {
  if (c.ignoredBefore) signal(c.signal, SIG_IGN);
  std::atomic<bool> stopped{false};
  {
    StopSignals endings;
    std::thread worker([&stopped] {
      while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    endings.start([&stopped, report] {
      stopped = true;
      (void)!write(report, "S", 1);
    });
    (void)!write(report, "R", 1);
    for (int i = 0; c.signal != 0 && !stopped && i < 10000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    endings.finish();
    stopped = true;
    worker.join();
  }
  _exit(0);
}

class StopSignalsTest : public ::testing::TestWithParam<Case> {};

TEST_P(StopSignalsTest, StopIsCalledOnceAndNoThreadIsEndedByTheSignal) {
  const Case& c = GetParam();
  int pipe_[2];
  ASSERT_EQ(pipe(pipe_), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_[0]);
    Serve(c, pipe_[1]);
  }
  close(pipe_[1]);
  std::string said;
  char byte = 0;
  if (read(pipe_[0], &byte, 1) == 1) said += byte;
  if (c.signal != 0) kill(child, c.signal);
  while (read(pipe_[0], &byte, 1) == 1) said += byte;
  close(pipe_[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(said, "RS");
}

INSTANTIATE_TEST_SUITE_P(Endings, StopSignalsTest,
                         ::testing::Values(Case{"Terminated", SIGTERM, false},
                                           Case{"InterruptedThoughIgnoredBefore", SIGINT, true},
                                           Case{"EndedByItself", 0, false}),
                         [](const ::testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
