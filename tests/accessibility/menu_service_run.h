// menu-service run as a subprocess, as the tests of the service share it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

EnvironmentChanges Language(const char* lang);

// The build tree's menu-service with the arguments, in English unless the environment says.
ProcessResult MenuService(std::vector<std::string> arguments, EnvironmentChanges environment = {},
                          std::vector<std::string> prefix = {});

// Whether the text is valid UTF-8.
bool IsUtf8(const std::string& text);
