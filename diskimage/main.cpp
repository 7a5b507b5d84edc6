#include "diskimage/vorn.h"
#include "platform/file_descriptors.h"

int main(int argc, char** argv) {
  // A closed stdout must never become the next file opened, or the report would go into it.
  if (!OpenNullOnClosedStandardDescriptors()) return vorn::kStatusIO;
  return vorn::main_routine(argc, argv);
}
