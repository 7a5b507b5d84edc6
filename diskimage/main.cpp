#include <err.h>
#include <signal.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "diskimage/vorn.h"
#include "lib/file_descriptors.h"
#include "platform/automount.h"

namespace {

// Whether everything written to stdout went out; errno says why not.
bool FlushStandardOutput() {
  errno = 0;
  bool failedBefore = std::ferror(stdout) != 0;
  if (std::fflush(stdout) == 0 && !failedBefore) return true;
  if (errno == 0) errno = EIO;
  return false;
}

// A line on stdout that could not be written (the eject's, say) is no success. An attach's
// report was flushed before, when its devices were kept.
void CheckStandardOutput(int status, void*) {
  if (status != 0 || FlushStandardOutput()) return;
  warn("could not write the report");
  _exit(vorn::kStatusIO);
}

// An attach is kept only once its report reached stdout. From the flush to the keeping no
// catchable signal may end the process: a report that went out names a device that must stay.
int KeepReportedAttaches(int status) {
  if (!AutomountHoldsAttaches()) return status;
  if (status != 0) {
    AutomountDropAttaches();
    return status;
  }
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  if (!FlushStandardOutput()) {
    warn("could not write the report");
    AutomountDropAttaches();
    // What is left of the report must not go out at exit after all, naming a device let go.
    __fpurge(stdout);
    return vorn::kStatusIO;
  }
  if (int rc = AutomountKeepAttaches(); rc < 0) {
    errno = -rc;
    warn("could not keep the attached device");
    return vorn::kStatusIO;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout must never become the next file opened, or the report would go into it.
  if (!OpenNullOnClosedStandardDescriptors()) return vorn::kStatusIO;
  // vorn runs as root: nothing in its environment may change what a library it links does
  // (libblkid's debug output and configuration file, libcrypto's configuration and modules).
  clearenv();
  on_exit(CheckStandardOutput, nullptr);
  return KeepReportedAttaches(vorn::main_routine(argc, argv));
}
