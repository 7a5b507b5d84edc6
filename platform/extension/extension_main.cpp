// The extension host: JSON Lines on standard input and output, log lines on standard error, a
// SQLite photo library with its download service, and the alert service the options choose.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file_descriptors.h"
#include "lib/json_input.h"
#include "platform/extension.h"
#include "platform/extension/host_options.h"
#include "platform/extension/request_handler.h"
#include "platform/extension/request_lines.h"
#include "platform/foundation_locale.h"
#include "platform/log.h"
#include "platform/photos.h"
#include "platform/photos/sqlite/photo_library.h"
#include "platform/store_demo_mode.h"
#include "platform/topshelf.h"
#include "platform/user_notification.h"

namespace {

constexpr const char* kProgram = "VantrellTopShelfExtension";
// Downloads still running at the end of input get this long, in all, to finish.
constexpr auto kDownloadGrace = std::chrono::seconds(10);
// A request line longer than this is refused without being kept.
constexpr std::size_t kMaxLineLength = 1 << 20;

constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitSoftware = 70;
constexpr int kExitIOError = 74;

// One line for the terminal: what came from the command line cannot break it.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void Complain(const std::string& message) {
  std::string line =
      std::string(kProgram) + ": " + OneLine(NSString::string(message)->UTF8String()) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Creates the folders above a path that is about to be made, like mkdir -p.
bool MakeParentFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::shared_ptr<UserNotificationService> AlertService(
    AlertMode mode, const std::shared_ptr<HostAlertChannel>& host) {
  switch (mode) {
    case AlertMode::Host: return std::make_shared<HostNotificationService>(host);
    case AlertMode::Terminal: return std::make_shared<TerminalNotificationService>();
    case AlertMode::Default:
      return std::make_shared<FixedResponseNotificationService>(true,
                                                                kCFUserNotificationDefaultResponse);
    case AlertMode::Alternate:
      return std::make_shared<FixedResponseNotificationService>(
          true, kCFUserNotificationAlternateResponse);
    case AlertMode::Other:
      return std::make_shared<FixedResponseNotificationService>(true,
                                                                kCFUserNotificationOtherResponse);
    case AlertMode::Cancel:
      return std::make_shared<FixedResponseNotificationService>(true,
                                                                kCFUserNotificationCancelResponse);
    case AlertMode::None: return std::make_shared<FixedResponseNotificationService>(false);
    case AlertMode::Unavailable: return std::make_shared<UnavailableNotificationService>();
  }
  return std::make_shared<UnavailableNotificationService>();
}

// The class the extension's Info.plist names as its principal class.
std::string PrincipalClassName() {
  Ref<NSDictionary> info = NSBundle::mainBundle()->infoDictionary();
  auto extension = As<NSDictionary>(objectForKey(info, "NSExtension"));
  auto name = As<NSString>(objectForKey(extension, "NSExtensionPrincipalClass"));
  return name ? name->UTF8String() : std::string();
}

// The photo library the options name, its folders made when the path was not given; null after
// saying why.
Ref<photos_sqlite::PhotoLibrary> OpenLibrary(const ExtensionHostOptions& options) {
  if (!options.photoLibraryPathGiven && !MakeParentFolders(options.photoLibraryPath)) {
    Complain("cannot create the folder of " + options.photoLibraryPath);
    return nullptr;
  }
  std::string reason;
  Ref<photos_sqlite::PhotoLibrary> library =
      photos_sqlite::OpenPhotoLibrary(options.photoLibraryPath, &reason);
  if (!library) {
    Complain("cannot open the photo library " + options.photoLibraryPath + ": " + reason);
  }
  return library;
}

// The log, the user defaults, the store demonstration mode and the photo library, as the
// extension's code finds them through the platform.
void InstallServices(const ExtensionHostOptions& options,
                     const Ref<photos_sqlite::PhotoLibrary>& library) {
  LogSetSink(std::make_shared<StderrLogSink>(options.logInfo));
  NSUserDefaults::setStandardUserDefaultsPath(options.defaultsPath);
  UIApplication::setStoreDemoModeService(
      std::make_shared<FixedStoreDemoMode>(options.storeDemoMode));
  PHPhotoLibrary::setAppPhotoLibraryProvider([library] { return Ref<PHPhotoLibrary>(library); });
}

// The content provider of the class the extension's Info.plist names; null after saying why.
Ref<TVTopShelfContentProvider> MakeProvider() {
  std::string className = PrincipalClassName();
  if (className.empty()) {
    Complain("the extension's Info.plist names no principal class (" +
             NSBundle::mainBundle()->bundlePath() + ")");
    return nullptr;
  }
  Ref<TVTopShelfContentProvider> provider = TVTopShelfCreateContentProvider(className);
  if (!provider) Complain("no principal class named " + className);
  return provider;
}

// Answers each request line until the end of input: 0, or kExitIOError once an answer could not
// be written.
int AnswerRequests(const ExtensionHostOptions& options,
                   const Ref<TVTopShelfContentProvider>& provider,
                   const Ref<photos_sqlite::PhotoLibrary>& library) {
  // The request loop and an alert waiting for its answer read the same lines.
  BoundedLineReader reader(STDIN_FILENO, kMaxLineLength);
  RequestLines lines(
      [&reader](std::string* line, bool* tooLong) { return reader.next(line, tooLong); });
  auto alertChannel = std::make_shared<JsonLinesAlertChannel>(
      &lines, [](const std::string& line) { return WriteAll(STDOUT_FILENO, line); });
  CFUserNotificationSetService(AlertService(options.alert, alertChannel));
  int status = 0;
  {
    // A content request's reads of the library share one snapshot; actions are not wrapped.
    ExtensionRequestHandler handler(provider, [&library](const std::function<void()>& work) {
      library->readInOneSnapshot(work);
    });
    std::string line;
    std::string refusal;
    bool tooLong = false;
    while (lines.next(&line, &tooLong)) {
      std::string_view answer;
      if (tooLong) {
        refusal = ExtensionErrorAnswer("request line longer than " +
                                       std::to_string(kMaxLineLength) + " bytes") +
                  "\n";
        answer = refusal;
      } else {
        answer = handler.answerLine(line);
      }
      if (answer.empty()) continue;
      if (alertChannel->writeFailed() || !WriteAll(STDOUT_FILENO, answer)) {
        Complain(std::string("cannot write an answer: ") + std::strerror(errno));
        status = kExitIOError;
        break;
      }
    }
  }
  CFUserNotificationSetService(nullptr);
  return status;
}

int Serve(const ExtensionHostOptions& options) {
  Ref<photos_sqlite::PhotoLibrary> library = OpenLibrary(options);
  if (!library) return kExitNoInput;
  InstallServices(options, library);
  Ref<TVTopShelfContentProvider> provider = MakeProvider();
  if (!provider) return kExitSoftware;
  int status = AnswerRequests(options, provider, library);
  library->waitForDownloads(kDownloadGrace);
  PHPhotoLibrary::setAppPhotoLibraryProvider(nullptr);
  provider.reset();
  // Downloads that did not finish in time end with the library, without their handlers.
  library.reset();
  return status;
}

}  // namespace

int NSExtensionMain(int argc, char* argv[]) {
  if (!OpenNullOnClosedStandardDescriptors()) return kExitIOError;
  // A reader that goes away must not kill the host before it has waited for its downloads.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  ExtensionHostOptions options;
  std::string error;
  if (!ParseExtensionHostOptions(arguments, ExtensionHostEnvironment::Current(), &options,
                                 &error)) {
    Complain(error);
    return kExitUsage;
  }
  if (options.help) {
    if (!WriteAll(STDOUT_FILENO, ExtensionHostUsage())) {
      Complain(std::string("cannot write the usage: ") + std::strerror(errno));
      return kExitIOError;
    }
    return 0;
  }
  return Serve(options);
}
