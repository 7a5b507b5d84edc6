// The requests for one child process (a language's extension host, a menu service), run one at
// a time and in order on a thread of their own, so that a request waits only for its own child
// and a stuck child holds up no one else. While no request runs, the thread watches what its
// owner names (the child's end, a deadline) and calls the owner back when it comes.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class ChildQueue {
 public:
  struct Watch {
    int fd = -1;  // readable when the owner should be called: the child's process descriptor
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  // `watch` says what to wait for while idle, `wake` is called when it came; both run on the
  // queue's thread, between jobs.
  ChildQueue(std::function<Watch()> watch, std::function<void()> wake);
  // Drops the jobs not yet started and ends the thread (after the job that runs).
  ~ChildQueue();
  ChildQueue(const ChildQueue&) = delete;
  ChildQueue& operator=(const ChildQueue&) = delete;

  // Runs the job after those already queued; dropped once finish() was called.
  void post(std::function<void()> job);
  // The same; and when no job runs or waits and the thread is idle, `early` runs first, on the
  // caller's thread, while the queue's thread does nothing, so that the caller may begin what the
  // job finishes without waiting for the thread to wake.
  void post(std::function<void()> job, const std::function<void()>& early);
  // Drops the jobs not yet started, runs this one last and ends the thread; returns at once.
  void finish(std::function<void()> last);
  // Waits for the thread to end.
  void join();

 private:
  void run();
  void notify();

  std::function<Watch()> watch_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool finishing_ = false;
  // The thread runs a job, its owner's watch or wake, or is about to.
  bool busy_ = true;
  int wakeFd_ = -1;
  std::thread thread_;
};
