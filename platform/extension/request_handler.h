// One request line in, one compact JSON answer out, for the extension's principal class.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/topshelf.h"

class ExtensionRequestHandler {
 public:
  explicit ExtensionRequestHandler(Ref<TVTopShelfContentProvider> provider) : provider_(std::move(provider)) {}

  // The answer line without its newline; nothing for a blank line. Malformed and unknown
  // requests get {"error":...}.
  std::optional<std::string> answer(std::string_view line);

 private:
  std::string loadContent();

  Ref<TVTopShelfContentProvider> provider_;
};

// The answer for a request line too long to read.
std::string ExtensionErrorAnswer(const std::string& message);
