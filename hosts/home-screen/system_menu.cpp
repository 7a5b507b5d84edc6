/*
 * Keeps the menu's modules as JSON and turns them into a menu or a spoken WAV through one child
 * process per language. A request method works on a copy of the module list taken under
 * stateMutex_, so that lock is never held while a service is waited for. select() and play()
 * change the shared list first and then have every module announced again; the change stays even
 * when the service then fails. The exchanges with a service block, so callers run them through
 * post(), on the queue of the language concerned.
 */
#include "hosts/home-screen/system_menu.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "hosts/home-screen/speech_file.h"
#include "hosts/menu-service/module_descriptions.h"
#include "hosts/menu-service/spoken_words.h"
#include "lib/json_input.h"

namespace {

using Json = nlohmann::ordered_json;

// select() and play() change only modules whose class equals one of these names exactly.
constexpr const char* kPersonModule = "QorlPeoplePickerPersonModule";
constexpr const char* kNowPlayingModule = "QorlNowPlayingModule";

// Without indentation the result is a single line, since line breaks inside strings are escaped;
// announce() relies on this to send one module as one line. Bytes that are not valid UTF-8 are
// replaced, where the library's default would throw.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorBody(const std::string& message) {
  return Dump(Json({{"error", message}}));
}

MenuAnswer Error(int status, const std::string& message) {
  return {status, ErrorBody(message)};
}

// Empty for malformed JSON and equally for valid JSON that is no object, such as [1], so callers
// can look up members without another check.
std::optional<Json> BodyObject(const std::string& body) {
  Json parsed;
  std::string error;
  if (!ParseJson(body, &parsed, &error) || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool IsClass(const Json& module, const char* name) {
  auto found = module.find("class");
  return found != module.end() && found->is_string() && found->get<std::string>() == name;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The text of an announcement's member, when it is a string.
std::optional<std::string> TextMember(const Json& announcement, const char* name) {
  auto found = announcement.find(name);
  if (found == announcement.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A missing or non-array "traits" counts as having no trait, and elements that are not strings
// simply compare unequal.
bool HasTrait(const Json& announcement, const char* trait) {
  auto traits = announcement.find("traits");
  if (traits == announcement.end() || !traits->is_array()) return false;
  return std::any_of(traits->begin(), traits->end(),
                     [trait](const Json& each) { return each == trait; });
}

// A module number of a query: plain digits, no sign, no more than a module count can be.
std::optional<std::size_t> IndexOf(const std::string& text) {
  // Nine digits give at most 999999999, which fits an unsigned long of 32 bits, so stoul below
  // cannot throw. "12" gives 12; "-1", "+1", " 1" and an empty text give nothing.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(text));
}

}  // namespace

std::string DefaultMenuServicePath() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string path = self;
  std::string folder = path.substr(0, path.rfind('/'));
  // The installed place first, as for the extension: bin/ holds both programs.
  const std::string candidates[] = {folder + "/menu-service",
                                    folder + "/../menu-service/menu-service"};
  for (const std::string& candidate : candidates) {
    if (IsExecutableFile(candidate)) return candidate;
  }
  // Returned without being executable, or even present; a wrong path shows up only when a service
  // is started.
  return candidates[1];
}

SystemMenu::SystemMenu(SystemMenuOptions options) : options_(std::move(options)) {}

SystemMenu::~SystemMenu() {
  shutdown();
}

bool SystemMenu::load(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  std::string text;
  if (!ReadInputFile(path, kMaxInputFileBytes, &text, error)) return false;
  // Checked by the service's own rules, so that what it would refuse never starts the server.
  std::string reason;
  // The text is parsed into two types: the rule check is given a plain json value, while the
  // ordered one keeps each module's members in the order of the file.
  nlohmann::json checked;
  Json document;
  if (!ParseJson(text, &checked, &reason) || !ParseJson(text, &document, &reason)) {
    reason = "malformed JSON: " + reason;
  } else {
    reason = ModulesDocumentProblem(checked);
  }
  if (!reason.empty()) {
    *error = OneLineReason(path + ": " + reason);
    return false;
  }
  // Reached only after all checks, so a failed load leaves the earlier modules as they were.
  std::lock_guard<std::mutex> lock(stateMutex_);
  modules_.assign(document["modules"].begin(), document["modules"].end());
  return true;
}

// Finds or creates the language's entry. Entries are held by pointer and never erased, so the
// reference stays valid after servicesMutex_ is released. No process is started here; announce()
// does that on first need.
SystemMenu::Service& SystemMenu::service(const std::string& language) {
  std::lock_guard<std::mutex> lock(servicesMutex_);
  std::unique_ptr<Service>& slot = services_[language];
  if (!slot) {
    slot = std::make_unique<Service>();
    Service* service = slot.get();
    // While idle, the queue waits for the service's end, so that it is reaped at once.
    auto watch = [service] {
      std::lock_guard<std::mutex> serviceLock(service->mutex);
      ChildQueue::Watch watching;
      if (service->process) watching.fd = service->process->exitDescriptor();
      return watching;
    };
    auto wake = [service] {
      std::lock_guard<std::mutex> serviceLock(service->mutex);
      // The exit is checked again under the mutex, because an exchange may have replaced the
      // process since the descriptor was handed out. After the reset the next announce() starts a
      // new one.
      if (service->process && service->process->exited()) service->process.reset();
    };
    service->queue = std::make_unique<ChildQueue>(watch, wake);
  }
  return *slot;
}

void SystemMenu::post(const std::string& language, std::function<void()> job) {
  service(language).queue->post(std::move(job));
}

// The caller must hold service.mutex. On failure the process is left null, which the next
// announce() takes as a reason to try again.
bool SystemMenu::startService(Service& service, const std::string& language, std::string* error) {
  std::vector<std::string> arguments = {options_.servicePath, "--serve"};
  if (!options_.bundlesPath.empty()) {
    arguments.push_back("--bundles");
    arguments.push_back(options_.bundlesPath);
  }
  service.process = ExtensionHostProcess::start(arguments, language, error);
  return service.process != nullptr;
}

std::vector<Json> SystemMenu::snapshot() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return modules_;
}

SystemMenu::Announced SystemMenu::announce(Service& service, const std::string& language,
                                           const std::string& moduleLine, bool* restarted) {
  // Held for the whole exchange, so that two requests cannot mix their lines or take each other's
  // answer.
  std::lock_guard<std::mutex> lock(service.mutex);
  // Runs at most twice. If the process turns out to be gone, the first pass drops it and sets the
  // flag, and the second starts a new one and sends the same line again; if that one ends too, the
  // answer is 502.
  while (true) {
    std::string error;
    if (!service.process && !startService(service, language, &error)) {
      return {502, ErrorBody("the menu service cannot be started: " + error)};
    }
    std::optional<std::string> answer;
    bool sent = service.process->send(moduleLine);
    if (sent) answer = service.process->receive(options_.answerTimeout);
    if (answer) return {200, *answer};
    // One that no longer reads its input, or whose output ended, is gone; one that took the
    // line and said nothing is stuck.
    bool stuck = sent && !service.process->ended();
    // Ended at once: a stuck service is killed, a gone one is only reaped.
    service.process->finish(std::chrono::milliseconds(0));
    service.process.reset();
    // The result of this start is ignored: the request gets 504 either way, and a null process is
    // started again by the next request.
    if (stuck) {
      // Replaced at once, so that the next request finds one ready.
      startService(service, language, &error);
      return {504, ErrorBody("the menu service did not answer within its time")};
    }
    if (*restarted) return {502, ErrorBody("the menu service ended without an answer")};
    *restarted = true;
  }
}

MenuAnswer SystemMenu::menuOf(const std::string& language, const std::vector<Json>& modules) {
  Json list = Json::array();
  // One flag for all modules, so a request allows a single restart in total: if the service ends
  // at module 0 and again at module 3, the whole menu fails with 502.
  bool restarted = false;
  for (std::size_t index = 0; index < modules.size(); ++index) {
    Announced announced = announce(service(language), language, Dump(modules[index]), &restarted);
    // One failed module fails the whole menu; no partial list is returned.
    if (announced.status != 200) return {announced.status, announced.line};
    Json announcement;
    std::string error;
    if (!ParseJson(announced.line, &announcement, &error))
      return Error(502, "the menu service answered no JSON: " + error);
    list.push_back(Json(
        {{"index", index}, {"module", modules[index]}, {"announcement", std::move(announcement)}}));
  }
  return {200, Dump(Json({{"modules", std::move(list)}}))};
}

MenuAnswer SystemMenu::menu(const std::string& language) {
  return menuOf(language, snapshot());
}

MenuAnswer SystemMenu::select(const std::string& language, const std::string& body) {
  std::optional<Json> posted = BodyObject(body);
  if (!posted) return Error(400, "the body must be a JSON object");
  auto index = posted->find("index");
  std::vector<Json> modules;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The order matters: the index is known to be an unsigned number within range before modules_
    // is read with it. -1, 1.0 and "1" are refused.
    if (index == posted->end() || !index->is_number_unsigned() ||
        index->get<std::uint64_t>() >= modules_.size() ||
        !IsClass(modules_[index->get<std::size_t>()], kPersonModule)) {
      return Error(400, "index must be the number of a person module");
    }
    std::size_t chosen = index->get<std::size_t>();
    for (std::size_t each = 0; each < modules_.size(); ++each) {
      // Exactly one person module ends up selected. With persons at 0 and 2 and index 2, module 0
      // gets false, module 2 gets true and module 1 is untouched.
      if (IsClass(modules_[each], kPersonModule)) modules_[each]["selected"] = each == chosen;
    }
    modules = modules_;
  }
  return menuOf(language, modules);
}

MenuAnswer SystemMenu::play(const std::string& language, const std::string& body,
                            const std::optional<std::string>& lastContent) {
  std::optional<Json> posted = BodyObject(body);
  if (!posted) return Error(400, "the body must be a JSON object");
  auto identifier = posted->find("itemIdentifier");
  if (identifier == posted->end() || !identifier->is_string())
    return Error(400, "itemIdentifier must be a string");
  Json content;
  std::string error;
  // Points into content, which therefore has to outlive every use of item below.
  const Json* item = nullptr;
  if (lastContent && ParseJson(*lastContent, &content, &error) && content.is_object() &&
      content["content"].is_object() && content["content"]["items"].is_array()) {
    for (const Json& each : content["content"]["items"]) {
      // An item without an identifier yields null here, which never equals the posted string. The
      // first match wins.
      if (each.is_object() && each.value("identifier", Json()) == *identifier) {
        item = &each;
        break;
      }
    }
  }
  if (item == nullptr) return Error(404, "no such item in the last content answer");
  std::vector<Json> modules;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (Json& module : modules_) {
      if (!IsClass(module, kNowPlayingModule)) continue;
      Json& button = module["buttonViewController"];
      // A missing or non-object button becomes an empty object; an existing one keeps its other
      // members. A title the item lacks is written as null.
      if (!button.is_object()) button = Json::object();
      button["titleText"] = item->value("title", Json());
      button["secondaryText"] = item->value("contextTitle", Json());
    }
    modules = modules_;
  }
  return menuOf(language, modules);
}

MenuAnswer SystemMenu::speech(const std::string& language, const std::string& indexText) {
  std::optional<std::size_t> index = IndexOf(indexText);
  std::vector<Json> modules = snapshot();
  if (!index || *index >= modules.size()) return Error(404, "no such module");
  Service& service = this->service(language);
  bool restarted = false;
  Announced announced = announce(service, language, Dump(modules[*index]), &restarted);
  if (announced.status != 200) return {announced.status, announced.line};
  Json announcement;
  std::string error;
  if (!ParseJson(announced.line, &announcement, &error) || !announcement.is_object()) {
    return Error(502, "the menu service answered no JSON object");
  }
  const TraitNames& names = TraitNamesFor(language);
  std::string words =
      SpokenWords(TextMember(announcement, "label"), HasTrait(announcement, "button"),
                  HasTrait(announcement, "selected"), TextMember(announcement, "value"), names);
  // Taken only after announce() has released service.mutex, so making a WAV blocks other speech of
  // this language but not an exchange with its service.
  std::lock_guard<std::mutex> lock(service.speaking);
  SpeechFile speech = MakeSpeechFile(options_.speechProgram, names.language, words,
                                     options_.speechTimeout, options_.speechFolderParent);
  if (!speech.made) return Error(503, speech.error);
  return {200, std::move(speech.wav), "audio/wav"};
}

void SystemMenu::shutdown() {
  std::vector<Service*> all;
  {
    // Released before the joins below: a job still running may call service(), which needs this
    // mutex, and would otherwise never finish.
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (auto& [language, service] : services_) all.push_back(service.get());
  }
  // The service ends at the end of its input; one that does not is killed. All at once.
  for (Service* service : all) {
    service->queue->finish([service] {
      std::lock_guard<std::mutex> serviceLock(service->mutex);
      if (service->process) service->process->finish(std::chrono::seconds(5));
      service->process.reset();
    });
  }
  // Joined only after every queue has been told to finish, so the waits of up to five seconds
  // overlap instead of adding up.
  for (Service* service : all) service->queue->join();
}

std::vector<pid_t> SystemMenu::serviceProcesses() {
  std::vector<pid_t> pids;
  // Lock order is servicesMutex_ first, then a service's mutex; code holding a service's mutex
  // must not call service().
  std::lock_guard<std::mutex> lock(servicesMutex_);
  for (auto& [language, service] : services_) {
    std::lock_guard<std::mutex> serviceLock(service->mutex);
    if (service->process) pids.push_back(service->process->pid());
  }
  return pids;
}
