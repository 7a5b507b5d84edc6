/*
 * Changes this process's own environment on construction and restores it on destruction, by
 * running the same routine over the saved values.
 */
#include "tests/support/environment.h"

#include <stdlib.h>

namespace {

void Apply(const EnvironmentChanges& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const EnvironmentChanges& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = getenv(name.c_str());
    // An unset variable is saved without a value, so restoring removes it instead of leaving it
    // empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  Apply(changes);
}

ScopedEnvironment::~ScopedEnvironment() {
  Apply(saved_);
}
