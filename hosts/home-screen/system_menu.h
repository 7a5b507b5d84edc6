// The system menu on the home screen: its modules and their state, kept here, announced by one
// `menu-service --serve` per language and spoken by espeak-ng. The four paths of the menu are
// plain handlers, request parts in and an answer out, that the HTTP layer only calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/home-screen/child_queue.h"
#include "hosts/home-screen/extension_host.h"
#include "hosts/home-screen/http_server.h"

// What a handler answers: a status, a body and its media type.
using MenuAnswer = HttpAnswer;

struct SystemMenuOptions {
  std::string servicePath;  // the menu-service program
  std::string bundlesPath;  // empty: the service's own default
  std::string speechProgram = "/usr/bin/espeak-ng";
  std::string speechFolderParent = "/tmp";  // where each speech's private folder is made
  // A service that owes an answer this long is stuck; espeak-ng that runs this long is ended.
  std::chrono::milliseconds answerTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds speechTimeout = std::chrono::seconds(10);
};

// menu-service found relative to this program: the installed one beside it, or the build tree's.
std::string DefaultMenuServicePath();

class SystemMenu {
 public:
  explicit SystemMenu(SystemMenuOptions options);
  // Ends the services, as shutdown() does.
  ~SystemMenu();
  SystemMenu(const SystemMenu&) = delete;
  SystemMenu& operator=(const SystemMenu&) = delete;

  // Reads the modules file once (an empty path: no module), by the service's own rules; false
  // with a one-line reason when it is missing or malformed.
  bool load(const std::string& path, std::string* error);

  // GET /api/menu?lang=L
  MenuAnswer menu(const std::string& language);
  // POST /api/menu/select?lang=L with {"index":N}
  MenuAnswer select(const std::string& language, const std::string& body);
  // POST /api/play?lang=L with {"itemIdentifier":S}; lastContent is the language's last content
  // answer line, when there was one.
  MenuAnswer play(const std::string& language, const std::string& body,
                  const std::optional<std::string>& lastContent);
  // GET /api/speech?lang=L&index=N
  MenuAnswer speech(const std::string& language, const std::string& index);

  // Runs the job on the language's service queue, after the requests already there: the
  // handlers above wait for their service, and so run there, never on the server's loop.
  void post(const std::string& language, std::function<void()> job);

  // Closes each service's input and waits for it to end, after the request it serves.
  void shutdown();
  // The process ids of the services running now (for tests).
  std::vector<pid_t> serviceProcesses();

 private:
  struct Service {
    std::mutex mutex;  // one exchange at a time, and guards the process
    std::unique_ptr<ExtensionHostProcess> process;
    std::mutex speaking;  // one speech at a time
    std::unique_ptr<ChildQueue> queue;
  };
  // An announcement line of the service, or the status of the failure.
  struct Announced {
    int status = 200;
    std::string line;
  };

  Service& service(const std::string& language);
  bool startService(Service& service, const std::string& language, std::string* error);
  // The module's announcement in the language; the service is started when it is not running,
  // and once more when it is found gone.
  Announced announce(Service& service, const std::string& language, const std::string& moduleLine,
                     bool* restarted);
  MenuAnswer menuOf(const std::string& language,
                    const std::vector<nlohmann::ordered_json>& modules);
  std::vector<nlohmann::ordered_json> snapshot();

  SystemMenuOptions options_;
  std::mutex stateMutex_;
  std::vector<nlohmann::ordered_json> modules_;
  std::mutex servicesMutex_;
  std::map<std::string, std::unique_ptr<Service>> services_;
};
