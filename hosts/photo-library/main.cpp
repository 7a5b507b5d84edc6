// photo-library create PATH [DESCRIPTION]   makes a new library file from a JSON description
//                                          (a file, or standard input)
// photo-library show PATH                  prints the library's description as JSON
// photo-library import PATH FOLDER [--cloud URL]
//                                          makes or brings up to date a library of a folder of
//                                          photos
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "hosts/photo-library/library_json.h"
#include "lib/file_descriptors.h"
#include "lib/json_input.h"
#include "lib/options.h"
#include "platform/foundation.h"
#include "platform/photos/sqlite/library_file.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: photo-library create PATH [DESCRIPTION.json]\n"
    "       photo-library show PATH\n"
    "       photo-library import PATH FOLDER [--cloud URL]\n";
const std::vector<OptionRow> kOptions = {
    {"cloud", 0, "URL", "import: the photos stay in the cloud at URL (http or https, ending in /)"},
    {"help", 0, nullptr, "show this and exit"},
};

int Usage(const std::string& message) {
  if (!message.empty()) std::cerr << "photo-library: " << OneLineReason(message) << "\n";
  std::cerr << kUsage;
  return kUsageStatus;
}

int Fail(const std::string& message) {
  std::cerr << "photo-library: " << OneLineReason(message) << "\n";
  return 1;
}

// Standard output is checked: a report that could not be written is a failure.
int Print(const std::string& text) {
  if (WriteAll(STDOUT_FILENO, text)) return 0;
  return Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
}

// A path as one line a person can read: valid UTF-8 (a byte that is none becomes U+FFFD), and
// control characters as \xHH.
std::string ReadableLine(const std::string& text) {
  std::string valid = NSString::string(text)->UTF8String();
  std::string line;
  for (char c : valid) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static const char hex[] = "0123456789ABCDEF";
      line += "\\x";
      line += hex[byte >> 4];
      line += hex[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

int Import(const std::string& library, const std::string& folder, const CommandLine& line) {
  photos_sqlite::ImportSettings settings;
  settings.library = library;
  settings.folder = folder;
  if (line.count("cloud") > 1) return Usage("--cloud given twice");
  if (line.has("cloud")) {
    settings.cloudUrl = line.value("cloud");
    if (!photos_sqlite::IsCloudUrl(settings.cloudUrl)) {
      return Usage("--cloud needs an http or https URL ending in /: " + settings.cloudUrl);
    }
  }
  photos_sqlite::ImportReport report;
  std::string error;
  bool imported = photos_sqlite::ImportPhotos(settings, &report, &error);
  std::string skipped;
  for (const photos_sqlite::SkippedPhoto& photo : report.skipped) {
    skipped += "photo-library: skipped " + ReadableLine(photo.path + ": " + photo.reason) + "\n";
  }
  // The lines of the photos passed over come first, as they were found; a failure of stderr
  // itself cannot be told anywhere.
  (void)WriteAll(STDERR_FILENO, skipped);
  if (!imported) {
    (void)WriteAll(STDERR_FILENO, "photo-library: " + ReadableLine(error) + "\n");
    return 1;
  }
  std::string summary = "photo-library: " + std::to_string(report.photos) + " photos (" +
                        std::to_string(report.read) + " read) in " +
                        std::to_string(report.memories) + " memories, " +
                        std::to_string(report.skipped.size()) + " skipped\n";
  if (!report.cloudEnabled) {
    summary +=
        "photo-library: the cloud photo library is not enabled in this library: the top shelf "
        "shows its "
        "memories only in store demonstration mode until it is (see photo-library(1))\n";
  }
  return Print(summary);
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &line, &error)) return Usage(error);
  if (line.has("help")) return Print(std::string(kUsage) + OptionsHelp(kOptions));
  const std::vector<std::string>& words = line.operands;
  if (words.size() < 2) return Usage("");
  const std::string& command = words[0];
  const std::string& path = words[1];
  if (command != "import" && line.has("cloud")) return Usage("--cloud belongs to import");

  if (command == "show" && words.size() == 2) {
    photos_sqlite::LibraryContents contents;
    if (!photos_sqlite::ReadLibraryContents(path, &contents, &error)) {
      return Fail(path + ": " + error);
    }
    return Print(LibraryJson(contents).dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  }

  if (command == "create" && words.size() <= 3) {
    std::string text;
    std::string input = words.size() == 3 ? words[2] : "";
    if (!ReadInputFile(input, kMaxInputFileBytes, &text, &error)) return Fail(error);
    Json description;
    if (!ParseJson(text, &description, &error))
      return Fail("the description is no valid JSON: " + error);
    if (!photos_sqlite::CreateLibraryFile(path, description, &error)) return Fail(error);
    return 0;
  }
  if (command == "import" && words.size() == 3) return Import(path, words[2], line);
  return Usage("unknown command or wrong number of arguments");
}
