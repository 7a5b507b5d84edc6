// The lines of the host's standard input, shared by the request loop and the alert that waits
// for its answer there: a line that is no answer goes back and is served as the next request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/user_notification.h"

// Reads the next line: false at the end of input; a line past the bound comes back empty with
// *tooLong set.
using ReadInputLine = std::function<bool(std::string* line, bool* tooLong)>;

class RequestLines {
 public:
  explicit RequestLines(ReadInputLine read) : read_(std::move(read)) {}

  // The next line: the one given back, if any, else a fresh one.
  bool next(std::string* line, bool* tooLong);
  // The line is read again by the next call of next().
  void giveBack(std::string line, bool tooLong);

 private:
  ReadInputLine read_;
  std::optional<std::string> given_;
  bool givenTooLong_ = false;
};

// The alert line on standard output and its answer on standard input:
//   {"alert":{"header":S,"message":S,"defaultButton":S,"alternateButton":S,"otherButton":S}}
//   {"alertResponse":"default"|"alternate"|"other"|"cancel"}
// Blank lines are skipped while waiting; any other line leaves the alert unanswered and is
// served as the next request.
class JsonLinesAlertChannel : public HostAlertChannel {
 public:
  // writeLine writes one line (its newline included) and answers false when the write failed.
  JsonLinesAlertChannel(RequestLines* lines, std::function<bool(const std::string&)> writeLine)
      : lines_(lines), writeLine_(std::move(writeLine)) {}

  bool post(const UserNotificationTexts& texts) override;
  std::optional<CFOptionFlags> receive() override;

  // An alert line could not be written: the host's output is broken.
  bool writeFailed() const { return writeFailed_; }

 private:
  RequestLines* lines_;
  std::function<bool(const std::string&)> writeLine_;
  bool writeFailed_ = false;
};

// The alert's line as the host writes it, without its newline.
std::string AlertLine(const UserNotificationTexts& texts);
// The response word of an answer line; nothing when the line is no answer.
std::optional<CFOptionFlags> ParseAlertResponse(const std::string& line);
