// topshelf-preview [--photo-library PATH] [--title TEXT] [--output FILE] [ANSWER]
// Reads one content answer of the top-shelf extension (from ANSWER or stdin) and writes the
// carousel as an HTML page (to FILE or stdout).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "hosts/topshelf-preview/preview_page.h"
#include "lib/atomic_file.h"
#include "lib/file_descriptors.h"
#include "lib/json_input.h"
#include "lib/options.h"
#include "platform/photos/sqlite/library_file.h"

namespace {

constexpr const char* kUsage =
    "usage: topshelf-preview [--photo-library PATH] [--title TEXT] [--output FILE] [ANSWER]\n";
const std::vector<OptionRow> kOptions = {
    {"photo-library", 0, "PATH", "the photo library whose key photos the page shows"},
    {"title", 0, "TEXT", "the page's title"},
    {"output", 0, "FILE", "write the page to FILE, whole or not at all (default: stdout)"},
    {"help", 0, nullptr, "show this and exit"},
};

int Usage(const std::string& message) {
  std::cerr << "topshelf-preview: " << OneLineReason(message) << "\n" << kUsage;
  return kUsageStatus;
}

// The page appears whole or not at all.
bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string* error) {
  int rc = atomic_write_file(path, bytes);
  if (rc != 0) *error = std::strerror(-rc);
  return rc == 0;
}

// The last non-blank line is the answer: a session's earlier lines may stand before it.
std::string_view LastLine(const std::string& text) {
  std::string_view answerLine;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t newline = text.find('\n', begin);
    std::size_t stop = newline == std::string::npos ? text.size() : newline;
    std::string_view line(text.data() + begin, stop - begin);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) answerLine = line;
    begin = stop + 1;
  }
  return answerLine;
}

// The content answer in the file (stdin when input is empty); false after saying why.
bool ReadAnswer(const std::string& input, nlohmann::json* answer) {
  std::string text;
  std::string error;
  if (!ReadInputFile(input, kMaxInputFileBytes, &text, &error)) {
    std::cerr << "topshelf-preview: " << OneLineReason(error) << "\n";
    return false;
  }
  if (!ParseJson(LastLine(text), answer, &error) || !answer->is_object() ||
      !answer->contains("content")) {
    std::cerr << "topshelf-preview: the input is no content answer\n";
    return false;
  }
  return true;
}

// The page to stdout, or whole or not at all to the output file; false after saying why.
bool WritePage(const std::string& output, const std::string& page) {
  if (output.empty()) {
    if (WriteAll(STDOUT_FILENO, page)) return true;
    std::cerr << "topshelf-preview: cannot write the page: " << std::strerror(errno) << "\n";
    return false;
  }
  std::string error;
  if (WriteFileWhole(output, page, &error)) return true;
  std::cerr << "topshelf-preview: " << OneLineReason("cannot write " + output + ": " + error)
            << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  CommandLine given;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &given, &error)) {
    return Usage(error);
  }
  if (given.has("help")) {
    if (WriteAll(STDOUT_FILENO, std::string(kUsage) + OptionsHelp(kOptions))) return 0;
    std::cerr << "topshelf-preview: cannot write the usage: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (given.operands.size() > 1) return Usage("only one answer file may be given");
  std::string library = given.value("photo-library");
  std::string title = given.value("title");
  std::string output = given.value("output");
  std::string input = given.operands.empty() ? std::string() : given.operands[0];

  nlohmann::json answer;
  if (!ReadAnswer(input, &answer)) return 1;

  AssetImageLookup images;
  if (!library.empty()) {
    images = photos_sqlite::OpenKeyPhotoLookup(library);
    if (!images) {
      std::cerr << "topshelf-preview: cannot open photo library " << library << "\n";
      return 1;
    }
  }
  return WritePage(output, RenderPreviewPage(answer, images, title)) ? 0 : 1;
}
