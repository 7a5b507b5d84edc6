/*
 * Turns the command line and a few facts about the environment into the extension host's options.
 * Those facts are gathered first into an ExtensionHostEnvironment, so the parser itself reads no
 * environment variable and asks no terminal: its result depends on its arguments alone. Defaults
 * come from the environment, options then replace them from left to right, and the caller's
 * options are written only when the whole line has parsed.
 */
#include "platform/extension/host_options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// An unset variable and an empty one both become empty text, which the callers take as absent.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The match is exact and case-sensitive; mode is left as it was when nothing matches.
bool ParseAlertMode(const std::string& text, AlertMode* mode) {
  static const struct {
    const char* name;
    AlertMode mode;
  } modes[] = {
      {"tty", AlertMode::Terminal}, {"default", AlertMode::Default}, {"alternate", AlertMode::Alternate},
      {"other", AlertMode::Other},  {"cancel", AlertMode::Cancel},   {"none", AlertMode::None},
      {"unavailable", AlertMode::Unavailable}, {"host", AlertMode::Host},
  };
  for (const auto& entry : modes) {
    if (text == entry.name) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
}

}  // namespace

ExtensionHostEnvironment ExtensionHostEnvironment::Current() {
  ExtensionHostEnvironment environment;
  environment.xdgDataHome = Environment("XDG_DATA_HOME");
  environment.xdgConfigHome = Environment("XDG_CONFIG_HOME");
  environment.home = Environment("HOME");
  // Without HOME the password database gives the folder, if it knows this user.
  if (environment.home.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      environment.home = entry->pw_dir;
    }
  }
  environment.standardInputIsTerminal = isatty(STDIN_FILENO) == 1;
  return environment;
}

const char* ExtensionHostUsage() {
  return "usage: VantrellTopShelfExtension [--photo-library PATH] [--defaults PATH] [--store-demo-mode]\n"
         "                                 [--alert tty|default|alternate|other|cancel|none|unavailable|host]\n"
         "                                 [--log-level default|info] [--help]\n"
         "Serves top-shelf requests: one JSON object per line on standard input, one JSON answer per\n"
         "line on standard output, log lines on standard error.\n"
         "Alerts: tty asks on the terminal; default, alternate, other and cancel answer at once; none\n"
         "never answers; unavailable shows none; host writes {\"alert\":{...}} before the request's\n"
         "answer and reads {\"alertResponse\":\"default|alternate|other|cancel\"} as the next input line.\n";
}

bool ParseExtensionHostOptions(const std::vector<std::string>& arguments, const ExtensionHostEnvironment& environment,
                               ExtensionHostOptions* options, std::string* error) {
  ExtensionHostOptions parsed;
  // Only a default: --alert replaces it, whatever standard input is.
  parsed.alert = environment.standardInputIsTerminal ? AlertMode::Terminal : AlertMode::Unavailable;
  std::string dataHome = environment.xdgDataHome.empty() ? environment.home + "/.local/share" : environment.xdgDataHome;
  std::string configHome = environment.xdgConfigHome.empty() ? environment.home + "/.config" : environment.xdgConfigHome;
  // With home /home/a and no XDG_DATA_HOME the library is
  // /home/a/.local/share/vantrell/photo-library.sqlite.
  parsed.photoLibraryPath = dataHome + "/vantrell/photo-library.sqlite";
  parsed.defaultsPath = configHome + "/VantrellTopShelfExtension/defaults.plist";

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Moves i on to the value, so that the loop does not read it as an option. Whatever follows is
    // taken, dashes or not: --defaults --help makes --help the path.
    auto value = [&](std::string* into) {
      if (i + 1 >= arguments.size()) {
        *error = "option " + argument + " needs a value";
        return false;
      }
      *into = arguments[++i];
      if (into->empty()) {
        *error = "option " + argument + " needs a non-empty value";
        return false;
      }
      return true;
    };
    if (argument == "--photo-library") {
      if (!value(&parsed.photoLibraryPath)) return false;
      // Tells Serve not to create the path's parent folders, which it does only for the default
      // path.
      parsed.photoLibraryPathGiven = true;
    } else if (argument == "--defaults") {
      if (!value(&parsed.defaultsPath)) return false;
    } else if (argument == "--store-demo-mode") {
      parsed.storeDemoMode = true;
    } else if (argument == "--alert") {
      std::string mode;
      if (!value(&mode)) return false;
      if (!ParseAlertMode(mode, &parsed.alert)) {
        *error = "bad value for --alert: " + mode;
        return false;
      }
    } else if (argument == "--log-level") {
      std::string level;
      if (!value(&level)) return false;
      if (level != "default" && level != "info") {
        *error = "bad value for --log-level: " + level;
        return false;
      }
      parsed.logInfo = level == "info";
    } else if (argument == "--help") {
      // Parsing goes on, so a bad option after --help still fails.
      parsed.help = true;
    } else {
      *error = "unknown option " + argument;
      return false;
    }
  }
  *options = parsed;
  return true;
}
