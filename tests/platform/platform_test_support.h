// What the platform tests and the top-shelf tests share: a defaults file, the log captured in
// memory, and short strings.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/log.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/scoped_locale.h"

// Writes a property list of boolean settings, replacing the file so that a reader sees the change.
void WriteDefaults(const std::string& path, const std::map<std::string, bool>& settings);

std::string LevelName(LogLevel level);
// "LEVEL: MESSAGE" for every captured line, in order.
std::vector<std::string> LogLines(const MemoryLogSink& sink);

Ref<NSString> S(const char* text);
