/*
 * Starts the menu-service binary as a child process in a chosen locale, and checks captured bytes
 * for valid UTF-8.
 */
#include "tests/accessibility/menu_service_run.h"

#include "platform/foundation.h"

EnvironmentChanges Language(const char* lang) {
  // LC_ALL and LC_MESSAGES outrank LANG in the locale lookup, so neither is given a value.
  return {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}};
}

ProcessResult MenuService(std::vector<std::string> arguments, EnvironmentChanges environment,
                          std::vector<std::string> prefix) {
  arguments.insert(arguments.begin(), MENU_SERVICE);
  if (environment.empty()) environment = Language("en_US.UTF-8");
  return RunProcess(arguments, {.environment = environment, .prefix = prefix});
}

bool IsUtf8(const std::string& text) {
  return NSString::stringWithBytes(text.data(), text.size(), NSUTF8StringEncoding) != nullptr;
}
