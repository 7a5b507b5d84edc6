// vorn-decryptor: started by vorn alone, which hands it the keys and the image on descriptor 3;
// it takes no argument but --help.
#include <unistd.h>

#include <string>

#include "lib/options.h"

int RunDecryptor();

namespace {

constexpr const char* kUsage =
    "usage: vorn-decryptor\n"
    "A helper of vorn, run by it alone: it serves the plain disk of an encrypted image.\n";
const std::vector<OptionRow> kOptions = {
    {"help", 0, nullptr, "show this and exit"},
};

bool WriteText(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &line, &error)) {
    (void)WriteText(STDERR_FILENO, "vorn-decryptor: " + error + "\n" + kUsage);
    return kUsageStatus;
  }
  if (line.has("help"))
    return WriteText(STDOUT_FILENO, std::string(kUsage) + OptionsHelp(kOptions)) ? 0 : 1;
  if (!line.operands.empty()) {
    (void)WriteText(STDERR_FILENO, "vorn-decryptor: it takes no operand\n" + std::string(kUsage));
    return kUsageStatus;
  }
  return RunDecryptor();
}
