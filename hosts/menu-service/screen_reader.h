// What the screen reader asks of a module and how it reports the answers: one JSON line, and
// speech through espeak-ng when that is installed.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hosts/menu-service/spoken_words.h"
#include "platform/accessibility.h"

struct Announcement {
  std::string className;
  Ref<NSString> label;
  UIAccessibilityTraits traits = 0;
  Ref<NSString> value;
};

// Asks label, traits and value, in that order.
Announcement AskModule(const id& module);

// {"class":S,"label":S|null,"traits":[...],"value":S|null}, compact; traits named "button" and
// "selected", in that order.
std::string AnnouncementLine(const Announcement& announcement);

// The words the screen reader speaks for the announcement.
std::string SpokenWords(const Announcement& announcement, const TraitNames& names);

// The speech program. Always by this path: the service may run as root, and PATH is not its own.
inline constexpr const char* kEspeakProgram = "/usr/bin/espeak-ng";

// Speaks texts with espeak-ng in the language of the current trait names table, one text at a time,
// or writes them as one WAV file. The process ignores SIGPIPE, so that a program that quits early
// is only a failure of it.
class Speaker {
 public:
  explicit Speaker(std::string program = kEspeakProgram);
  bool available() const;
  // Waits until the text is spoken. Empty texts are skipped. False when espeak-ng could not be
  // run or failed.
  bool speak(const std::string& text) const;
  // Writes the speech of the texts, one after another, as a WAV file at path: a temporary file
  // beside it, renamed over it once espeak-ng has written it whole, so that a failure leaves no
  // partial file. False, with *error set, when it could not.
  bool speakToFile(const std::vector<std::string>& texts, const std::string& path,
                   std::string* error) const;

 private:
  // Runs the program on the text with its standard input a pipe; with a WAV descriptor >= 0,
  // the speech goes there instead of the sound card.
  bool run(const std::string& text, int wavFile) const;

  std::string program_;
  std::string voice_;
};
