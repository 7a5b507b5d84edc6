// Speech made by espeak-ng as a WAV file, for the browser to play.
#pragma once

#include <chrono>
#include <string>

struct SpeechFile {
  bool made = false;
  std::string wav;    // the file's bytes
  std::string error;  // why there is none
};

// Runs exactly `program -v voice -w FILE`, the words alone on its standard input, FILE a new
// regular file in a private temporary folder made in parent; the folder is removed before this
// returns. A
// program that runs past the timeout is ended with SIGKILL. The voice must be a plain language
// tag (letters, digits, "-", "_").
SpeechFile MakeSpeechFile(const std::string& program, const std::string& voice,
                          const std::string& words, std::chrono::milliseconds timeout,
                          const std::string& parent = "/tmp");
