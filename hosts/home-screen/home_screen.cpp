/*
 * Reads the command line and serves the page, the content, the photos and the menu over HTTP. Each
 * language has a Host with its own queue, whose thread starts, asks and ends one extension
 * process; menu requests go to the menu's own queue for the language, and photos are read on the
 * server's pool. A host answers one line per request, so every request must have its answer read,
 * or its process ended, before the next is sent. A host's process and alert state belong to its
 * queue's thread, apart from the content request sent early while that thread is idle.
 */
#include "hosts/home-screen/home_screen.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "lib/json_input.h"
#include "lib/options.h"
#include "platform/foundation_locale.h"
#include "platform/photos/sqlite/library_file.h"

namespace {

using Json = nlohmann::json;

// The file type is tested as well as X_OK, because a folder that may be entered also passes
// access.
bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and "x" gives ".", so the result is never empty
// and a name can be appended after a slash.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string Lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The media type of a Content-Type header: the part before any ";", without spaces, in lower case.
std::string MediaType(const std::string& contentType) {
  // Without a ";" find gives npos and the whole text is taken. " Application/JSON ; charset=utf-8"
  // becomes "application/json".
  std::string type = contentType.substr(0, contentType.find(';'));
  std::size_t first = type.find_first_not_of(" \t");
  std::size_t last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : Lower(type.substr(first, last - first + 1));
}

// The host writes its answers compactly, with the answer's one member first: the kind of an
// answer is its first member's name, found without parsing the whole line.
bool IsAnswer(const std::string& line, const std::string& member) {
  // The 4 counts the brace, two quotes and colon: for "content" the first 11 characters must be
  // {"content": exactly. A shorter line compares unequal.
  return line.compare(0, member.size() + 4, "{\"" + member + "\":") == 0;
}

// The JSON object of a request body, or nothing.
std::optional<Json> BodyObject(const std::string& body) {
  Json parsed;
  std::string error;
  if (!ParseJson(body, &parsed, &error) || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

namespace {

const std::vector<OptionRow> kHomeScreenOptions = {
    {"photo-library", 0, "PATH", "the photo library file (required)"},
    {"defaults", 0, "PATH", "the extension's user defaults, an XML property list"},
    {"store-demo-mode", 0, nullptr, "the extension runs in store demonstration mode"},
    {"port", 0, "N", "the port on 127.0.0.1 (default 8780; 0 takes a free one)"},
    {"extension", 0, "PATH", "the extension to run (default: the one beside this program)"},
    {"menu", 0, "FILE", "the system menu's modules file (default: no module)"},
    {"bundles", 0, "DIR", "the menu service's bundles folder"},
    {"help", 0, nullptr, "show this and exit"},
};

// At most five digits, so stoi cannot overflow: "65535" passes, "70000" fails the range, and
// "+80", "-1" and "" fail the digit test. The port is left alone on failure.
bool ParsePort(const std::string& text, int* port) {
  bool digits =
      !text.empty() && text.size() <= 5 &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits || std::stoi(text) > 65535) return false;
  *port = std::stoi(text);
  return true;
}

}  // namespace

const char* HomeScreenUsage() {
  // Static, so that the pointer handed out stays valid after the return.
  static const std::string usage =
      "usage: home-screen --photo-library PATH [--defaults PATH] [--store-demo-mode] [--port N]\n"
      "                   [--extension PATH] [--menu FILE] [--bundles DIR]\n"
      "Serves the home screen's top shelf to a browser on 127.0.0.1 (port 8780 by default; "
      "0 takes\n"
      "a free one), through the top-shelf extension run with --alert host, and the system "
      "menu of\n"
      "the modules FILE, announced by menu-service --serve with the bundles of DIR.\n" +
      OptionsHelp(kHomeScreenOptions);
  return usage.c_str();
}

bool ParseHomeScreenOptions(const std::vector<std::string>& arguments, HomeScreenOptions* options,
                            std::string* error) {
  CommandLine line;
  if (!ParseCommandLine(kHomeScreenOptions, arguments, &line, error)) return false;
  if (!line.operands.empty()) {
    *error = "unexpected argument " + OneLineReason(line.operands[0]);
    return false;
  }
  // Filled apart from the caller's options, which are overwritten only once every check has
  // passed. Options not given keep the defaults of HomeScreenOptions.
  HomeScreenOptions parsed;
  parsed.help = line.has("help");
  parsed.storeDemoMode = line.has("store-demo-mode");
  // Each path, when given, names something: an empty one is no value.
  const struct {
    const char* name;
    std::string* into;
  } paths[] = {{"photo-library", &parsed.photoLibraryPath},
               {"defaults", &parsed.defaultsPath},
               {"extension", &parsed.extensionPath},
               {"menu", &parsed.menuPath},
               {"bundles", &parsed.bundlesPath}};
  for (const auto& path : paths) {
    if (!line.has(path.name)) continue;
    *path.into = line.value(path.name);
    if (path.into->empty()) {
      *error = std::string("option --") + path.name + " needs a value";
      return false;
    }
  }
  if (line.has("port") && !ParsePort(line.value("port"), &parsed.port)) {
    *error = "bad value for --port: " + OneLineReason(line.value("port"));
    return false;
  }
  // With --help the library is not asked for, so that help alone is a valid command line.
  if (!parsed.help && parsed.photoLibraryPath.empty()) {
    *error = "option --photo-library is required";
    return false;
  }
  *options = parsed;
  return true;
}

std::string DefaultExtensionPath() {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it. On failure the empty path goes
  // back to the caller.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string folder = FolderOf(self);
  // The installed place first: from an installed bin/, the build tree's place would be a folder
  // two levels up (the root, for /usr/bin), which is nobody's to trust.
  const std::string candidates[] = {
      // Installed: bin/ beside libexec/.
      folder + "/" + HOME_SCREEN_INSTALLED_EXTENSION,
      // The build tree: hosts/home-screen/ beside topshelf/.
      folder + "/../../topshelf/VantrellTopShelfExtension",
  };
  for (const std::string& candidate : candidates) {
    if (IsExecutableFile(candidate)) return candidate;
  }
  // With neither file executable the build tree's path is still returned; starting it then fails,
  // and requests to the host are answered with an error.
  return candidates[1];
}

// A language counts when its folder holds a regular Localizable.strings: "de.lproj" with one gives
// "de". Without a Resources folder the set is empty.
std::set<std::string> ExtensionLanguages(const std::string& extensionPath) {
  std::set<std::string> languages;
  std::string resources = FolderOf(extensionPath) + "/Resources";
  DIR* folder = ::opendir(resources.c_str());
  if (folder == nullptr) return languages;
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    const std::string suffix = ".lproj";
    // A bare ".lproj" is skipped too: it would give an empty language, which the all_of test below
    // would let through.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string language = name.substr(0, name.size() - suffix.size());
    // A language is a plain tag; anything else never reaches a host's environment.
    bool plain = std::all_of(language.begin(), language.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '_';
    });
    struct stat info;
    if (plain && ::stat((resources + "/" + name + "/Localizable.strings").c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      languages.insert(language);
    }
  }
  ::closedir(folder);
  return languages;
}

namespace {

// Only the service's path gets a default here; the other values are handed over as they are.
SystemMenuOptions MenuOptionsOf(const HomeScreenOptions& options) {
  SystemMenuOptions menu;
  menu.servicePath =
      options.menuServicePath.empty() ? DefaultMenuServicePath() : options.menuServicePath;
  menu.bundlesPath = options.bundlesPath;
  menu.speechProgram = options.speechProgram;
  menu.speechFolderParent = options.speechFolderParent;
  menu.answerTimeout = options.menuAnswerTimeout;
  menu.speechTimeout = options.speechTimeout;
  return menu;
}

}  // namespace

// The order matters: the extension's path is settled before its languages are listed, and the list
// is there before the program's own language is checked against it. "en" is the fallback even when
// the extension does not list it.
HomeScreen::HomeScreen(HomeScreenOptions options) : options_(std::move(options)) {
  if (options_.extensionPath.empty()) options_.extensionPath = DefaultExtensionPath();
  languages_ = ExtensionLanguages(options_.extensionPath);
  menu_ = std::make_unique<SystemMenu>(MenuOptionsOf(options_));
  ownLanguage_ = CurrentLanguage();
  if (languages_.count(ownLanguage_) == 0) ownLanguage_ = "en";
  routeReads();
  routePosts();
}

void HomeScreen::routeReads() {
  server_.route("GET", "/", [this](const HttpRequest&, HttpReply reply) {
    HttpAnswer page{200, HomeScreenPage(ownLanguage_), "text/html; charset=utf-8", {}};
    // The page takes nothing from elsewhere and may not be framed by another page.
    page.headers = {
        {"Content-Security-Policy",
         "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
         "script-src 'unsafe-inline'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"}};
    reply(std::move(page));
  });
  // The request goes to an idle host from the server's own thread, so that the host begins while
  // its queue's thread wakes to read the answer.
  server_.route("GET", "/api/content", [this](const HttpRequest& request, HttpReply reply) {
    Host& host = this->host(languageOf(request));
    // Shared by the two closures: early stores the time of sending, and the job reads it later on
    // the queue's thread. It stays empty when early did not run or could not send, and the job
    // then sends the request itself.
    auto sentAt = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    // Capturing the Host by reference is sound because each is held by a unique_ptr in hosts_ and
    // none is removed while the server object lives.
    host.queue->post(
        [this, &host, sentAt, reply = std::move(reply)] { reply(content(host, *sentAt)); },
        [this, &host, sentAt] { *sentAt = sendContentRequest(host); });
  });
  // The photo library and the photo file are read on a thread of the server's pool.
  server_.route(
      "GET", "/api/photo",
      [this](const HttpRequest& request, HttpReply reply) {
        reply(photo(request.parameter("asset")));
      },
      true);
  // The closure runs later on the menu's queue for the language, not on the host's, so a slow
  // extension does not delay the menu.
  server_.route("GET", "/api/menu", [this](const HttpRequest& request, HttpReply reply) {
    onMenu(
        request, [this](const std::string& language) { return menu_->menu(language); },
        std::move(reply));
  });
  server_.route("GET", "/api/speech", [this](const HttpRequest& request, HttpReply reply) {
    std::string index = request.parameter("index");
    onMenu(
        request,
        [this, index](const std::string& language) { return menu_->speech(language, index); },
        std::move(reply));
  });
}

void HomeScreen::routePosts() {
  // A POST's media type is judged before its handler, which then reads its body.
  auto posted = [this](const char* path, HttpHandler handler) {
    // The handler is copied into the route, as posted is a local that is gone when requests
    // arrive. Parameters such as charset do not matter to the test; any other type gets 415 and
    // its body is not parsed.
    server_.route("POST", path, [handler](const HttpRequest& request, HttpReply reply) {
      if (MediaType(request.contentType) != "application/json") {
        return reply(HttpError(415, "the body must be application/json"));
      }
      handler(request, std::move(reply));
    });
  };
  posted("/api/action", [this](const HttpRequest& request, HttpReply reply) {
    // The body is copied into the job, which may run after this handler has returned.
    onHost(
        request, [this, body = request.body](Host& host) { return action(host, body); },
        std::move(reply));
  });
  posted("/api/alert", [this](const HttpRequest& request, HttpReply reply) {
    onHost(
        request, [this, body = request.body](Host& host) { return answerAlert(host, body); },
        std::move(reply));
  });
  posted("/api/menu/select", [this](const HttpRequest& request, HttpReply reply) {
    onMenu(
        request,
        [this, body = request.body](const std::string& language) {
          return menu_->select(language, body);
        },
        std::move(reply));
  });
  posted("/api/play", [this](const HttpRequest& request, HttpReply reply) {
    onMenu(
        request,
        [this, body = request.body](const std::string& language) { return play(language, body); },
        std::move(reply));
  });
}

// The server is stopped before the queues. An earlier call of shutdown() makes the second one here
// do nothing.
HomeScreen::~HomeScreen() {
  stop();
  shutdown();
}

bool HomeScreen::loadMenu(std::string* error) {
  return menu_->load(options_.menuPath, error);
}

bool HomeScreen::bind(std::string* error) {
  return server_.bind(options_.port, error);
}

void HomeScreen::serve() {
  server_.serve();
}

void HomeScreen::stop() {
  server_.stop();
}

// An unknown or missing "lang" falls back to the program's own language. So a request can neither
// put a free text into a host's environment nor create more hosts than there are languages.
std::string HomeScreen::languageOf(const HttpRequest& request) const {
  std::string language = request.parameter("lang");
  return languages_.count(language) ? language : ownLanguage_;
}

// Finding and creating happen under one lock, so two first requests for a language share one Host.
// No process is started here; that is left to the first request that needs one.
HomeScreen::Host& HomeScreen::host(const std::string& language) {
  std::lock_guard<std::mutex> lock(hostsMutex_);
  std::unique_ptr<Host>& slot = hosts_[language];
  if (!slot) {
    slot = std::make_unique<Host>();
    Host* host = slot.get();
    host->language = language;
    // The queue's thread starts at once and calls watch, so the language is set before the queue
    // is made.
    host->queue = std::make_unique<ChildQueue>([this, host] { return watch(*host); },
                                               [this, host] { wake(*host); });
  }
  return *slot;
}

void HomeScreen::onHost(const HttpRequest& request, std::function<HttpAnswer(Host&)> job,
                        HttpReply reply) {
  Host& host = this->host(languageOf(request));
  // The reply moves into the job, so the request is answered from the queue's thread once the job
  // has its result.
  host.queue->post([&host, job = std::move(job), reply = std::move(reply)] { reply(job(host)); });
}

// Runs on the queue's thread. pid repeats the process's number so that hostProcesses() need not
// touch the process object; after a failed start the process is null and pid is -1.
bool HomeScreen::startHost(Host& host) {
  std::vector<std::string> arguments = {options_.extensionPath, "--alert", "host",
                                        "--photo-library", options_.photoLibraryPath};
  if (!options_.defaultsPath.empty()) {
    arguments.push_back("--defaults");
    arguments.push_back(options_.defaultsPath);
  }
  if (options_.storeDemoMode) arguments.push_back("--store-demo-mode");
  std::string error;
  host.process = ExtensionHostProcess::start(arguments, host.language, &error);
  host.pid = host.process ? host.process->pid() : -1;
  return host.process != nullptr;
}

// With no time given, finish closes the input, looks once whether the host has ended and otherwise
// kills it. A waiting alert dies with its process, so its flag is cleared too.
void HomeScreen::endHost(Host& host) {
  if (host.process) host.process->finish(std::chrono::seconds(0));
  host.process.reset();
  host.pid = -1;
  host.alertWaiting = false;
}

// Sends one line and reads its answer, with one more attempt at most. Say a host died while idle:
// the send gives kEnded, the loop starts a new one and sends again. If it dies after taking the
// line, only a request with retry set is repeated; the others fail, since the host may have acted
// on it.
HomeScreen::Asked HomeScreen::ask(Host& host, const std::string& line, bool retry,
                                  std::string* answer,
                                  std::optional<std::chrono::steady_clock::time_point> sentAt) {
  using Outcome = ExtensionHostProcess::Outcome;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt can have been sent early; a host started by this loop has not seen
    // the line. The deadline then counts from the early sending, not from now.
    bool early = attempt == 0 && sentAt && host.process;
    if (!host.process && !startHost(host)) return Asked::kFailed;
    auto deadline = (early ? *sentAt : std::chrono::steady_clock::now()) + kAnswerTimeout;
    Outcome sent = early ? Outcome::kDone : host.process->send(line, deadline);
    // A host that ended since the last request no longer reads: it is started again, and a
    // request it never received may be sent to the new one.
    if (sent == Outcome::kEnded) {
      endHost(host);
      // On the second attempt this leaves the loop, and the answer is kFailed.
      continue;
    }
    // A send that timed out is handled like a receive that did: in both cases the host is stuck,
    // perhaps with half a line in its pipe, and must be replaced.
    Outcome received = sent == Outcome::kDone ? host.process->receive(answer, deadline) : sent;
    if (received == Outcome::kDone) return Asked::kAnswered;
    endHost(host);
    if (received == Outcome::kTimedOut) {
      // A stuck host is replaced at once, so that the next request finds one ready.
      startHost(host);
      return Asked::kStuck;
    }
    if (!retry) break;
  }
  return Asked::kFailed;
}

// Called between jobs, so the state is steady. Without a process fd stays -1, and without an alert
// there is no deadline; the queue then waits for jobs alone.
ChildQueue::Watch HomeScreen::watch(Host& host) {
  ChildQueue::Watch watch;
  if (host.process) watch.fd = host.process->exitDescriptor();
  if (host.alertWaiting) watch.deadline = host.alertDeadline;
  return watch;
}

void HomeScreen::wake(Host& host) {
  // A host that ended while idle is reaped now, and the next request starts another. An alert
  // it left waiting is answered as the host's failure when its response comes.
  if (host.process && host.process->exited()) {
    // alertWaiting stays set on purpose: answerAlert then finds an alert without a process and
    // reports the failure, instead of saying that no alert waits.
    host.process.reset();
    host.pid = -1;
  }
  // The time is tested again because the host's exit also leads here, possibly long before the
  // alert's deadline.
  if (host.alertWaiting && std::chrono::steady_clock::now() >= host.alertDeadline) {
    host.alertWaiting = false;
    if (!host.process) return;
    // The answer to the cancel is read and dropped. Left in the pipe, it would be taken for the
    // answer to the next request, and so would every later one be off by one.
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    if (host.process->send("{\"alertResponse\":\"cancel\"}", deadline) !=
            ExtensionHostProcess::Outcome::kDone ||
        host.process->receive(&answer, deadline) != ExtensionHostProcess::Outcome::kDone) {
      endHost(host);
    }
  }
}

// 504 for a host that was too slow, 502 for one that ended or could not be started.
HttpAnswer HomeScreen::failed(Asked asked) {
  if (asked == Asked::kStuck) return HttpError(504, "the extension host did not answer in time");
  return HttpError(502, "the extension host did not answer");
}

namespace {

constexpr const char* kContentRequest = "{\"request\":\"loadTopShelfContent\"}";

HttpAnswer Json200(std::string body) {
  return {200, std::move(body), "application/json", {}};
}

}  // namespace

// Runs on the caller's thread while the queue's thread is idle and held off, which is why it may
// touch the host without a lock of its own. It starts no process: nothing is sent when there is
// none, when an alert waits or when the pipe is full, and the job does the work instead.
std::optional<std::chrono::steady_clock::time_point> HomeScreen::sendContentRequest(Host& host) {
  if (!host.process || host.alertWaiting) return std::nullopt;
  if (!host.process->sendAtOnce(kContentRequest)) return std::nullopt;
  return std::chrono::steady_clock::now();
}

HttpAnswer HomeScreen::content(Host& host,
                               std::optional<std::chrono::steady_clock::time_point> sentAt) {
  // While an alert is open the host's next line must be the alert's response, so the last content
  // is served again, or 409 when there has been none.
  if (host.alertWaiting) {
    // Read without contentMutex, as only this queue's thread writes it; the lock around the write
    // is for play, which reads from another thread.
    if (host.lastContent) return Json200(*host.lastContent);
    return HttpError(409, "an alert waits for its answer");
  }
  // A content request has no effect of its own, so it may be sent again to a new host.
  std::string answer;
  Asked asked = ask(host, kContentRequest, true, &answer, sentAt);
  if (asked != Asked::kAnswered) return failed(asked);
  // A line of another kind is passed on as the host wrote it, with 502, and is not kept as the
  // last content.
  if (!IsAnswer(answer, "content")) return {502, answer, "application/json", {}};
  {
    std::lock_guard<std::mutex> lock(host.contentMutex);
    host.lastContent = answer;
  }
  return Json200(std::move(answer));
}

HttpAnswer HomeScreen::action(Host& host, const std::string& body) {
  std::optional<Json> posted = BodyObject(body);
  if (!posted) return HttpError(400, "the body must be a JSON object");
  Json request = {{"request", "performCustomAction"}, {"actionUserInfo", Json::object()}};
  // Only these three members are passed on, each as it came; others in the body are dropped.
  for (const char* member : {"url", "itemIdentifier", "itemUserInfo"}) {
    if (posted->contains(member)) request[member] = (*posted)[member];
  }
  // Compact output holds no raw newline, which would end the request early on the host's side.
  // Invalid UTF-8 is replaced, where a plain dump() would throw.
  std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  // What the server accepted must never be refused by the host's bound, as the host's failure.
  if (line.size() > kMaxHostLineBytes) return HttpError(413, "body too large");
  if (host.alertWaiting) return HttpError(409, "an alert waits for its answer");
  // Never sent twice: the action may have taken effect before the host ended.
  std::string answer;
  Asked asked = ask(host, line, false, &answer);
  if (asked != Asked::kAnswered) return failed(asked);
  if (IsAnswer(answer, "alert")) {
    // The host now waits for the alert's response. The flag makes other actions answer 409, and
    // the deadline is picked up by watch as soon as the queue is idle, so that an unanswered alert
    // is cancelled.
    host.alertWaiting = true;
    host.alertDeadline = std::chrono::steady_clock::now() + alertTimeout_;
    return Json200(std::move(answer));
  }
  if (!IsAnswer(answer, "result")) return {502, answer, "application/json", {}};
  return Json200(std::move(answer));
}

// The body is judged before the alert's state, so a bad response gets 400 and leaves the alert
// open for a good one.
HttpAnswer HomeScreen::answerAlert(Host& host, const std::string& body) {
  std::optional<Json> posted = BodyObject(body);
  static const std::set<std::string> kResponses = {"default", "alternate", "other", "cancel"};
  if (!posted) return HttpError(400, "the body must be a JSON object");
  auto response = posted->find("response");
  if (response == posted->end() || !response->is_string() ||
      kResponses.count(response->get<std::string>()) == 0) {
    return HttpError(400, "response must be \"default\", \"alternate\", \"other\" or \"cancel\"");
  }
  if (!host.alertWaiting) return HttpError(409, "no alert waits for an answer");
  // Cleared before sending, so that on every way out the alert is over; a second response gets
  // 409. The response is not sent again either, since a new host would know nothing of the alert.
  host.alertWaiting = false;
  if (!host.process) return failed(Asked::kFailed);
  std::string line = Json({{"alertResponse", response->get<std::string>()}}).dump();
  using Outcome = ExtensionHostProcess::Outcome;
  auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  Outcome sent = host.process->send(line, deadline);
  std::string answer;
  Outcome received = sent == Outcome::kDone ? host.process->receive(&answer, deadline) : sent;
  if (received != Outcome::kDone) {
    endHost(host);
    if (received != Outcome::kTimedOut) return failed(Asked::kFailed);
    // As in ask, a stuck host is replaced at once, so that the next request need not wait for a
    // start.
    startHost(host);
    return failed(Asked::kStuck);
  }
  if (!IsAnswer(answer, "result")) return {502, answer, "application/json", {}};
  return Json200(std::move(answer));
}

// Uses nothing but the options, so it can run on a pool thread beside the queues. The library is
// opened for each request, and an unusable library, an empty or unknown asset and an unreadable
// file all end as 404.
HttpAnswer HomeScreen::photo(const std::string& asset) const {
  photos_sqlite::KeyPhotoLookup lookup =
      photos_sqlite::OpenKeyPhotoLookup(options_.photoLibraryPath);
  std::optional<std::string> path = lookup && !asset.empty() ? lookup(asset) : std::nullopt;
  std::optional<photos_sqlite::ResourceImage> image =
      path ? photos_sqlite::ReadResourceImage(*path) : std::nullopt;
  if (!image) return HttpError(404, "no photo for this asset");
  return {200, std::move(image->bytes), image->mediaType, {}};
}

HttpAnswer HomeScreen::play(const std::string& language, const std::string& body) {
  std::optional<std::string> lastContent;
  {
    // This may create the language's Host, but starts no process; its last content is then empty.
    // The content is copied and the lock released before the menu is asked, so that a slow menu
    // cannot hold up a content request.
    Host& host = this->host(language);
    std::lock_guard<std::mutex> lock(host.contentMutex);
    lastContent = host.lastContent;
  }
  return menu_->play(language, body, lastContent);
}

void HomeScreen::onMenu(const HttpRequest& request,
                        std::function<HttpAnswer(const std::string& language)> job,
                        HttpReply reply) {
  // The language is settled here, so the queue chosen and the job run on it agree.
  std::string language = languageOf(request);
  menu_->post(language,
              [language, job = std::move(job), reply = std::move(reply)] { reply(job(language)); });
}

void HomeScreen::shutdown() {
  // The destructor calls this again after an explicit shutdown; the second call must not repeat
  // the work.
  if (shutDown_) return;
  shutDown_ = true;
  // The pointers are collected first, so that hostsMutex_ is not held while the hosts end, which
  // can take seconds; hostProcesses() stays usable meanwhile.
  std::vector<Host*> all;
  {
    std::lock_guard<std::mutex> lock(hostsMutex_);
    for (auto& [language, host] : hosts_) all.push_back(host.get());
  }
  // Every host at once: a waiting alert is cancelled, its input closed, and it finishes its
  // downloads (at most 10 s) before it ends.
  for (Host* host : all) {
    // finish returns at once, so the hosts end side by side and the wait is that of the slowest,
    // not the sum. Requests still queued are dropped, and the process is touched only on its
    // queue's thread, after the job that runs.
    host->queue->finish([host] {
      if (!host->process) return;
      if (host->alertWaiting) {
        host->alertWaiting = false;
        if (host->process->send("{\"alertResponse\":\"cancel\"}"))
          host->process->receive(kAnswerTimeout);
      }
      host->process->finish(std::chrono::seconds(15));
      host->process.reset();
      host->pid = -1;
    });
  }
  // The menu's services end meanwhile, each after the request it serves.
  menu_->shutdown();
  // Joined only after every queue and the menu were told to end; joining inside the loop above
  // would end the hosts one after another.
  for (Host* host : all) host->queue->join();
}

std::vector<pid_t> HomeScreen::hostProcesses() {
  std::vector<pid_t> pids;
  std::lock_guard<std::mutex> lock(hostsMutex_);
  for (auto& [language, host] : hosts_) {
    // A host not yet started, or already ended, has -1 and is left out.
    if (host->pid > 0) pids.push_back(host->pid);
  }
  return pids;
}
