// What the screen reader asks of a module and how it reports the answers: one JSON line, and
// speech through espeak-ng when that is installed.
#pragma once

#include <ostream>
#include <string>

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

// Speaks texts with espeak-ng in the current language, one text at a time.
class Speaker {
 public:
  // Looks espeak-ng up on PATH.
  Speaker();
  bool available() const { return !program_.empty(); }
  // Waits until the text is spoken. Empty texts are skipped. False when espeak-ng could not be
  // run or failed.
  bool speak(const std::string& text) const;

 private:
  std::string program_;
  std::string voice_;
};
