/*
 * One thread runs the queued jobs in order, each outside the mutex, and with none left polls an
 * eventfd beside the descriptor and deadline the owner's watch names. Posting and finishing change
 * the deque under the mutex and then write the eventfd, which ends that poll. busy_ is false only
 * around the poll, which is when a caller may run early on its own thread.
 */
#include "hosts/home-screen/child_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

ChildQueue::ChildQueue(std::function<Watch()> watch, std::function<void()> wake)
    : watch_(std::move(watch)),
      wake_(std::move(wake)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

ChildQueue::~ChildQueue() {
  finish({});
  join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChildQueue::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_) return;
    jobs_.push_back(std::move(job));
  }
  notify();
}

void ChildQueue::post(std::function<void()> job, const std::function<void()>& early) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_) return;
    // early runs with the mutex held, and the thread needs the mutex before its next job or wake,
    // so the two cannot overlap. early must not post to this queue, or it deadlocks.
    if (!busy_ && jobs_.empty()) early();
    jobs_.push_back(std::move(job));
  }
  notify();
}

void ChildQueue::finish(std::function<void()> last) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first finish wins: the destructor's empty one does not drop a last job given before.
    if (finishing_) return;
    finishing_ = true;
    jobs_.clear();
    if (last) jobs_.push_back(std::move(last));
  }
  notify();
}

void ChildQueue::join() {
  if (thread_.joinable()) thread_.join();
}

void ChildQueue::notify() {
  std::uint64_t one = 1;
  // A full counter already wakes the thread.
  [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void ChildQueue::run() {
  while (true) {
    std::function<void()> job;
    bool finishing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      finishing = finishing_;
      busy_ = true;
    }
    if (job) {
      job();
      continue;
    }
    if (finishing) return;

    Watch watch = watch_();
    int timeout = -1;
    if (watch.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *watch.deadline - std::chrono::steady_clock::now());
      // A deadline already 5 ms past gives 0, so poll returns at once; negative would mean no
      // timeout.
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A job posted while watch_ ran is seen here, before the thread counts as idle.
      if (!jobs_.empty() || finishing_) continue;
      busy_ = false;
    }
    pollfd ready[2] = {{wakeFd_, POLLIN, 0}, {watch.fd, POLLIN, 0}};
    int polled = ::poll(ready, watch.fd >= 0 ? 2 : 1, timeout);
    if (polled < 0 && errno == EINTR) continue;
    if (ready[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t read = ::read(wakeFd_, &count, sizeof count);
    }
    if (polled == 0 || (watch.fd >= 0 && ready[1].revents != 0)) {
      // A job posted meanwhile runs first: what it began early must not be undone under it.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!jobs_.empty()) continue;
        busy_ = true;
      }
      wake_();
    }
  }
}
