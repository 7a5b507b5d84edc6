#include "hosts/menu-service/screen_reader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/file_descriptors.h"
#include "platform/foundation_locale.h"

extern char** environ;

namespace {

nlohmann::ordered_json TextOrNull(const Ref<NSString>& text) {
  return text ? nlohmann::ordered_json(text->UTF8String()) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> TextOf(const Ref<NSString>& text) {
  return text ? std::optional<std::string>(text->UTF8String()) : std::nullopt;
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

std::string SpokenWords(const Announcement& announcement, const TraitNames& names) {
  return SpokenWords(TextOf(announcement.label), (announcement.traits & UIAccessibilityTraitButton) != 0,
                     (announcement.traits & UIAccessibilityTraitSelected) != 0, TextOf(announcement.value), names);
}

Speaker::Speaker(std::string program)
    : program_(std::move(program)), voice_(TraitNamesFor(CurrentLanguage()).language) {}

bool Speaker::available() const {
  struct stat info {};
  return stat(program_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(program_.c_str(), X_OK) == 0;
}

bool Speaker::speak(const std::string& text) const {
  if (text.empty()) return true;
  return run(text, -1);
}

bool Speaker::speakToFile(const std::vector<std::string>& texts, const std::string& path,
                          std::string* error) const {
  std::string text;
  for (const std::string& part : texts) {
    if (part.empty()) continue;
    if (!text.empty()) text += "\n";
    text += part;
  }
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + (folder == "." ? "/." : ".") + name + ".XXXXXX";
  int created = mkostemp(temporary.data(), O_CLOEXEC);
  if (created < 0) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // Above the standard descriptors, so that placing it as the child's descriptor 3 is a copy.
  int file = fcntl(created, F_DUPFD_CLOEXEC, 10);
  close(created);
  mode_t mask = umask(0);
  umask(mask);
  if (file >= 0) fchmod(file, 0666 & ~mask);
  bool spoken = file >= 0 && run(text, file);
  struct stat written {};
  // A WAV header alone is 44 bytes: anything less is no speech.
  bool whole = spoken && fstat(file, &written) == 0 && written.st_size > 44;
  if (file >= 0) close(file);
  if (!whole) {
    unlink(temporary.c_str());
    *error = spoken ? "espeak-ng wrote no speech" : "espeak-ng failed";
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool Speaker::run(const std::string& text, int wavFile) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  // The text goes in on standard input, never as an argument, so no text can pass for an
  // option; the child's standard output is kept off ours, which carries the JSON lines, and its
  // complaints (a machine without sound) off our standard error: a failure is our own line.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = {program_, "-v", voice_, "--stdin"};
  if (wavFile >= 0) {
    // espeak-ng opens the path it is given; /dev/fd/3 is the file made for it, whatever the
    // folder holds by the name meanwhile.
    posix_spawn_file_actions_adddup2(&actions, wavFile, 3);
    arguments.push_back("-w");
    arguments.push_back("/dev/fd/3");
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawn(&child, program_.c_str(), &actions, nullptr, argv.data(), environ);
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
