/*
 * Turns a command line into announcements: options are parsed, the service's classes registered,
 * the modules file read, the bundles loaded, and then each module object is asked for its words.
 * With --serve the modules come from input lines instead, and every line that is not blank gets
 * one JSON line back, an announcement or an error. The status from loading the bundles, 0 or 1, is
 * handed on to whichever mode runs and becomes the exit status unless something later fails. JSON
 * goes to out alone, while complaints go to err through Report.
 */
#include "hosts/menu-service/menu_service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hosts/menu-service/modules_file.h"
#include "hosts/menu-service/screen_reader.h"
#include "hosts/menu-service/service_classes.h"
#include "lib/json_input.h"
#include "lib/options.h"
#include "platform/accessibility.h"
#include "platform/foundation_locale.h"

namespace {

constexpr const char* kUsage =
    "usage: menu-service [--bundles DIR] --modules FILE [--speak | --speak-to FILE]\n"
    "       menu-service [--bundles DIR] --serve\n";
// A line of --serve longer than this is refused without being kept.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::string_view kBundleSuffix = ".axbundle";

const std::vector<OptionRow> kOptions = {
    {"bundles", 0, "DIR", "load the bundles of DIR"},
    {"modules", 0, "FILE", "announce the modules of the JSON file FILE"},
    {"speak", 0, nullptr, "also speak each module's words with espeak-ng"},
    {"speak-to", 0, "FILE", "write the speech to FILE as WAV instead"},
    {"serve", 0, nullptr, "announce one module object a line of standard input"},
    {"help", 0, nullptr, "show this and exit"},
};

// The parsed command line. An empty string means the option was not given, which holds because
// ParseOptions refuses an empty value. Once it succeeds without help, exactly one of serve and
// modulesFile is set.
struct Options {
  std::string bundlesFolder;
  std::string modulesFile;
  bool speak = false;
  std::string speakTo;
  bool serve = false;
  bool help = false;
};

// Empty on success, else what was wrong.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, arguments, &line, &error)) return error;
  if (!line.operands.empty()) return "unexpected argument " + OneLineReason(line.operands[0]);
  // Later code reads an empty string as "not given", so an empty value must stop here: --bundles
  // "" would otherwise quietly load the default folder.
  for (const char* name : {"bundles", "modules", "speak-to"}) {
    if (line.has(name) && line.value(name).empty()) {
      return std::string("option --") + name + " needs a value";
    }
  }
  options.bundlesFolder = line.value("bundles");
  options.modulesFile = line.value("modules");
  options.speakTo = line.value("speak-to");
  options.speak = line.has("speak");
  options.serve = line.has("serve");
  options.help = line.has("help");
  // Help wins over the mode rules below, so --help works without --modules. Unknown options, stray
  // operands and empty values have already been refused by now.
  if (options.help) return {};
  bool haveModules = line.has("modules");
  if (options.serve) {
    if (haveModules || options.speak || !options.speakTo.empty())
      return "--serve takes no --modules, --speak or --speak-to";
    return {};
  }
  if (!haveModules) return "--modules FILE is required";
  if (options.speak && !options.speakTo.empty()) return "--speak and --speak-to exclude each other";
  return {};
}

// The "*.axbundle" entries of the folder, sorted; false when it cannot be read.
bool ListBundles(const std::string& folder, std::vector<std::string>& bundles) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The strict comparison leaves out an entry named just ".axbundle". For "Menu.axbundle", 13
    // characters, the last 9 are compared, from position 4.
    if (name.size() > kBundleSuffix.size() &&
        name.compare(name.size() - kBundleSuffix.size(), kBundleSuffix.size(), kBundleSuffix) ==
            0) {
      bundles.push_back(name);
    }
  }
  closedir(dir);
  // readdir gives entries in no particular order; sorting keeps the order of loading and of the
  // reports the same from run to run.
  std::sort(bundles.begin(), bundles.end());
  return true;
}

}  // namespace

namespace {

void Report(std::ostream& err, const std::string& text) {
  err << OneLineReason("menu-service: " + text) << "\n";
}

// The JSON lines are the service's result: a line that cannot be written ends it.
bool WriteLine(std::ostream& out, std::ostream& err, const std::string& line) {
  // Cleared first because a stream can fail without setting errno, and a stale value would then be
  // reported as the cause.
  errno = 0;
  // Flushing each line lets a reader at the other end of a pipe have the answer at once, and makes
  // a failed write show here rather than at some later line.
  out << line << "\n" << std::flush;
  if (out) return true;
  Report(err, std::string("cannot write output: ") +
                  (errno != 0 ? std::strerror(errno) : "write failed"));
  return false;
}

// Loads every bundle of the folder, each tried in a child first. 0, 1 when a bundle did not
// load (the others still serve), 2 when the folder holds none or cannot be read.
int LoadBundles(const std::string& folder, std::ostream& err) {
  std::vector<std::string> bundles;
  if (!ListBundles(folder, bundles)) {
    Report(err, folder + ": cannot read folder: " + std::strerror(errno));
    return 2;
  }
  if (bundles.empty()) {
    Report(err, folder + ": no bundles");
    return 2;
  }
  AXSetPerformValidationChecks(true);
  // The handler holds err by reference, so it must not outlive this call; it is taken off again
  // before the function returns its status.
  AXValidationManager::sharedInstance()->setValidationFailureHandler(
      [&err](const AXValidationFailure& failure) {
        Report(err, "validation failed: " + failure.className + " " + failure.methodName + " " +
                        failure.signature);
      });
  int status = 0;
  for (const std::string& bundle : bundles) {
    std::string path = folder + "/" + bundle;
    // A module that crashes, exits, throws or hangs while it loads takes only a child down.
    std::string reason = AXTrialLoadBundle(path);
    // The real load runs only when the trial gave no reason. A load that fails without a reason
    // gets "not loaded", since the test below knows a failure only by its text.
    if (reason.empty() && !AXLoadBundle(path, &reason) && reason.empty()) reason = "not loaded";
    if (!reason.empty()) {
      Report(err, bundle + ": " + reason);
      status = 1;
    }
  }
  AXValidationManager::sharedInstance()->setValidationFailureHandler(nullptr);
  return status;
}

std::string ErrorLine(const std::string& message) {
  nlohmann::ordered_json line;
  line["error"] = OneLineReason(message);
  return line.dump();
}

// An empty line is blank too. "\r" is in the set so that an empty line ending in CRLF counts as
// blank.
bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// One module object a line in, its announcement line out, until the end of input.
int Serve(int input, int status, std::ostream& out, std::ostream& err) {
  // The reader bounds what is held of a line at 1048576 bytes; a longer one comes back with
  // tooLong set and is answered with an error, and the loop goes on with the next.
  BoundedLineReader reader(input, kMaxLineBytes);
  std::string line;
  bool tooLong = false;
  while (reader.next(&line, &tooLong)) {
    std::string answer;
    if (tooLong) {
      answer = ErrorLine("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    } else if (IsBlank(line)) {
      // A blank line gets no answer at all, so a client pairing answers with its lines must not
      // count those.
      continue;
    } else {
      std::string error;
      Ref<RTObject> module = ParseModuleLine(line, &error);
      answer = module ? AnnouncementLine(AskModule(module)) : ErrorLine(error);
    }
    if (!WriteLine(out, err, answer)) return 1;
  }
  return status;
}

// Announces the modules of the file, and speaks them when asked.
int AnnounceModules(const Options& options, const std::vector<Ref<RTObject>>& modules, int status,
                    std::ostream& out, std::ostream& err) {
  Speaker speaker;
  bool speak = options.speak || !options.speakTo.empty();
  // A missing program never stops the JSON lines. With --speak it is only reported, but with
  // --speak-to the status becomes 1, because the file asked for will not be made.
  if (speak && !speaker.available()) {
    Report(err, std::string("cannot speak: ") + kEspeakProgram + " is not installed");
    speak = false;
    if (!options.speakTo.empty()) status = 1;
  }
  const TraitNames& names = TraitNamesFor(CurrentLanguage());
  bool speechFailed = false;
  std::vector<std::string> speech;
  for (const Ref<RTObject>& module : modules) {
    Announcement announcement = AskModule(module);
    // Written before the speech, as speak() waits until the words are spoken.
    if (!WriteLine(out, err, AnnouncementLine(announcement))) return 1;
    if (!speak) continue;
    std::string words = SpokenWords(announcement, names);
    if (!options.speakTo.empty()) {
      speech.push_back(words);
    } else if (!speaker.speak(words) && !speechFailed) {
      Report(err, "cannot speak: espeak-ng failed");
      speechFailed = true;
    }
  }
  std::string error;
  // The words of all modules were gathered so that one run makes one WAV file. An output failure
  // in the loop returns earlier and writes no file.
  if (speak && !options.speakTo.empty() && !speaker.speakToFile(speech, options.speakTo, &error)) {
    Report(err, "cannot speak: " + error);
    status = 1;
  }
  return status;
}

}  // namespace

int RunMenuService(const std::vector<std::string>& arguments, const std::string& defaultBundles,
                   std::ostream& out, std::ostream& err, int input) {
  Options options;
  std::string problem = ParseOptions(arguments, options);
  if (!problem.empty()) {
    Report(err, problem);
    err << kUsage;
    return kUsageStatus;
  }
  if (options.help) {
    out << kUsage << OptionsHelp(kOptions) << std::flush;
    return out ? 0 : 1;
  }
  if (options.bundlesFolder.empty()) options.bundlesFolder = defaultBundles;

  // Must come before any module is made: MakeServiceObject looks its class up in the runtime by
  // name.
  RegisterServiceClasses();
  std::vector<Ref<RTObject>> modules;
  // Read before the bundles load, so that a bad file ends the run with 2 without running any
  // bundle's code.
  if (!options.serve) {
    std::string error;
    modules = ReadModulesFile(options.modulesFile, &error);
    if (!error.empty()) {
      Report(err, error);
      return 2;
    }
  }
  int status = LoadBundles(options.bundlesFolder, err);
  // Only 2, no bundles to work with, ends the run; 1 is carried on so that the bundles that did
  // load still serve.
  if (status == 2) return status;
  if (options.serve) return Serve(input, status, out, err);
  return AnnounceModules(options, modules, status, out, err);
}
