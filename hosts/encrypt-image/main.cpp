// encrypt-image --keys KEYFILE PLAIN ENCRYPTED
// Writes the encrypted disk image ENCRYPTED (which must not exist) from the plain image PLAIN,
// under the keys in KEYFILE, or under new random keys written to KEYFILE when it does not exist.
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hosts/encrypt-image/encrypt_image.h"
#include "lib/file_descriptors.h"
#include "lib/options.h"

namespace {

constexpr const char* kUsage = "usage: encrypt-image --keys KEYFILE PLAIN ENCRYPTED\n";
const std::vector<OptionRow> kOptions = {
    {"keys", 0, "KEYFILE",
     "the keys: 72 hexadecimal digits; new random ones when it does not exist"},
    {"help", 0, nullptr, "show this and exit"},
};

int UsageError(const std::string& message) {
  std::string text = "encrypt-image: " + message + "\n" + kUsage;
  std::fputs(text.c_str(), stderr);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(kOptions, CommandArguments(argc, argv), &line, &error)) {
    return UsageError(error);
  }
  if (line.has("help")) {
    std::string help = std::string(kUsage) + OptionsHelp(kOptions);
    return std::fputs(help.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (line.count("keys") != 1 || line.value("keys").empty()) {
    return UsageError("one --keys KEYFILE is needed");
  }
  if (line.operands.size() != 2) return UsageError("PLAIN and ENCRYPTED are needed");
  // The keys stay out of core dumps and ptrace, and, as far as this user may lock memory, out
  // of swap (libcrypto's copies of them included).
  prctl(PR_SET_DUMPABLE, 0);
  mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
  if (!EncryptImage(line.value("keys"), line.operands[0], line.operands[1], &error)) {
    std::fprintf(stderr, "encrypt-image: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
