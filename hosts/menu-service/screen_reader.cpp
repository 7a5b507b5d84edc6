#include "screen_reader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/foundation_locale.h"

extern char** environ;

namespace {

nlohmann::ordered_json TextOrNull(const Ref<NSString>& text) {
  return text ? nlohmann::ordered_json(text->UTF8String()) : nlohmann::ordered_json(nullptr);
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = (path != nullptr) ? path : "";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + program;
      struct stat info {};
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

// A voice name made of letters only: the language comes from the environment.
std::string VoiceForLanguage(const std::string& language) {
  if (language.empty()) return "en";
  for (char c : language) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "en";
  }
  return language;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Announcement AskModule(const id& module) {
  Announcement announcement;
  announcement.className = module ? module->className() : "";
  announcement.label = As<NSString>(RTSendMessage(module, "accessibilityLabel").object);
  announcement.traits = RTSendMessage(module, "accessibilityTraits").scalar;
  announcement.value = As<NSString>(RTSendMessage(module, "accessibilityValue").object);
  return announcement;
}

std::string AnnouncementLine(const Announcement& announcement) {
  nlohmann::ordered_json traits = nlohmann::ordered_json::array();
  if ((announcement.traits & UIAccessibilityTraitButton) != 0) traits.push_back("button");
  if ((announcement.traits & UIAccessibilityTraitSelected) != 0) traits.push_back("selected");
  nlohmann::ordered_json line;
  line["class"] = announcement.className;
  line["label"] = TextOrNull(announcement.label);
  line["traits"] = std::move(traits);
  line["value"] = TextOrNull(announcement.value);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Speaker::Speaker() : program_(FindOnPath("espeak-ng")), voice_(VoiceForLanguage(CurrentLanguage())) {}

bool Speaker::speak(const std::string& text) const {
  if (text.empty()) return true;
  if (program_.empty()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  // The text goes in on standard input, never as an argument, so no text can pass for an
  // option; the child's standard output is kept off ours, which carries the JSON lines.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = program_;
  std::string voiceOption = "-v";
  std::string voice = voice_;
  std::string stdinOption = "--stdin";
  char* argv[] = {program.data(), voiceOption.data(), voice.data(), stdinOption.data(), nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, program_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    return false;
  }
  bool written = WriteAll(fds[1], text + "\n");
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
