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

namespace {

constexpr const char* kUsage = "usage: encrypt-image --keys KEYFILE PLAIN ENCRYPTED\n";

}  // namespace

int main(int argc, char** argv) {
  if (!OpenNullOnClosedStandardDescriptors()) return 1;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    return std::fputs(kUsage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc != 5 || std::strcmp(argv[1], "--keys") != 0) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  // The keys stay out of core dumps and ptrace, and, as far as this user may lock memory, out
  // of swap (libcrypto's copies of them included).
  prctl(PR_SET_DUMPABLE, 0);
  mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
  std::string error;
  if (!EncryptImage(argv[2], argv[3], argv[4], &error)) {
    std::fprintf(stderr, "encrypt-image: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
