// The extension host's command line.
#pragma once

#include <string>
#include <vector>

enum class AlertMode { Terminal, Default, Alternate, Other, Cancel, None, Unavailable, Host };

struct ExtensionHostOptions {
  std::string photoLibraryPath;
  bool photoLibraryPathGiven = false;
  std::string defaultsPath;
  bool storeDemoMode = false;
  AlertMode alert = AlertMode::Unavailable;
  bool logInfo = false;
  bool help = false;
};

// Where the environment puts the library and the defaults when no option names them.
struct ExtensionHostEnvironment {
  std::string xdgDataHome;    // empty when unset
  std::string xdgConfigHome;  // empty when unset
  std::string home;
  bool standardInputIsTerminal = false;

  static ExtensionHostEnvironment Current();
};

// False with a one-line reason for an unknown option, a missing value or a bad one.
bool ParseExtensionHostOptions(const std::vector<std::string>& arguments,
                               const ExtensionHostEnvironment& environment,
                               ExtensionHostOptions* options, std::string* error);

const char* ExtensionHostUsage();
