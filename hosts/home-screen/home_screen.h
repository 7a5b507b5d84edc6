// The home screen's top shelf served to a browser on 127.0.0.1: the page, the extension's content
// and key photos, and its custom actions with their alerts, through one extension host per
// language.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/home-screen/extension_host.h"
#include "hosts/home-screen/system_menu.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

struct HomeScreenOptions {
  std::string photoLibraryPath;
  std::string defaultsPath;  // empty: the host's own default
  bool storeDemoMode = false;
  int port = 8780;
  std::string extensionPath;  // empty: found beside this program
  std::string menuPath;       // the system menu's modules file; empty: no module
  std::string bundlesPath;    // the menu service's bundles folder; empty: its own default
  // Not options of the program: tests name their own.
  std::string menuServicePath;  // empty: found beside this program
  std::string speechProgram = "/usr/bin/espeak-ng";
  std::string speechFolderParent = "/tmp";
  std::chrono::milliseconds menuAnswerTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds speechTimeout = std::chrono::seconds(10);
  bool help = false;
};

// False with a one-line reason for an unknown option, a missing value or a bad one.
bool ParseHomeScreenOptions(const std::vector<std::string>& arguments, HomeScreenOptions* options, std::string* error);
const char* HomeScreenUsage();

// The extension found relative to this program: the build tree's, or the installed bundle's.
std::string DefaultExtensionPath();

// The languages the extension has a string table for, from its bundle folder.
std::set<std::string> ExtensionLanguages(const std::string& extensionPath);

// The page, with the server's language filled in.
std::string HomeScreenPage(const std::string& language);

class HomeScreen {
 public:
  // An alert not answered within this time is answered "cancel".
  static constexpr std::chrono::seconds kAlertTimeout{60};

  explicit HomeScreen(HomeScreenOptions options);
  // Stops serving and ends the hosts, as shutdown() does.
  ~HomeScreen();
  HomeScreen(const HomeScreen&) = delete;
  HomeScreen& operator=(const HomeScreen&) = delete;

  // Reads the menu's modules file; false with a one-line reason when it is missing or malformed.
  bool loadMenu(std::string* error);
  // Binds 127.0.0.1 at the options' port (0: a free one); false with a reason when it cannot.
  bool bind(std::string* error);
  int port() const { return port_; }
  // Serves until stop(); call after bind().
  void serve();
  // Makes serve() return; safe from any thread.
  void stop();
  // Answers a waiting alert "cancel", closes each host's input and waits for the hosts to end.
  void shutdown();

  // The process ids of the hosts running now (for tests).
  std::vector<pid_t> hostProcesses();
  SystemMenu& systemMenu() { return *menu_; }
  // How long an alert waits for its answer; tests shorten it.
  void setAlertTimeout(std::chrono::milliseconds timeout) { alertTimeout_ = timeout; }

 private:
  struct Host {
    std::mutex mutex;  // one exchange at a time, and guards the rest
    std::unique_ptr<ExtensionHostProcess> process;
    bool alertWaiting = false;
    std::chrono::steady_clock::time_point alertDeadline;
    std::optional<std::string> lastContent;
  };
  using Exchange = MenuAnswer;

  bool admits(const httplib::Request& request, httplib::Response& response) const;
  std::string languageOf(const httplib::Request& request) const;
  Host& host(const std::string& language);
  // One request line to the language's host and its answer line; the host is started when it
  // is not running. Called with the host's mutex held.
  std::optional<std::string> ask(Host& host, const std::string& language, const std::string& line, bool retry);
  void endHost(Host& host);

  Exchange content(const std::string& language);
  Exchange action(const std::string& language, const std::string& body);
  Exchange answerAlert(const std::string& language, const std::string& body);
  Exchange photo(const std::string& asset);
  Exchange play(const std::string& language, const std::string& body);
  void watchAlerts();

  HomeScreenOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<SystemMenu> menu_;
  int port_ = 0;
  std::set<std::string> languages_;
  std::string ownLanguage_;
  std::chrono::milliseconds alertTimeout_ = kAlertTimeout;

  std::mutex hostsMutex_;
  std::map<std::string, std::unique_ptr<Host>> hosts_;

  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool ending_ = false;
  std::thread watcher_;
  bool shutDown_ = false;
};
