#include "lib/stop_signals.h"

#include <pthread.h>

#include <utility>

StopSignals::StopSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigemptyset(&endings_);
  sigaddset(&endings_, SIGINT);
  sigaddset(&endings_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endings_, nullptr);
}

StopSignals::~StopSignals() {
  finish();
}

void StopSignals::start(std::function<void()> stop) {
  finish();
  waiter_ = std::thread([this, stop = std::move(stop)] {
    int signal = 0;
    sigwait(&endings_, &signal);
    stop();
  });
}

void StopSignals::finish() {
  if (!waiter_.joinable()) return;
  // Sent to the waiter alone: the signal is blocked everywhere, and sigwait takes it.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}
