#include <err.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "diskimage/vorn.h"
#include "lib/file_descriptors.h"

namespace {

// A line on stdout that could not be written (the eject's, say) is no success. An attach's
// report is flushed by the backend's own exit step, which runs before this one.
void CheckStandardOutput(int status, void*) {
  if (status != 0) return;
  errno = 0;
  bool failedBefore = std::ferror(stdout) != 0;
  if (std::fflush(stdout) == 0 && !failedBefore) return;
  if (errno == 0) errno = EIO;
  warn("could not write the report");
  _exit(vorn::kStatusIO);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout must never become the next file opened, or the report would go into it.
  if (!OpenNullOnClosedStandardDescriptors()) return vorn::kStatusIO;
  // vorn runs as root: nothing in its environment may change what a library it links does
  // (libblkid's debug output and configuration file, libcrypto's configuration and modules).
  clearenv();
  on_exit(CheckStandardOutput, nullptr);
  return vorn::main_routine(argc, argv);
}
