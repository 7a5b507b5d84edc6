#include "hosts/home-screen/home_screen.h"

#include <dirent.h>
#include <sys/socket.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/foundation_locale.h"
#include "platform/json_input.h"
#include "hosts/topshelf-preview/preview_page.h"
#include "platform/photos/sqlite/resource_file.h"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxBodyBytes = 1 << 20;
// A host that has not answered in this time is taken to be stuck, and is ended.
constexpr std::chrono::seconds kAnswerTimeout{30};

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string ErrorBody(const std::string& message) {
  return Json({{"error", message}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The media type of a Content-Type header: the part before any ";", without spaces, in lower case.
std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  std::size_t first = type.find_first_not_of(" \t");
  std::size_t last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : Lower(type.substr(first, last - first + 1));
}

// The host writes its answers compactly, with the answer's one member first: the kind of an
// answer is its first member's name, found without parsing the whole line.
bool IsAnswer(const std::string& line, const std::string& member) {
  return line.compare(0, member.size() + 4, "{\"" + member + "\":") == 0;
}

// The JSON object of a request body, or nothing.
std::optional<Json> BodyObject(const std::string& body) {
  Json parsed;
  std::string error;
  if (!ParseJson(body, &parsed, &error) || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// For the errors the HTTP library answers by itself.
std::string StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "no such path";
    case 413: return "body too large";
    case 414: return "request target too long";
    default: return "request failed with status " + std::to_string(status);
  }
}

struct Route {
  const char* path;
  const char* method;
};
constexpr Route kRoutes[] = {
    {"/", "GET"},          {"/api/content", "GET"}, {"/api/photo", "GET"},       {"/api/action", "POST"},
    {"/api/alert", "POST"}, {"/api/menu", "GET"},    {"/api/menu/select", "POST"}, {"/api/play", "POST"},
    {"/api/speech", "GET"}};

}  // namespace

const char* HomeScreenUsage() {
  return "usage: home-screen --photo-library PATH [--defaults PATH] [--store-demo-mode] [--port N]\n"
         "                   [--extension PATH] [--menu FILE] [--bundles DIR]\n"
         "Serves the home screen's top shelf to a browser on 127.0.0.1 (port 8780 by default; 0 takes\n"
         "a free one), through the top-shelf extension run with --alert host, and the system menu of\n"
         "the modules FILE, announced by menu-service --serve with the bundles of DIR.\n";
}

bool ParseHomeScreenOptions(const std::vector<std::string>& arguments, HomeScreenOptions* options, std::string* error) {
  HomeScreenOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        *error = "option " + argument + " needs a value";
        return false;
      }
      *into = arguments[++i];
      return true;
    };
    if (argument == "--photo-library") {
      if (!value(&parsed.photoLibraryPath)) return false;
    } else if (argument == "--defaults") {
      if (!value(&parsed.defaultsPath)) return false;
    } else if (argument == "--extension") {
      if (!value(&parsed.extensionPath)) return false;
    } else if (argument == "--menu") {
      if (!value(&parsed.menuPath)) return false;
    } else if (argument == "--bundles") {
      if (!value(&parsed.bundlesPath)) return false;
    } else if (argument == "--store-demo-mode") {
      parsed.storeDemoMode = true;
    } else if (argument == "--port") {
      std::string port;
      if (!value(&port)) return false;
      bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
      if (!digits || std::stoi(port) > 65535) {
        *error = "bad value for --port: " + port;
        return false;
      }
      parsed.port = std::stoi(port);
    } else if (argument == "--help") {
      parsed.help = true;
    } else {
      *error = "unknown option " + argument;
      return false;
    }
  }
  if (!parsed.help && parsed.photoLibraryPath.empty()) {
    *error = "option --photo-library is required";
    return false;
  }
  *options = parsed;
  return true;
}

std::string DefaultExtensionPath() {
  char self[PATH_MAX];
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
  return candidates[1];
}

std::set<std::string> ExtensionLanguages(const std::string& extensionPath) {
  std::set<std::string> languages;
  std::string resources = FolderOf(extensionPath) + "/Resources";
  DIR* folder = ::opendir(resources.c_str());
  if (folder == nullptr) return languages;
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    const std::string suffix = ".lproj";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string language = name.substr(0, name.size() - suffix.size());
    // A language is a plain tag; anything else never reaches a host's environment.
    bool plain = std::all_of(language.begin(), language.end(),
                             [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
    struct stat info;
    if (plain && ::stat((resources + "/" + name + "/Localizable.strings").c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      languages.insert(language);
    }
  }
  ::closedir(folder);
  return languages;
}

HomeScreen::HomeScreen(HomeScreenOptions options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (options_.extensionPath.empty()) options_.extensionPath = DefaultExtensionPath();
  languages_ = ExtensionLanguages(options_.extensionPath);
  SystemMenuOptions menuOptions;
  menuOptions.servicePath = options_.menuServicePath.empty() ? DefaultMenuServicePath() : options_.menuServicePath;
  menuOptions.bundlesPath = options_.bundlesPath;
  menuOptions.speechProgram = options_.speechProgram;
  menuOptions.speechFolderParent = options_.speechFolderParent;
  menuOptions.answerTimeout = options_.menuAnswerTimeout;
  menuOptions.speechTimeout = options_.speechTimeout;
  menu_ = std::make_unique<SystemMenu>(menuOptions);
  ownLanguage_ = CurrentLanguage();
  if (languages_.count(ownLanguage_) == 0) ownLanguage_ = "en";

  // The library's default would also share the port (SO_REUSEPORT): a second server, or another
  // program of the same user, could then take our requests. A port in use must stay in use.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_tcp_nodelay(true);
  // One request per connection: a request refused before its body was read must not leave
  // that body to be read as the next request.
  server_->set_keep_alive_max_count(1);
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    return admits(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                     : httplib::Server::HandlerResponse::Handled;
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) {
      response.set_content(ErrorBody(StatusText(response.status)), "application/json");
    }
  });
  auto reply = [](httplib::Response& response, const Exchange& exchange) {
    response.status = exchange.status;
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(exchange.body, exchange.mediaType);
  };
  server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    // The page takes nothing from elsewhere and may not be framed by another page.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Frame-Options", "DENY");
    response.set_content(HomeScreenPage(ownLanguage_), "text/html; charset=utf-8");
  });
  server_->Get("/api/content", [this, reply](const httplib::Request& request, httplib::Response& response) {
    reply(response, content(languageOf(request)));
  });
  server_->Get("/api/photo", [this, reply](const httplib::Request& request, httplib::Response& response) {
    reply(response, photo(request.get_param_value("asset")));
  });
  server_->Get("/api/menu", [this, reply](const httplib::Request& request, httplib::Response& response) {
    reply(response, menu_->menu(languageOf(request)));
  });
  server_->Get("/api/speech", [this, reply](const httplib::Request& request, httplib::Response& response) {
    reply(response, menu_->speech(languageOf(request), request.get_param_value("index")));
  });
  using PostHandler = std::function<Exchange(const std::string& language, const std::string& body)>;
  auto posted = [this, reply](const char* path, PostHandler handle) {
    server_->Post(path, [this, reply, handle](const httplib::Request& request, httplib::Response& response,
                                              const httplib::ContentReader& readContent) {
      // Read by ourselves, so that the bound holds for a chunked body too.
      std::string body;
      bool tooLarge = false;
      readContent([&](const char* data, std::size_t length) {
        if (body.size() + length > kMaxBodyBytes) {
          tooLarge = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      if (tooLarge) return reply(response, {413, ErrorBody("body too large")});
      if (MediaType(request.get_header_value("Content-Type")) != "application/json") {
        return reply(response, {415, ErrorBody("the body must be application/json")});
      }
      reply(response, handle(languageOf(request), body));
    });
  };
  posted("/api/action", [this](const std::string& language, const std::string& body) { return action(language, body); });
  posted("/api/alert", [this](const std::string& language, const std::string& body) { return answerAlert(language, body); });
  posted("/api/menu/select",
         [this](const std::string& language, const std::string& body) { return menu_->select(language, body); });
  posted("/api/play", [this](const std::string& language, const std::string& body) { return play(language, body); });
}

HomeScreen::~HomeScreen() {
  stop();
  shutdown();
}

bool HomeScreen::loadMenu(std::string* error) {
  return menu_->load(options_.menuPath, error);
}

bool HomeScreen::bind(std::string* error) {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + " (is the port in use?)";
    return false;
  }
  watcher_ = std::thread([this] { watchAlerts(); });
  return true;
}

void HomeScreen::serve() {
  server_->listen_after_bind();
}

void HomeScreen::stop() {
  server_->stop();
}

// Refuses what another web page could send through the browser (a foreign Host is DNS
// rebinding, a foreign Origin a cross-site request), then unknown paths, other methods and
// bodies past the bound, before any body is read.
bool HomeScreen::admits(const httplib::Request& request, httplib::Response& response) const {
  auto refuse = [&](int status, const std::string& message) {
    response.status = status;
    response.set_content(ErrorBody(message), "application/json");
    return false;
  };
  std::string port = std::to_string(port_);
  std::string hostHeader = request.get_header_value("Host");
  if (hostHeader != "127.0.0.1:" + port && hostHeader != "localhost:" + port) return refuse(403, "foreign Host");
  if (request.has_header("Origin")) {
    std::string origin = request.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return refuse(403, "foreign Origin");
  }
  const Route* route = nullptr;
  for (const Route& candidate : kRoutes) {
    if (request.path == candidate.path) route = &candidate;
  }
  if (route == nullptr) return refuse(404, "no such path");
  bool get = std::string(route->method) == "GET";
  if (request.method != route->method && !(get && request.method == "HEAD")) {
    response.set_header("Allow", get ? "GET, HEAD" : "POST");
    return refuse(405, "method not allowed");
  }
  if (request.has_header("Content-Length")) {
    const std::string length = request.get_header_value("Content-Length");
    bool digits = !length.empty() && std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits || length.size() > 10 || std::stoull(length) > kMaxBodyBytes) return refuse(413, "body too large");
  }
  return true;
}

std::string HomeScreen::languageOf(const httplib::Request& request) const {
  std::string language = request.get_param_value("lang");
  return languages_.count(language) ? language : ownLanguage_;
}

HomeScreen::Host& HomeScreen::host(const std::string& language) {
  std::lock_guard<std::mutex> lock(hostsMutex_);
  std::unique_ptr<Host>& slot = hosts_[language];
  if (!slot) slot = std::make_unique<Host>();
  return *slot;
}

void HomeScreen::endHost(Host& host) {
  if (host.process) host.process->finish(std::chrono::seconds(0));
  host.process.reset();
  host.alertWaiting = false;
}

std::optional<std::string> HomeScreen::ask(Host& host, const std::string& language, const std::string& line, bool retry) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!host.process) {
      std::vector<std::string> arguments = {options_.extensionPath, "--alert", "host", "--photo-library",
                                            options_.photoLibraryPath};
      if (!options_.defaultsPath.empty()) {
        arguments.push_back("--defaults");
        arguments.push_back(options_.defaultsPath);
      }
      if (options_.storeDemoMode) arguments.push_back("--store-demo-mode");
      std::string error;
      host.process = ExtensionHostProcess::start(arguments, language, &error);
      if (!host.process) return std::nullopt;
    }
    // A host that ended since the last request no longer reads: it is started again, and a
    // request it never received may be sent to the new one.
    if (!host.process->send(line)) {
      endHost(host);
      continue;
    }
    std::optional<std::string> answer = host.process->receive(kAnswerTimeout);
    if (answer) return answer;
    endHost(host);
    if (!retry) break;
  }
  return std::nullopt;
}

HomeScreen::Exchange HomeScreen::content(const std::string& language) {
  Host& host = this->host(language);
  std::lock_guard<std::mutex> lock(host.mutex);
  if (host.alertWaiting) {
    if (host.lastContent) return {200, *host.lastContent};
    return {409, ErrorBody("an alert waits for its answer")};
  }
  // A content request has no effect of its own, so it may be sent again to a new host.
  std::optional<std::string> answer = ask(host, language, "{\"request\":\"loadTopShelfContent\"}", true);
  if (!answer) return {502, ErrorBody("the extension host did not answer")};
  if (!IsAnswer(*answer, "content")) return {502, *answer};
  host.lastContent = *answer;
  return {200, *answer};
}

HomeScreen::Exchange HomeScreen::action(const std::string& language, const std::string& body) {
  std::optional<Json> posted = BodyObject(body);
  if (!posted) return {400, ErrorBody("the body must be a JSON object")};
  Json request = {{"request", "performCustomAction"}, {"actionUserInfo", Json::object()}};
  for (const char* member : {"url", "itemIdentifier", "itemUserInfo"}) {
    if (posted->contains(member)) request[member] = (*posted)[member];
  }
  Host& host = this->host(language);
  std::lock_guard<std::mutex> lock(host.mutex);
  if (host.alertWaiting) return {409, ErrorBody("an alert waits for its answer")};
  // Never sent twice: the action may have taken effect before the host ended.
  std::optional<std::string> answer =
      ask(host, language, request.dump(-1, ' ', false, Json::error_handler_t::replace), false);
  if (!answer) return {502, ErrorBody("the extension host did not answer")};
  if (IsAnswer(*answer, "alert")) {
    host.alertWaiting = true;
    host.alertDeadline = std::chrono::steady_clock::now() + alertTimeout_;
    watchWake_.notify_all();
    return {200, *answer};
  }
  if (!IsAnswer(*answer, "result")) return {502, *answer};
  return {200, *answer};
}

HomeScreen::Exchange HomeScreen::answerAlert(const std::string& language, const std::string& body) {
  std::optional<Json> posted = BodyObject(body);
  static const std::set<std::string> kResponses = {"default", "alternate", "other", "cancel"};
  if (!posted) return {400, ErrorBody("the body must be a JSON object")};
  auto response = posted->find("response");
  if (response == posted->end() || !response->is_string() || kResponses.count(response->get<std::string>()) == 0) {
    return {400, ErrorBody("response must be \"default\", \"alternate\", \"other\" or \"cancel\"")};
  }
  Host& host = this->host(language);
  std::lock_guard<std::mutex> lock(host.mutex);
  if (!host.alertWaiting || !host.process) return {409, ErrorBody("no alert waits for an answer")};
  host.alertWaiting = false;
  std::string line = Json({{"alertResponse", response->get<std::string>()}}).dump();
  if (!host.process->send(line)) {
    endHost(host);
    return {502, ErrorBody("the extension host did not answer")};
  }
  std::optional<std::string> answer = host.process->receive(kAnswerTimeout);
  if (!answer) {
    endHost(host);
    return {502, ErrorBody("the extension host did not answer")};
  }
  if (!IsAnswer(*answer, "result")) return {502, *answer};
  return {200, *answer};
}

HomeScreen::Exchange HomeScreen::photo(const std::string& asset) {
  AssetImageLookup lookup = PhotoLibraryImageLookup(options_.photoLibraryPath);
  std::optional<std::string> path = lookup && !asset.empty() ? lookup(asset) : std::nullopt;
  std::optional<photos_sqlite::ResourceImage> image =
      path ? photos_sqlite::ReadResourceImage(*path) : std::nullopt;
  if (!image) return {404, ErrorBody("no photo for this asset")};
  return {200, std::move(image->bytes), image->mediaType};
}

HomeScreen::Exchange HomeScreen::play(const std::string& language, const std::string& body) {
  std::optional<std::string> lastContent;
  {
    Host& host = this->host(language);
    std::lock_guard<std::mutex> lock(host.mutex);
    lastContent = host.lastContent;
  }
  return menu_->play(language, body, lastContent);
}

void HomeScreen::watchAlerts() {
  std::unique_lock<std::mutex> watch(watchMutex_);
  while (!ending_) {
    watchWake_.wait_for(watch, std::chrono::milliseconds(200));
    if (ending_) break;
    std::vector<std::pair<std::string, Host*>> all;
    {
      std::lock_guard<std::mutex> lock(hostsMutex_);
      for (auto& [language, host] : hosts_) all.emplace_back(language, host.get());
    }
    watch.unlock();
    for (auto& [language, host] : all) {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (!host->alertWaiting || std::chrono::steady_clock::now() < host->alertDeadline) continue;
      host->alertWaiting = false;
      if (!host->process->send("{\"alertResponse\":\"cancel\"}") || !host->process->receive(kAnswerTimeout)) {
        endHost(*host);
      }
    }
    watch.lock();
  }
}

void HomeScreen::shutdown() {
  {
    std::lock_guard<std::mutex> watch(watchMutex_);
    if (shutDown_) return;
    shutDown_ = true;
    ending_ = true;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard<std::mutex> lock(hostsMutex_);
  for (auto& [language, host] : hosts_) {
    std::lock_guard<std::mutex> hostLock(host->mutex);
    if (!host->process) continue;
    if (host->alertWaiting) {
      host->alertWaiting = false;
      if (host->process->send("{\"alertResponse\":\"cancel\"}")) host->process->receive(kAnswerTimeout);
    }
    host->process->closeInput();
  }
  menu_->shutdown();
  // Each host finishes its downloads (at most 10 s) before it ends.
  for (auto& [language, host] : hosts_) {
    std::lock_guard<std::mutex> hostLock(host->mutex);
    if (host->process) host->process->finish(std::chrono::seconds(15));
    host->process.reset();
  }
}

std::vector<pid_t> HomeScreen::hostProcesses() {
  std::vector<pid_t> pids;
  std::lock_guard<std::mutex> lock(hostsMutex_);
  for (auto& [language, host] : hosts_) {
    std::lock_guard<std::mutex> hostLock(host->mutex);
    if (host->process) pids.push_back(host->process->pid());
  }
  return pids;
}
