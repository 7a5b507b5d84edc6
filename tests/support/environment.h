// Environment variables changed for one scope, as a test needs them, and put back at its end.
#pragma once

#include "tests/support/process.h"

class ScopedEnvironment {
 public:
  // Sets each variable that has a value and removes each that has none.
  explicit ScopedEnvironment(const EnvironmentChanges& changes);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  EnvironmentChanges saved_;
};
