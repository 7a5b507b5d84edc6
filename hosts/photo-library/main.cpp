// photo-library create PATH [DESCRIPTION]   makes a new library file from a JSON description
//                                          (a file, or standard input)
// photo-library show PATH                  prints the library's description as JSON
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "library_description.h"

namespace {

int Usage(const std::string& message) {
  if (!message.empty()) std::cerr << "photo-library: " << message << "\n";
  std::cerr << "usage: photo-library create PATH [DESCRIPTION.json]\n"
               "       photo-library show PATH\n";
  return 64;
}

int Fail(const std::string& message) {
  std::cerr << "photo-library: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << "usage: photo-library create PATH [DESCRIPTION.json]\n"
                 "       photo-library show PATH\n";
    return 0;
  }
  if (argc < 3) return Usage("");
  std::string command = argv[1];
  std::string path = argv[2];

  if (command == "show" && argc == 3) {
    nlohmann::ordered_json description;
    std::string error;
    if (!DescribeLibrary(path, &description, &error)) return Fail(path + ": " + error);
    std::cout << description.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }

  if (command == "create" && argc <= 4) {
    std::stringstream text;
    if (argc == 4) {
      std::ifstream in(argv[3]);
      if (!in) return Fail(std::string("cannot read ") + argv[3]);
      text << in.rdbuf();
    } else {
      text << std::cin.rdbuf();
    }
    nlohmann::ordered_json description = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (description.is_discarded()) return Fail("the description is no valid JSON");
    std::string error;
    if (!CreateLibrary(path, description, &error)) return Fail(error);
    return 0;
  }
  return Usage("unknown command or wrong number of arguments");
}
