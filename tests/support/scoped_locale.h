// The locale variables changed for one scope, for a test that switches language in its own
// process: what the process read of them is dropped when the scope begins and again when the
// variables are put back, so that the calls inside and after it read them afresh.
#pragma once

#include <optional>

#include "platform/foundation_locale.h"
#include "tests/support/environment.h"

class ScopedLocale {
 public:
  explicit ScopedLocale(const EnvironmentChanges& changes) : environment_(std::in_place, changes) {
    ResetCurrentLocaleForTesting();
  }
  ~ScopedLocale() {
    environment_.reset();
    ResetCurrentLocaleForTesting();
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::optional<ScopedEnvironment> environment_;
};
