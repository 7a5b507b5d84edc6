/*
 * Lets an alert and the request loop take turns on one input. post() writes the alert as one JSON
 * line; receive() then reads through RequestLines::next() and returns the answer, or puts a line
 * that is none back with giveBack(), so that the following next() delivers it.
 */
#include "platform/extension/request_lines.h"

#include <nlohmann/json.hpp>

#include "lib/json_input.h"
#include "platform/extension/json_writer.h"

namespace {

void WriteText(JsonWriter& json, const std::optional<std::string>& text) {
  if (text) {
    json.string(*text);
  } else {
    json.null();
  }
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

bool RequestLines::next(std::string* line, bool* tooLong) {
  if (given_) {
    *line = std::move(*given_);
    *tooLong = givenTooLong_;
    // Moving the string out leaves the optional set, so without this the same slot would be served
    // again.
    given_.reset();
    return true;
  }
  return read_(line, tooLong);
}

// There is one slot: a second line given back before next() would replace the first.
void RequestLines::giveBack(std::string line, bool tooLong) {
  given_ = std::move(line);
  givenTooLong_ = tooLong;
}

std::string AlertLine(const UserNotificationTexts& texts) {
  JsonWriter json;
  json.beginObject();
  json.key("alert");
  json.beginObject();
  json.key("header");
  WriteText(json, texts.header);
  json.key("message");
  WriteText(json, texts.message);
  json.key("defaultButton");
  WriteText(json, texts.defaultButton);
  json.key("alternateButton");
  WriteText(json, texts.alternateButton);
  json.key("otherButton");
  WriteText(json, texts.otherButton);
  json.endObject();
  json.endObject();
  return json.take();
}

std::optional<CFOptionFlags> ParseAlertResponse(const std::string& line) {
  // Whatever the line holds, it is at worst no answer.
  nlohmann::json answer;
  std::string error;
  if (!ParseJson(line, &answer, &error) || !answer.is_object()) return std::nullopt;
  auto found = answer.find("alertResponse");
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  const std::string& response = found->get_ref<const std::string&>();
  // The words are matched exactly, so "Default" is no answer; other members of the object are
  // ignored.
  if (response == "default") return kCFUserNotificationDefaultResponse;
  if (response == "alternate") return kCFUserNotificationAlternateResponse;
  if (response == "other") return kCFUserNotificationOtherResponse;
  if (response == "cancel") return kCFUserNotificationCancelResponse;
  return std::nullopt;
}

bool JsonLinesAlertChannel::post(const UserNotificationTexts& texts) {
  if (!writeLine_(AlertLine(texts) + "\n")) {
    writeFailed_ = true;
    return false;
  }
  return true;
}

std::optional<CFOptionFlags> JsonLinesAlertChannel::receive() {
  std::string line;
  bool tooLong = false;
  while (lines_->next(&line, &tooLong)) {
    // A line past the bound comes back empty, so without the tooLong test it would look blank and
    // be dropped instead of being served as a request.
    if (!tooLong && IsBlank(line)) continue;
    std::optional<CFOptionFlags> response = tooLong ? std::nullopt : ParseAlertResponse(line);
    if (!response) lines_->giveBack(std::move(line), tooLong);
    return response;
  }
  return std::nullopt;
}
