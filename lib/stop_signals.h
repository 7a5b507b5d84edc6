// A server's end on SIGINT or SIGTERM, waited for by one thread of its own. Both signals are
// taken back to their default first (a shell's background job ignores SIGINT, and an ignored
// signal would never arrive) and blocked, so that every thread started later inherits the mask
// and none of them is ended by the signal.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

class StopSignals {
 public:
  // Call before the process starts any thread.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Finishes the wait when it is still running.
  ~StopSignals();

  // Starts the thread that waits for one of the signals and then calls stop.
  void start(std::function<void()> stop);
  // Wakes the wait as a signal would, when the server ended by itself, and joins the thread;
  // stop has been called once when this returns.
  void finish();

 private:
  sigset_t endings_;
  std::thread waiter_;
};
