#include <stdlib.h>

#include "diskimage/vorn.h"
#include "platform/file_descriptors.h"

int main(int argc, char** argv) {
  // A closed stdout must never become the next file opened, or the report would go into it.
  if (!OpenNullOnClosedStandardDescriptors()) return vorn::kStatusIO;
  // vorn runs as root: nothing in its environment may change what a library it links does
  // (libblkid's debug output and configuration file, libcrypto's configuration and modules).
  clearenv();
  return vorn::main_routine(argc, argv);
}
