// The home screen's top shelf served to a browser on 127.0.0.1: the page, the extension's content
// and key photos, and its custom actions with their alerts, through one extension host per
// language.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hosts/home-screen/child_queue.h"
#include "hosts/home-screen/extension_host.h"
#include "hosts/home-screen/http_server.h"
#include "hosts/home-screen/system_menu.h"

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
bool ParseHomeScreenOptions(const std::vector<std::string>& arguments, HomeScreenOptions* options,
                            std::string* error);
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
  // A host that owes a line this long after its request was sent is stuck: it is killed and
  // started again, and its request answered 504.
  static constexpr std::chrono::seconds kAnswerTimeout{10};
  // The host's own bound of a request line (without its newline).
  static constexpr std::size_t kMaxHostLineBytes = 1 << 20;

  explicit HomeScreen(HomeScreenOptions options);
  // Stops serving and ends the hosts, as shutdown() does.
  ~HomeScreen();
  HomeScreen(const HomeScreen&) = delete;
  HomeScreen& operator=(const HomeScreen&) = delete;

  // Reads the menu's modules file; false with a one-line reason when it is missing or malformed.
  bool loadMenu(std::string* error);
  // Binds 127.0.0.1 at the options' port (0: a free one); false with a reason when it cannot.
  bool bind(std::string* error);
  int port() const { return server_.port(); }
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
  // One language's host. Everything but `pid` and `lastContent` is touched only on its queue's
  // thread, or read by the work a content request begins early while that thread is idle.
  struct Host {
    std::string language;
    std::unique_ptr<ExtensionHostProcess> process;
    bool alertWaiting = false;
    std::chrono::steady_clock::time_point alertDeadline;
    // Also read by the menu's play, on another thread.
    std::mutex contentMutex;
    std::optional<std::string> lastContent;
    std::atomic<pid_t> pid{-1};
    std::unique_ptr<ChildQueue> queue;
  };
  enum class Asked { kAnswered, kFailed, kStuck };
  static HttpAnswer failed(Asked asked);

  // The server's routes: what is read (the page, content, photos, the menu and its speech) and
  // what is posted (actions, alerts, the menu's selection, play).
  void routeReads();
  void routePosts();

  std::string languageOf(const HttpRequest& request) const;
  Host& host(const std::string& language);
  // Runs the job on the language's host queue.
  void onHost(const HttpRequest& request, std::function<HttpAnswer(Host&)> job, HttpReply reply);
  bool startHost(Host& host);
  void endHost(Host& host);
  // One request line to the host and its answer line; the host is started when it is not running.
  // A line already sent to the running host (`sentAt`) is not sent again, unless it is retried.
  Asked ask(Host& host, const std::string& line, bool retry, std::string* answer,
            std::optional<std::chrono::steady_clock::time_point> sentAt = std::nullopt);
  // Sends the content request to a running host that waits for nothing, on the caller's thread
  // while the host's queue is idle; when it was sent.
  std::optional<std::chrono::steady_clock::time_point> sendContentRequest(Host& host);
  // What the host's queue waits for while idle, and what it does when that comes.
  ChildQueue::Watch watch(Host& host);
  void wake(Host& host);

  HttpAnswer content(Host& host, std::optional<std::chrono::steady_clock::time_point> sentAt);
  HttpAnswer action(Host& host, const std::string& body);
  HttpAnswer answerAlert(Host& host, const std::string& body);
  HttpAnswer photo(const std::string& asset) const;
  // Runs on the language's menu-service queue; reads the language's last content answer.
  HttpAnswer play(const std::string& language, const std::string& body);
  // Runs the job on the language's menu-service queue.
  void onMenu(const HttpRequest& request,
              std::function<HttpAnswer(const std::string& language)> job, HttpReply reply);

  HomeScreenOptions options_;
  std::set<std::string> languages_;
  std::string ownLanguage_;
  std::chrono::milliseconds alertTimeout_ = kAlertTimeout;
  // Declared before the hosts and the menu, so that it outlives them: their queues hold its
  // replies.
  HttpServer server_;
  std::unique_ptr<SystemMenu> menu_;

  std::mutex hostsMutex_;
  std::map<std::string, std::unique_ptr<Host>> hosts_;
  bool shutDown_ = false;
};
