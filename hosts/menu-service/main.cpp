// The system-menu service stand-in; see menu_service.h.
#include <limits.h>
#include <stdlib.h>

#include <csignal>
#include <iostream>
#include <memory>

#include "hosts/menu-service/menu_service.h"
#include "lib/file_descriptors.h"

namespace {

// The bundles folder without --bundles, fixed when this program was built: the build tree's
// program names the build tree's folder, the installed one a folder relative to its own.
std::string DefaultBundlesFolder() {
  std::string folder = VANTRELL_DEFAULT_AXBUNDLES;
  if (!folder.empty() && folder[0] == '/') return folder;
  std::unique_ptr<char, decltype(&free)> executable(realpath("/proc/self/exe", nullptr), &free);
  if (!executable) return {};
  std::string path = executable.get();
  return path.substr(0, path.rfind('/') + 1) + folder;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 2;
  // A speech program that quits early must not take the service down with it.
  std::signal(SIGPIPE, SIG_IGN);
  int status = RunMenuService(std::vector<std::string>(argv + 1, argv + argc),
                              DefaultBundlesFolder(), std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout && status == 0) status = 1;
  return status;
}
