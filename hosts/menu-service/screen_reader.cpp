#include "hosts/menu-service/screen_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/atomic_file.h"
#include "lib/file_descriptors.h"
#include "lib/spawn.h"
#include "platform/foundation_locale.h"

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
  return SpokenWords(
      TextOf(announcement.label), (announcement.traits & UIAccessibilityTraitButton) != 0,
      (announcement.traits & UIAccessibilityTraitSelected) != 0, TextOf(announcement.value), names);
}

Speaker::Speaker(std::string program)
    : program_(std::move(program)), voice_(TraitNamesFor(CurrentLanguage()).language) {}

bool Speaker::available() const {
  struct stat info {};
  return stat(program_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(program_.c_str(), X_OK) == 0;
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
  AtomicFile file;
  if (int rc = file.create(path); rc != 0) {
    *error = "cannot create " + path + ": " + std::strerror(-rc);
    return false;
  }
  bool spoken = run(text, file.fd());
  struct stat written {};
  // A WAV header alone is 44 bytes: anything less is no speech.
  if (!spoken || fstat(file.fd(), &written) != 0 || written.st_size <= 44) {
    *error = spoken ? "espeak-ng wrote no speech" : "espeak-ng failed";
    return false;
  }
  if (int rc = file.commit(); rc != 0) {
    *error = "cannot write " + path + ": " + std::strerror(-rc);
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
  SpawnRequest request;
  request.program = program_;
  request.arguments = {program_, "-v", voice_, "--stdin"};
  request.environment = spawn_inherited_environment();
  request.standard[0] = fds[0];
  if (wavFile >= 0) {
    // espeak-ng opens the path it is given; /dev/fd/3 is the file made for it, whatever the
    // folder holds by the name meanwhile.
    request.extra = {{wavFile, 3}};
    request.arguments.push_back("-w");
    request.arguments.push_back("/dev/fd/3");
  }
  pid_t child = 0;
  int spawned = spawn_child(request, &child);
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
