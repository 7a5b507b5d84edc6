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

#include "lib/file_descriptors.h"
#include "lib/json_input.h"
#include "hosts/topshelf-preview/preview_page.h"

namespace {

int Usage(const char* message) {
  if (message) std::cerr << "topshelf-preview: " << OneLineReason(message) << "\n";
  std::cerr << "usage: topshelf-preview [--photo-library PATH] [--title TEXT] [--output FILE] [ANSWER]\n";
  return 64;
}

// Writes the page into a temporary file beside the target and renames it over the target, so
// that the page appears whole or not at all.
bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string* error) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = (slash == std::string::npos ? std::string() : folder) + ".topshelf-preview.XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The page gets the mode a plain new file would get, not mkstemp's 0600.
  mode_t mask = umask(0);
  umask(mask);
  bool written = WriteAll(fd, bytes) && fchmod(fd, 0666 & ~mask) == 0 && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (written) saved = errno;
  unlink(temporary.c_str());
  *error = std::strerror(saved);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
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
      return std::cerr.flush() ? 0 : 1;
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

  std::string text, error;
  if (!ReadInputFile(input, kMaxInputFileBytes, &text, &error)) {
    std::cerr << "topshelf-preview: " << OneLineReason(error) << "\n";
    return 1;
  }
  // The last non-blank line is the answer: a session's earlier lines may stand before it.
  std::string_view answerLine;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t newline = text.find('\n', begin);
    std::size_t stop = newline == std::string::npos ? text.size() : newline;
    std::string_view line(text.data() + begin, stop - begin);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) answerLine = line;
    begin = stop + 1;
  }
  nlohmann::json answer;
  if (!ParseJson(answerLine, &answer, &error) || !answer.is_object() || !answer.contains("content")) {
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
    if (!WriteAll(STDOUT_FILENO, page)) {
      std::cerr << "topshelf-preview: cannot write the page: " << std::strerror(errno) << "\n";
      return 1;
    }
    return 0;
  }
  if (!WriteFileWhole(output, page, &error)) {
    std::cerr << "topshelf-preview: " << OneLineReason("cannot write " + output + ": " + error) << "\n";
    return 1;
  }
  return 0;
}
