/*
 * Turns the command line and a snapshot of the environment into ExtensionHostOptions. Current
 * reads the environment, and ParseExtensionHostOptions sets defaults from it before letting
 * options override them. Parsing itself does not touch the process environment, so its result
 * follows from its arguments alone. One option table drives parsing, the check for empty values
 * and the help text.
 */
#include "platform/extension/host_options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/options.h"

namespace {

// A null third field marks a flag that takes no value; the empty-value check skips such rows.
const std::vector<OptionRow> kOptions = {
    {"photo-library", 0, "PATH", "the photo library file, created when missing"},
    {"defaults", 0, "PATH", "the extension's user defaults, an XML property list"},
    {"store-demo-mode", 0, nullptr, "run as in store demonstration mode"},
    {"alert", 0, "MODE", "how alerts are answered (below)"},
    {"log-level", 0, "LEVEL", "default, or info for all lines"},
    {"help", 0, nullptr, "show this and exit"},
};

// An unset variable and an empty one both come back as an empty string, so both lead to the
// defaults.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The match is exact, case included, and the mode is left as it was when no name fits. A new
// AlertMode needs a row here and a mention in the usage text.
bool ParseAlertMode(const std::string& text, AlertMode* mode) {
  static const struct {
    const char* name;
    AlertMode mode;
  } modes[] = {
      {"tty", AlertMode::Terminal},
      {"default", AlertMode::Default},
      {"alternate", AlertMode::Alternate},
      {"other", AlertMode::Other},
      {"cancel", AlertMode::Cancel},
      {"none", AlertMode::None},
      {"unavailable", AlertMode::Unavailable},
      {"host", AlertMode::Host},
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
  // Without HOME, the user database supplies the folder. The path is copied into a string at once,
  // because getpwuid's storage may be overwritten by a later call.
  if (environment.home.empty()) {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      environment.home = entry->pw_dir;
    }
  }
  environment.standardInputIsTerminal = isatty(STDIN_FILENO) == 1;
  return environment;
}

const char* ExtensionHostUsage() {
  // Built once and kept for the life of the process, so the returned pointer stays valid.
  static const std::string usage =
      "usage: VantrellTopShelfExtension [--photo-library PATH] [--defaults PATH] "
      "[--store-demo-mode]\n"
      "                                 "
      "[--alert tty|default|alternate|other|cancel|none|unavailable|host]\n"
      "                                 [--log-level default|info] [--help]\n"
      "Serves top-shelf requests: one JSON object per line on standard input, one JSON answer per\n"
      "line on standard output, log lines on standard error.\n" +
      OptionsHelp(kOptions) +
      "Alerts: tty asks on the terminal; default, alternate, other and cancel answer at once; "
      "none\n"
      "never answers; unavailable shows none; host writes {\"alert\":{...}} before the request's\n"
      "answer and reads {\"alertResponse\":\"default|alternate|other|cancel\"} as the next "
      "input line.\n";
  return usage.c_str();
}

// Everything is gathered in a local value and copied out at the end, so a failure leaves the
// caller's options unchanged and sets only the error.
bool ParseExtensionHostOptions(const std::vector<std::string>& arguments,
                               const ExtensionHostEnvironment& environment,
                               ExtensionHostOptions* options, std::string* error) {
  ExtensionHostOptions parsed;
  // Asking on the terminal is the default only when standard input is one; with piped requests,
  // alerts are unavailable unless an option says otherwise.
  parsed.alert = environment.standardInputIsTerminal ? AlertMode::Terminal : AlertMode::Unavailable;
  // With HOME as /home/me and no XDG_DATA_HOME, the library becomes
  // /home/me/.local/share/vantrell/photo-library.sqlite.
  std::string dataHome = environment.xdgDataHome.empty() ? environment.home + "/.local/share"
                                                         : environment.xdgDataHome;
  std::string configHome =
      environment.xdgConfigHome.empty() ? environment.home + "/.config" : environment.xdgConfigHome;
  parsed.photoLibraryPath = dataHome + "/vantrell/photo-library.sqlite";
  parsed.defaultsPath = configHome + "/VantrellTopShelfExtension/defaults.plist";

  CommandLine line;
  if (!ParseCommandLine(kOptions, arguments, &line, error)) return false;
  if (!line.operands.empty()) {
    *error = "unexpected argument " + line.operands[0];
    return false;
  }
  for (const OptionRow& entry : kOptions) {
    if (entry.value != nullptr && line.has(entry.name) && line.value(entry.name).empty()) {
      *error = std::string("option --") + entry.name + " needs a non-empty value";
      return false;
    }
  }
  if (line.has("photo-library")) {
    parsed.photoLibraryPath = line.value("photo-library");
    // Tells the host not to create parent folders: it does so only for the default path.
    parsed.photoLibraryPathGiven = true;
  }
  parsed.defaultsPath = line.value("defaults", parsed.defaultsPath);
  parsed.storeDemoMode = line.has("store-demo-mode");
  if (line.has("alert") && !ParseAlertMode(line.value("alert"), &parsed.alert)) {
    *error = "bad value for --alert: " + line.value("alert");
    return false;
  }
  std::string level = line.value("log-level", "default");
  if (level != "default" && level != "info") {
    *error = "bad value for --log-level: " + level;
    return false;
  }
  parsed.logInfo = level == "info";
  // Help is looked at last, so a bad value elsewhere on the line is reported even when --help is
  // present.
  parsed.help = line.has("help");
  *options = parsed;
  return true;
}
