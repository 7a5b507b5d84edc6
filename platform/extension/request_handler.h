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
  // The same written into `out`, whose room is kept from one answer to the next (a carousel's
  // answer is large enough that making its room anew costs more than the rest of the
  // allocations of a request); false, and `out` untouched, for a blank line.
  bool answerInto(std::string_view line, std::string* out);

 private:
  void loadContent(std::string* out);

  Ref<TVTopShelfContentProvider> provider_;
};

// The answer for a request line too long to read.
std::string ExtensionErrorAnswer(const std::string& message);
