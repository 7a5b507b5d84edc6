// topshelf-preview [--photo-library PATH] [--title TEXT] [--output FILE] [ANSWER]
// Reads one content answer of the top-shelf extension (from ANSWER or stdin) and writes the
// carousel as an HTML page (to FILE or stdout).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "preview_page.h"

namespace {

int Usage(const char* message) {
  if (message) std::cerr << "topshelf-preview: " << message << "\n";
  std::cerr << "usage: topshelf-preview [--photo-library PATH] [--title TEXT] [--output FILE] [ANSWER]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string library, title, output, input;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help") {
      Usage(nullptr);
      return 0;
    } else if (arg == "--photo-library") {
      if (!value(library)) return Usage("--photo-library needs a path");
    } else if (arg == "--title") {
      if (!value(title)) return Usage("--title needs a text");
    } else if (arg == "--output") {
      if (!value(output)) return Usage("--output needs a path");
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else if (input.empty()) {
      input = arg;
    } else {
      return Usage("only one answer file may be given");
    }
  }

  std::stringstream text;
  if (input.empty()) {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(input);
    if (!in) {
      std::cerr << "topshelf-preview: cannot read " << input << "\n";
      return 1;
    }
    text << in.rdbuf();
  }
  // The last non-blank line is the answer: a session's earlier lines may stand before it.
  std::string line, answerLine;
  while (std::getline(text, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) answerLine = line;
  }
  nlohmann::json answer = nlohmann::json::parse(answerLine, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("content")) {
    std::cerr << "topshelf-preview: the input is no content answer\n";
    return 1;
  }

  AssetImageLookup images;
  if (!library.empty()) {
    images = PhotoLibraryImageLookup(library);
    if (!images) {
      std::cerr << "topshelf-preview: cannot open photo library " << library << "\n";
      return 1;
    }
  }
  std::string page = RenderPreviewPage(answer, images, title);
  if (output.empty()) {
    std::cout << page;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(output, std::ios::trunc);
  out << page;
  if (!out) {
    std::cerr << "topshelf-preview: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
