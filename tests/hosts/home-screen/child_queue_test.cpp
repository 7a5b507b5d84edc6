// A child's queue lets its poster begin a job's work early, on the poster's own thread: only while
// nothing of the queue's runs (no job, no wake of its owner), so that what was begun is never
// undone under it, and always then, so that an idle child is reached without a wake-up.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "hosts/home-screen/child_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(ChildQueueTest, WorkBegunEarlyRunsOnlyWhileTheQueueIsIdle) {
  int watched = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(watched, 0);
  std::atomic<bool> inside{false};
  std::promise<void> wakeEntered;
  std::promise<void> wakeMayEnd;
  std::shared_future<void> wakeEnds = wakeMayEnd.get_future().share();
  ChildQueue queue(
      [&] {
        return ChildQueue::Watch{watched, std::nullopt};
      },
      [&] {
        std::uint64_t count;
        [[maybe_unused]] ssize_t read = ::read(watched, &count, sizeof count);
        inside = true;
        wakeEntered.set_value();
        wakeEnds.wait();
        inside = false;
      });

  struct Ran {
    std::atomic<bool> early{false};
    std::atomic<bool> earlyBesideTheQueue{false};
    std::thread::id earlyThread;
    std::promise<bool> job;  // whether the early work came before the job
  };
  auto post = [&](Ran& ran) {
    queue.post([&] { ran.job.set_value(ran.early.load()); },
               [&] {
                 ran.earlyBesideTheQueue = inside.load();
                 ran.earlyThread = std::this_thread::get_id();
                 ran.early = true;
               });
  };

  // While the owner's wake runs: nothing early, and the job after the wake.
  std::uint64_t one = 1;
  ASSERT_EQ(::write(watched, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  wakeEntered.get_future().wait();
  Ran duringWake;
  post(duringWake);
  EXPECT_FALSE(duringWake.early);
  wakeMayEnd.set_value();
  EXPECT_FALSE(duringWake.job.get_future().get());

  // While a job runs, and for the job queued behind it: nothing early.
  std::promise<void> jobStarted, jobMayEnd;
  queue.post([&] {
    inside = true;
    jobStarted.set_value();
    jobMayEnd.get_future().wait();
    inside = false;
  });
  jobStarted.get_future().wait();
  Ran duringJob, behindIt;
  post(duringJob);
  post(behindIt);
  EXPECT_FALSE(duringJob.early);
  EXPECT_FALSE(behindIt.early);
  jobMayEnd.set_value();
  EXPECT_FALSE(duringJob.job.get_future().get());
  EXPECT_FALSE(behindIt.job.get_future().get());

  // Idle (once its thread has gone back to waiting): at once, on the poster's thread, first.
  bool reached = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    Ran idle;
    post(idle);
    reached = idle.early;
    bool earlyFirst = idle.job.get_future().get();
    if (!reached) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_TRUE(earlyFirst);
    EXPECT_EQ(idle.earlyThread, std::this_thread::get_id());
    EXPECT_FALSE(idle.earlyBesideTheQueue);
  }
  EXPECT_TRUE(reached);
  queue.finish({});
  queue.join();
  ::close(watched);
}

}  // namespace
