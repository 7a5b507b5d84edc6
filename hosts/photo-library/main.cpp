// photo-library create PATH [DESCRIPTION]   makes a new library file from a JSON description
//                                          (a file, or standard input)
// photo-library show PATH                  prints the library's description as JSON
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "hosts/photo-library/library_description.h"
#include "platform/file_descriptors.h"
#include "platform/json_input.h"

namespace {

int Usage(const std::string& message) {
  if (!message.empty()) std::cerr << "photo-library: " << OneLineReason(message) << "\n";
  std::cerr << "usage: photo-library create PATH [DESCRIPTION.json]\n"
               "       photo-library show PATH\n";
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

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  if (argc == 2 && std::string(argv[1]) == "--help") {
    return Print("usage: photo-library create PATH [DESCRIPTION.json]\n"
                 "       photo-library show PATH\n");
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
  return Usage("unknown command or wrong number of arguments");
}
