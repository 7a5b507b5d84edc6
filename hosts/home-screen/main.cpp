// home-screen --photo-library PATH [--defaults PATH] [--store-demo-mode] [--port N] [--extension
// PATH]
//             [--menu FILE] [--bundles DIR]
// Serves the top shelf to a browser until SIGINT or SIGTERM, then ends its extension hosts.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hosts/home-screen/home_screen.h"
#include "lib/file_descriptors.h"
#include "lib/stop_signals.h"

namespace {

void Complain(const std::string& message) {
  std::string line = "home-screen: " + message + "\n";
  WriteAll(STDERR_FILENO, line);
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  // A host or a browser that goes away is an error of one request, never the server's end.
  signal(SIGPIPE, SIG_IGN);
  // Every open connection holds a descriptor: as many as the system lets us have.
  RaiseDescriptorLimit();

  HomeScreenOptions options;
  std::string error;
  if (!ParseHomeScreenOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                              &options, &error)) {
    Complain(error);
    return 64;
  }
  if (options.help) return WriteAll(STDOUT_FILENO, HomeScreenUsage()) ? 0 : 1;
  if (options.extensionPath.empty()) options.extensionPath = DefaultExtensionPath();
  if (::access(options.extensionPath.c_str(), X_OK) != 0) {
    Complain("no extension to run at " + options.extensionPath);
    return 1;
  }

  // Before any thread: every thread started later inherits the blocked signals.
  StopSignals endings;

  HomeScreen home(options);
  if (!home.loadMenu(&error)) {
    Complain(error);
    return 64;
  }
  if (!home.bind(&error)) {
    Complain(error);
    return 1;
  }
  if (!WriteAll(STDOUT_FILENO,
                "home-screen: http://127.0.0.1:" + std::to_string(home.port()) + "/\n"))
    return 1;

  endings.start([&home] { home.stop(); });
  home.serve();
  // serve() also returns when listening failed.
  endings.finish();
  home.shutdown();
  return 0;
}
