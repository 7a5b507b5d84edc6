// photo-library create PATH [DESCRIPTION]   makes a new library file from a JSON description
//                                          (a file, or standard input)
// photo-library show PATH                  prints the library's description as JSON
// photo-library import PATH FOLDER [--cloud URL]
//                                          makes or brings up to date a library of a folder of photos
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "hosts/photo-library/library_description.h"
#include "lib/file_descriptors.h"
#include "platform/foundation.h"
#include "lib/json_input.h"
#include "platform/photos/sqlite/photo_import.h"

namespace {

constexpr const char* kUsage =
    "usage: photo-library create PATH [DESCRIPTION.json]\n"
    "       photo-library show PATH\n"
    "       photo-library import PATH FOLDER [--cloud URL]\n";

int Usage(const std::string& message) {
  if (!message.empty()) std::cerr << "photo-library: " << OneLineReason(message) << "\n";
  std::cerr << kUsage;
  return 64;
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

int Import(int argc, char** argv) {
  photos_sqlite::ImportSettings settings;
  settings.library = argv[2];
  settings.folder = argv[3];
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--cloud" && i + 1 < argc && settings.cloudUrl.empty()) {
      settings.cloudUrl = argv[++i];
      if (!photos_sqlite::IsCloudUrl(settings.cloudUrl)) {
        return Usage("--cloud needs an http or https URL ending in /: " + settings.cloudUrl);
      }
    } else {
      return Usage("unknown option or missing value: " + option);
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
                        std::to_string(report.read) + " read) in " + std::to_string(report.memories) +
                        " memories, " + std::to_string(report.skipped.size()) + " skipped\n";
  if (!report.cloudEnabled) {
    summary +=
        "photo-library: the cloud photo library is not enabled in this library: the top shelf shows its "
        "memories only in store demonstration mode until it is (see photo-library(1))\n";
  }
  return Print(summary);
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  if (argc == 2 && std::string(argv[1]) == "--help") {
    return Print(kUsage);
  }
  if (argc < 3) return Usage("");
  std::string command = argv[1];
  std::string path = argv[2];

  if (command == "show" && argc == 3) {
    nlohmann::ordered_json description;
    std::string error;
    if (!DescribeLibrary(path, &description, &error)) return Fail(path + ": " + error);
    return Print(description.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  }

  if (command == "create" && argc <= 4) {
    std::string text, error;
    if (!ReadInputFile(argc == 4 ? argv[3] : "", kMaxInputFileBytes, &text, &error)) return Fail(error);
    nlohmann::ordered_json description;
    if (!ParseJson(text, &description, &error)) return Fail("the description is no valid JSON: " + error);
    if (!CreateLibrary(path, description, &error)) return Fail(error);
    return 0;
  }
  if (command == "import" && argc >= 4) return Import(argc, argv);
  return Usage("unknown command or wrong number of arguments");
}
