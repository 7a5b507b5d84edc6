// One request line in, one compact JSON answer out, for the extension's principal class.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/extension/json_writer.h"
#include "platform/topshelf.h"

class ExtensionRequestHandler {
 public:
  // Runs the work of one content request; the host may wrap it, e.g. in one read of its library.
  using ContentBracket = std::function<void(const std::function<void()>& work)>;

  explicit ExtensionRequestHandler(Ref<TVTopShelfContentProvider> provider,
                                   ContentBracket bracket = nullptr)
      : provider_(std::move(provider)), bracket_(std::move(bracket)) {}

  // The answer line without its newline; nothing for a blank line. Malformed and unknown
  // requests get {"error":...}.
  std::optional<std::string> answer(std::string_view line);
  // The same with its newline, in the handler's own buffer, valid until the next call: the room
  // of a carousel's answer is made once, not at every request. Empty for a blank line.
  std::string_view answerLine(std::string_view line);

 private:
  // False, and nothing written, for a blank line.
  bool write(std::string_view line);
  void loadContent();

  Ref<TVTopShelfContentProvider> provider_;
  ContentBracket bracket_;
  JsonWriter json_;
};

// True only for the content request in its plain form: {"request":"loadTopShelfContent"} with
// JSON whitespace around its tokens and no escapes. Every such line is that request to the JSON
// library too; any other line is left to it.
bool IsPlainContentRequest(std::string_view line);

// The answer for a request line too long to read.
std::string ExtensionErrorAnswer(const std::string& message);
